// The engine session's life: creation from the configuration table, the settings calls, the
// accessors, copy_stats and session_terminate.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/cte_session_shell.hpp"
#include "engine/xml_message_processor.hpp"
#include "messages/PropertyFlags.hpp"
#include "messages/property_keys.hpp"
#include "runtime/common.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "runtime/vuz_runtime.hpp"
#include "util/fn_rtns.hpp"

namespace {

constexpr int kDefaultHeartbeatMs = 60000;
constexpr int kDefaultDataConnectMs = 60000;
constexpr int kDefaultDrainMs = 5000;

std::atomic<int> g_heartbeatMs{kDefaultHeartbeatMs};
std::atomic<int> g_dataConnectMs{kDefaultDataConnectMs};
std::atomic<int> g_drainMs{kDefaultDrainMs};

constexpr const char* kSdkVersion = "1.1";
constexpr const char* kBuildLabel = "ferrybox";

// Warnings go through the error routine with severity warning.
#define SHELL_WARN(miob, msgId, ...)                                                      \
  do {                                                                                    \
    const MIOB* miob_ = (miob);                                                           \
    if (miob_ != nullptr && miob_->errorRtn != nullptr)                                   \
      miob_->errorRtn(miob_->errorCtx, (msgId), SEV_WARN, nullptr, nullptr, __VA_ARGS__); \
  } while (0)

// Looks up key in the session's configuration table; every caller here treats a null result as
// "not set".
const char* cfg(cte_session_blk* s, const char* key) {
  return var_get(s->cs_config.cs_configTable, key);
}

// Only a case-insensitive "yes" counts: "YES" is true, while "true", "1" or a missing key (null)
// are false.
bool is_yes(const char* value) {
  return value != nullptr && strcasecmp(value, "yes") == 0;
}

// Trace level of the `logging` key: 2 and above for "finer" and "finest".
int logging_level(const char* value) {
  // A missing key and any unrecognised text both give the default 1. For example "Finer" gives 2,
  // which lets trace_one_variable print the url list and files values.
  if (value == nullptr)
    return 1;
  if (strcasecmp(value, "finest") == 0)
    return 3;
  if (strcasecmp(value, "finer") == 0)
    return 2;
  if (strcasecmp(value, "info") == 0)
    return 0;
  return 1;
}

// The context handed through var_enum_ex to trace_one_variable: the session for its MIOB and the
// trace level from logging_level.
struct TraceVarsCtx {
  cte_session_blk* s;
  int level;
};

// Traces one configuration entry. A name isLoggable rejects has its value replaced by the mask,
// and the url list and files values appear only at level 2 or above. Every other entry is traced
// as is.
int trace_one_variable(void* context, const char* name, const char* value, uint32_t, vartable*) {
  auto* ctx = static_cast<TraceVarsCtx*>(context);
  const MIOB* m = ctx->s->cs_miobp;
  if (!isLoggable(name)) {
    MIOB_TRACE(m, "Property: %s=%s\n", name, PROPERTY_MASKED_VALUE);
  } else if (strcmp(name, PROP_KEY_URL_LIST) == 0 || strcmp(name, PROP_KEY_FILES) == 0) {
    if (ctx->level >= 2)
      MIOB_TRACE(m, "Property: %s=%s\n", name, value);
  } else {
    MIOB_TRACE(m, "Property: %s=%s\n", name, value);
  }
  return 0;
}

// The CA certificate of the configuration. 0 ok; else the message id to report.
int load_ca_certificate(const char* pem, X509** out) {
  *out = nullptr;
  // A length of -1 makes OpenSSL take the length of the NUL-terminated pem text.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr)
    return 41103;
  // Only the first certificate in the PEM text is read; anything after it is ignored.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Clears the OpenSSL error queue so a parse failure here leaves nothing behind for a later
  // ssl_error_text to report against another call.
  ERR_clear_error();
  if (cert == nullptr)
    return 41102;
  *out = cert;
  return 0;
}

// Reports the earliest queued OpenSSL error and then empties the queue, so the next report starts
// fresh. With an empty queue it returns a fixed text.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0)
    return "unknown SSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Empty when the certificate has no subject or no common name; a longer name is cut to 255 bytes.
std::string ca_common_name(X509* cert) {
  char buf[256] = "";
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject != nullptr) {
    X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, buf, sizeof buf);
  }
  return buf;
}

// Creates every missing directory of `path` (the path itself included) with mode 0700. Never
// removes anything: a component that exists as something other than a directory fails the
// creation. Returns true, or false after message 30199.
bool create_destination(cte_session_blk* s, const char* path) {
  // The path is walked one component at a time, checking each growing prefix. For "/a/b": the
  // first "/" makes the prefix "/", which is skipped. At the next "/" the prefix "/a" is checked
  // and then "/" is appended. At the end "/a/b" is checked. A relative "a/b" checks "a" and then
  // "a/b".
  const size_t len = strlen(path);
  std::string prefix;
  prefix.reserve(len);
  for (size_t i = 0; i <= len; ++i) {
    const bool end = i == len;
    if (!end && path[i] != '/') {
      prefix.push_back(path[i]);
      continue;
    }
    if (!end) {
      if (prefix.empty()) {  // the leading "/"
        prefix.push_back('/');
        continue;
      }
    }
    // The root "/" is never checked or created.
    if (!prefix.empty() && prefix != "/") {
      vuz_stat st{};
      // An existing entry is accepted only when it is a directory.
      if (vuz_statA(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.dst_mode)) {
          MIOB_ERROR(s->cs_miobp, 30199, "name='%s' err='%s'", prefix.c_str(),
                     "A file of that name is in the way");
          return false;
        }
      } else if (vuz_mkdirA(prefix.c_str(), 0700) != 0) {
        const int e = errno;
        vuz_stat again{};
        if (!(e == EEXIST && vuz_statA(prefix.c_str(), &again) == 0 && S_ISDIR(again.dst_mode))) {
          MIOB_ERROR(s->cs_miobp, 30199, "name='%s' err='%s'", prefix.c_str(), strerror(e));
          return false;
        }
      }
    }
    // The separator is appended only after a component has been checked, so the next check covers
    // the whole path up to its next component.
    if (!end)
      prefix.push_back('/');
  }
  return true;
}

// Frees everything a session may own and the block itself. Used by session_terminate and by a
// failed cte_session. No session lock is held; no loop runs.
void destroy_session(cte_session_blk* s, bool streamsReady, bool listsReady) {
  // The steps run in a fixed order: cancel thread, timers, channels, streams, fallback entry,
  // notifications, lists, and only then the owned resources and the block. This lets each part
  // still use what it depends on while it is taken down.
  cte_shell_private* sh = s->cs_shellPrivate;

  // The cancel thread first: it may still be ending the attempt. Once the transfer is marked
  // complete under the control lock, no new cancel thread starts.
  THREAD_ID cancelThread = THREADS_NONE;
  session_lock_control(s);
  __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
  cancelThread = s->cs_control.cs_cancelThread;
  s->cs_control.cs_cancelThread = THREADS_NONE;
  session_unlock_control(s);
  if (cancelThread != THREADS_NONE)
    wait_for_thread_termination(cancelThread, nullptr, -1);

  // The event context is only made late in configure_session, so an early failed creation has no
  // timers to remove.
  if (s->cs_sevContext != nullptr)
    shell_remove_timers(s);
  // Channels before the streams: a closing channel hands its queued elements back to the pool,
  // which the streams' clean-up frees.
  shell_close_channels(s);
  // streamsReady is false when streams_init failed or was never reached; streams_term must not run
  // then.
  if (streamsReady)
    streams_term(s);

  // The current fallback entry is read under the fallback lock but cleaned after the lock is
  // released.
  fallback_entry* current = nullptr;
  session_lock_fallback(s);
  current = s->cs_fallbackCurrent;
  session_unlock_fallback(s);
  if (current != nullptr)
    shell_cleanup_fallback_entry(s, current);

  if (s->cs_ntfyContext != nullptr) {
    notification_term(s->cs_ntfyContext);
    s->cs_ntfyContext = nullptr;
  }
  // listsReady is only set near the end of configure_session, so an earlier failure skips
  // lists_term.
  if (listsReady)
    lists_term(s);
  if (s->cs_bwResourceMgmt != nullptr)
    resourceBandwidth_term(s->cs_bwResourceMgmt);
  s->cs_bwResourceMgmt = nullptr;
  if (s->cs_config.cs_caCertificate != nullptr)
    X509_free(s->cs_config.cs_caCertificate);
  s->cs_config.cs_caCertificate = nullptr;
  if (s->cs_config.cs_itcParameters != nullptr)
    var_term(s->cs_config.cs_itcParameters);
  s->cs_config.cs_itcParameters = nullptr;
  if (s->cs_data.cs_dataChannelBufferPool != nullptr) {
    deb_pool_destroy(s->cs_data.cs_dataChannelBufferPool);
    s->cs_data.cs_dataChannelBufferPool = nullptr;
  }
  if (s->cs_config.cs_sslContext != nullptr)
    SSL_CTX_free(s->cs_config.cs_sslContext);
  s->cs_config.cs_sslContext = nullptr;
  if (s->cs_sevContext != nullptr)
    sevTerm(s->cs_sevContext);
  s->cs_sevContext = nullptr;
  s->cs_loopNotifyEvent = nullptr;
  // The candidate list is cleared under the fallback lock because its relay entries point back
  // into its elements.
  session_lock_fallback(s);
  s->cs_fallbackCurrent = nullptr;
  s->cs_fallbackList.clear();
  s->cs_fallbackCount = 0;
  session_unlock_fallback(s);
  // The block is freed last, after the shell data, because every earlier step reaches its parts
  // through s.
  free(s->cs_control.cs_dataTargetHost);
  s->cs_control.cs_dataTargetHost = nullptr;
  delete sh;
  s->cs_shellPrivate = nullptr;
  cte_session_free_blk(s);
}

// Creation steps after the block exists. 0 ok; on failure the message was reported.
bool configure_session(cte_session_blk* s, bool& streamsReady, bool& listsReady) {
  // Returns true when every step succeeded. streamsReady and listsReady are set as their steps
  // complete so that destroy_session undoes exactly the parts that exist.
  CTEConfiguration& c = s->cs_config;
  const MIOB* m = s->cs_miobp;

  // Version and configuration traces.
  MIOB_TRACE(m, "This SDK version is %s, build %s\n", kSdkVersion, kBuildLabel);
  // The logging level is read before the enumeration so it decides which values are printed.
  TraceVarsCtx tctx{s, logging_level(cfg(s, PROP_KEY_LOGGING))};
  var_enum_ex(c.cs_configTable, trace_one_variable, &tctx);

  // Streams.
  if (streams_init(s) != 1) {
    MIOB_ERROR(m, 41104, "%s", "");
    return false;
  }
  streamsReady = true;

  // Settings.
  const char* lockTrace = cfg(s, PROP_KEY_LOCKTRACE);
  // Lock tracing is on only for a case-insensitive "on".
  s->cs_lockTrace = lockTrace != nullptr && strcasecmp(lockTrace, "on") == 0;
  c.cs_agentUserName = cfg(s, PROP_KEY_USER);
  c.cs_agentUserPassword = cfg(s, PROP_KEY_PASSWORD);
  // Both user and password must be set; either missing reports 41109.
  if (c.cs_agentUserName == nullptr || c.cs_agentUserPassword == nullptr) {
    MIOB_ERROR(m, 41109, "%s", "");
    return false;
  }
  // A missing package id or session id becomes an empty string, so later users never see null.
  c.cs_packageId = cfg(s, PROP_KEY_HEADER_PACKAGEID);
  if (c.cs_packageId == nullptr)
    c.cs_packageId = "";
  c.cs_sessionId = cfg(s, PROP_KEY_HEADER_SESSION_ID);
  if (c.cs_sessionId == nullptr)
    c.cs_sessionId = "";

  const char* caPem = cfg(s, PROP_KEY_CA_CERTIFICATE);
  if (caPem == nullptr) {
    MIOB_ERROR(m, 41100, "%s", "");
    return false;
  }
  // load_ca_certificate returns 41103 when the memory buffer could not be made and 41102 when no
  // certificate was parsed; each is reported under its own id.
  if (const int rc = load_ca_certificate(caPem, &c.cs_caCertificate); rc != 0) {
    if (rc == 41103) {
      MIOB_ERROR(m, 41103, "%s", "");
    } else {
      MIOB_ERROR(m, 41102, "%s", "");
    }
    return false;
  }

  // Candidates.
  std::vector<fallback_entry> list;
  int rc = CTE_CAND_OK;
  // When a url list is set it alone decides the candidates; the transport and agent list are read
  // only without it.
  if (const char* urlList = cfg(s, PROP_KEY_URL_LIST); urlList != nullptr) {
    rc = process_url_list(urlList, list, m);
  } else {
    (void)cfg(s, PROP_KEY_ENCRYPT);  // read here as well; it has no effect on the list
    rc = process_agent_list(cfg(s, PROP_KEY_TRANSPORT), cfg(s, PROP_KEY_AGENT_LIST), list, m);
  }
  if (rc != CTE_CAND_OK)
    return false;
  // Candidates are pruned by the allow_udp and allow_http switches, each on only for "yes".
  prune_fallback_list(list, is_yes(cfg(s, PROP_KEY_ALLOW_UDP)), is_yes(cfg(s, PROP_KEY_ALLOW_HTTP)),
                      m);
  c.cs_useDirectUDPport = is_yes(cfg(s, PROP_KEY_UDP_USE_PORTRANGE));

  // A negative result means the mode text was not accepted and is reported as 41105.
  const int mode = prop_parse_mode(cfg(s, PROP_KEY_MODE));
  if (mode < 0) {
    MIOB_ERROR(m, 41105, "%s", "");
    return false;
  }
  c.cs_transferDirection = mode;
  c.cs_dirHandlingMode = prop_parse_dir_handling(cfg(s, PROP_KEY_DIR_HANDLING_MODE));
  c.cs_fileCollisionHandlingMode =
      prop_parse_collision_handling(cfg(s, PROP_KEY_FILE_COLLISION_HANDLING));
  const char* encrypt = cfg(s, PROP_KEY_ENCRYPT);
  const int enc = prop_parse_encrypt(encrypt);
  if (enc < 0) {
    MIOB_ERROR(m, 41106, "encrypt='%s'", encrypt);
    return false;
  }
  c.cs_encryptionMode = enc;

  // The retry count starts at the engine default. A value outside 0..INT_MAX or one that is not a
  // number, such as "-1", warns with 41125 and keeps the default.
  c.cs_fileRetryCount = PROP_ENGINE_DEFAULT_RETRIES;
  if (const char* retries = cfg(s, PROP_KEY_RETRIES); retries != nullptr) {
    int64_t v = 0;
    if (cte_parse_int(retries, 0, INT_MAX, v)) {
      c.cs_fileRetryCount = static_cast<int>(v);
    } else {
      SHELL_WARN(m, 41125, "retries='%s'", retries);
    }
  }
  // An invalid throttle warns with 60102 and leaves the session's throttle as it was.
  if (const char* throttle = cfg(s, PROP_KEY_BANDWIDTH_THROTTLE); throttle != nullptr) {
    int64_t v = 0;
    if (cte_parse_int(throttle, 0, INT_MAX, v)) {
      s->cs_control.cs_bandwidthThrottle = static_cast<int>(v);
    } else {
      SHELL_WARN(m, 60102, "%s", "");
    }
  }
  if (const char* strip = cfg(s, PROP_KEY_STRIP_BASE_DIRS); strip != nullptr) {
    int64_t v = 0;
    // Any non-zero integer turns stripping on, for example "2". Zero or text that is not a number,
    // such as "abc", turns it off.
    c.cs_stripBaseDirs = cte_parse_int(strip, INT_MIN, INT_MAX, v) && v != 0;
  }

  // The candidate list is final: link its entries back to the session.
  session_lock_fallback(s);
  s->cs_fallbackList = std::move(list);
  s->cs_fallbackCount = static_cast<int>(s->cs_fallbackList.size());
  s->cs_fallbackIndex = 0;
  // Each relay keeps a pointer to its fallback_entry inside the vector. The vector must not be
  // resized or reallocated after this loop, or those pointers would dangle.
  for (fallback_entry& fe : s->cs_fallbackList) {
    fe.fe_relayIndex = -1;
    for (relay_entry& re : fe.fe_relays) {
      re.re_session = s;
      re.re_fallback = &fe;
      re.re_channel = nullptr;
      re.re_status = RLY_CNCT_NONE;
      re.re_connectorThread = THREADS_NONE;
    }
  }
  session_unlock_fallback(s);

  // Local host, user, loop.
  char host[NS_LOCALHOSTNAME_SIZE] = "";
  getlocalhostname(host);
  // The local host name is cut to 127 bytes to fit cs_localHost.
  snprintf(c.cs_localHost, sizeof c.cs_localHost, "%.127s", host);
  int size = static_cast<int>(sizeof c.cs_localUser);
  // getusername reports success with 1; any other result falls back to the numeric user id.
  if (getusername(c.cs_localUser, &size) != 1) {
    // No passwd entry (containers): the user id stands in for the name.
    snprintf(c.cs_localUser, sizeof c.cs_localUser, "%u", static_cast<unsigned>(getuid()));
  }
  c.cs_statisticsPeriod = 1;
  snprintf(c.cs_localSystemType, sizeof c.cs_localSystemType, "%s", "unix");
  // The event loop context and its notify event are both required; failing to make either reports
  // 41104.
  s->cs_sevContext = sevInit(1);
  if (s->cs_sevContext == nullptr ||
      safRegisterNotifyEvent(s->cs_sevContext, shell_loop_action, s, &s->cs_loopNotifyEvent) != 1) {
    MIOB_ERROR(m, 41104, "%s", "");
    return false;
  }

  // Destination and source.
  const char* dest = cfg(s, PROP_KEY_DESTINATION_DIR);
  // Without a destination, a receive fails with 41132. Other directions write "/" into the
  // configuration table and use that.
  if (dest == nullptr) {
    if (c.cs_transferDirection == TRANSFER_RECEIVE) {
      MIOB_TRACE(m,
                 "The destination directory specification was not found in the configuration "
                 "properties.\n");
      MIOB_ERROR(m, 41132, "%s", "");
      return false;
    }
    var_set(c.cs_configTable, PROP_KEY_DESTINATION_DIR, "/");
    dest = cfg(s, PROP_KEY_DESTINATION_DIR);
    // Falls back to "/" should the table still return nothing after var_set.
    if (dest == nullptr)
      dest = "/";
  }
  // A destination cut to fit would name another folder: refused.
  if (fn_clean(dest, c.cs_destinationDir, sizeof c.cs_destinationDir, FN_DROP_TRAILING) < 0) {
    // fn_clean returning a negative value means the cleaned destination did not fit
    // cs_destinationDir.
    MIOB_ERROR(m, 30199, "name='%s' err='%s'", c.cs_destinationDir, "The path is too long");
    return false;
  }
  // The strip prefix's fn_clean result is not checked, so a prefix too long to fit is kept in its
  // cut form.
  if (const char* strip = cfg(s, PROP_KEY_STRIP_TARGET_PREFIX); strip != nullptr) {
    (void)fn_clean(strip, c.cs_stripTargetPrefix, sizeof c.cs_stripTargetPrefix, FN_DROP_TRAILING);
  }
  if (c.cs_transferDirection == TRANSFER_RECEIVE) {
    // The exact cleaned destination "/dev/null" marks a null transfer, and no directory is
    // created. This applies only to a receive.
    if (strcmp(c.cs_destinationDir, "/dev/null") == 0) {
      c.cs_nullTransfer = 1;
      MIOB_TRACE(m, "The null destination directory was specified\n");
    } else if (!create_destination(s, c.cs_destinationDir)) {
      return false;
    }
  }
  // The sandbox setting, cleaned, becomes the source directory; its fn_clean result is not checked
  // either.
  if (const char* sandbox = cfg(s, PROP_KEY_SANDBOX); sandbox != nullptr) {
    (void)fn_clean(sandbox, c.cs_sourceDir, sizeof c.cs_sourceDir, FN_DROP_TRAILING);
  }

  // SSL context with the configured CA as the only trusted certificate.
  const char* firstServer =
      s->cs_fallbackList.empty() ? "" : s->cs_fallbackList.front().fe_serverList.c_str();
  // The context is stored in the session right after creation, so every later failure still has
  // destroy_session free it.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    const std::string err = ssl_error_text();
    MIOB_TRACE(m, "Error creating the SSL context: %s\n", err.c_str());
    MIOB_ERROR(m, 41107, "server='%s' err='%s'", firstServer, err.c_str());
    return false;
  }
  c.cs_sslContext = ctx;
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // With these modes SSL_write may report partial writes, and a retried write may pass a different
  // buffer address holding the same data.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // X509_STORE_add_cert takes its own reference to the certificate, so the session still frees its
  // copy in destroy_session.
  if (store == nullptr || X509_STORE_add_cert(store, c.cs_caCertificate) != 1) {
    const std::string err = ssl_error_text();
    MIOB_TRACE(m, "Error binding the CA certificate to the SSL context: %s\n", err.c_str());
    MIOB_ERROR(m, 41108, "server='%s' err='%s'", firstServer, err.c_str());
    return false;
  }
  MIOB_TRACE(m, "The CA '%s' certificate is bound to the SSL context\n",
             ca_common_name(c.cs_caCertificate).c_str());

  // Time-out, notifications, bandwidth manager, manifest validator.
  c.cs_controlChannelConnectTimeout = 15;
  notifications_set_broker_processor(broker_message_processor);
  s->cs_ntfyContext = notifications_init(s->cs_clientContext, s->cs_miobp, nullptr);
  // A missing notification context is only traced; creation goes on without it.
  if (s->cs_ntfyContext == nullptr)
    MIOB_TRACE(m, "Failed to create notification context\n");
  s->cs_bwResourceMgmt = resourceBandwidth_init("slave_agent", 1);
  // listsReady is set before the validator is built, so a validator failure still lets
  // destroy_session run lists_term.
  listsReady = true;
  if (build_manifest_validator(s) != 1)
    return false;
  return true;
}

}  // namespace

// Session code reads the timings through these getters; the atomics allow a concurrent test
// setting without a data race.
int shell_heartbeat_ms() {
  return g_heartbeatMs.load();
}
int shell_data_connect_ms() {
  return g_dataConnectMs.load();
}
int shell_drain_ms() {
  return g_drainMs.load();
}

// Each value that is zero or negative restores its default. For example (0, 500, -1) gives 60000,
// 500 and 5000.
void cte_session_set_timings_for_testing(int heartbeatMs, int dataConnectMs, int drainMs) {
  g_heartbeatMs = heartbeatMs > 0 ? heartbeatMs : kDefaultHeartbeatMs;
  g_dataConnectMs = dataConnectMs > 0 ? dataConnectMs : kDefaultDataConnectMs;
  g_drainMs = drainMs > 0 ? drainMs : kDefaultDrainMs;
}

// Until the block exists, failures are reported through miobp, or through an empty MIOB when miobp
// is null.
CTE_SESSION cte_session(vartable* configTable, const char* logBase, const transport_trace* trace,
                        MIOB* miobp, client_context* clientContext) {
  MIOB quiet{};
  MIOB* report = miobp != nullptr ? miobp : &quiet;
  // The block starts with the send direction; configure_session replaces it with the configured
  // mode.
  cte_session_blk* s = cte_session_alloc_blk(miobp, TRANSFER_SEND);
  auto* sh = new (std::nothrow) cte_shell_private();
  if (s == nullptr || sh == nullptr) {
    delete sh;
    if (s != nullptr)
      cte_session_free_blk(s);
    MIOB_ERROR(report, 41104, "%s", "");
    return nullptr;
  }
  s->cs_shellPrivate = sh;
  s->cs_clientContext = clientContext;
  s->cs_config.cs_configTable = configTable;
  snprintf(s->cs_config.cs_logBase, sizeof s->cs_config.cs_logBase, "%s",
           logBase != nullptr ? logBase : "");
  if (trace != nullptr)
    s->cs_config.cs_transportTrace = *trace;
  // These defaults are set before configure_session, which may replace the directory mode.
  s->cs_config.cs_dirHandlingMode = DIR_PATH;
  s->cs_handleUploadFileFilter = nullptr;
  s->cs_manifestCompareMethod = nullptr;
  s->cs_getFileDisposition = get_transfer_disposition;

  bool streamsReady = false;
  bool listsReady = false;
  // A null table is reported as 41104. Either failure passes the ready flags so that only the
  // parts already built are undone.
  if (configTable == nullptr || !configure_session(s, streamsReady, listsReady)) {
    if (configTable == nullptr)
      MIOB_ERROR(s->cs_miobp, 41104, "%s", "");
    destroy_session(s, streamsReady, listsReady);
    return nullptr;
  }
  return s;
}

void session_terminate(CTE_SESSION s) {
  if (s == nullptr)
    return;
  MIOB_TRACE(s->cs_miobp, "Session being terminated by request\n");
  // A session returned by cte_session has finished configure_session, so both streams and lists
  // exist.
  destroy_session(s, true, true);
}

void set_file_manifest_callback(CTE_SESSION s, CTE_MANIFEST_COMPARE_RTN rtn) {
  if (s != nullptr)
    s->cs_manifestCompareMethod = rtn;
}

void setUploadFileFilterCallback(CTE_SESSION s, CTE_UPLOAD_FILTER_RTN rtn) {
  if (s != nullptr)
    s->cs_handleUploadFileFilter = rtn;
}

// Every operation pointer checked here must be non-null. The copy is made under the control lock
// and only while the session state is below SES_ACTIVE.
int set_file_io_interface(CTE_SESSION s, const cte_file_io_interface* fileIo) {
  if (s == nullptr || fileIo == nullptr)
    return 0;
  if (fileIo->file_io_open == nullptr || fileIo->file_io_read == nullptr ||
      fileIo->file_io_write == nullptr || fileIo->file_io_stat == nullptr ||
      fileIo->file_io_ftruncate == nullptr || fileIo->file_io_close == nullptr ||
      fileIo->file_io_set_file_ptr == nullptr) {
    return 0;
  }
  session_lock_control(s);
  const bool active = s->cs_control.cs_sessionState >= SES_ACTIVE;
  if (!active)
    s->cs_config.cs_file_io_interface = *fileIo;
  session_unlock_control(s);
  return active ? 0 : 1;
}

void set_control_channel_connect_timeout(CTE_SESSION s, int seconds) {
  if (s == nullptr)
    return;
  int value = seconds;
  // For example, -5 becomes -1, 0 and 14 become 15, and 30 stays 30.
  if (seconds < 0) {
    value = -1;
  } else if (seconds < 15) {
    value = 15;
  }
  session_lock_control(s);
  s->cs_config.cs_controlChannelConnectTimeout = value;
  session_unlock_control(s);
}

void copy_stats(CTE_SESSION s, cte_stats_record* out) {
  if (s == nullptr || out == nullptr)
    return;
  // The timestamp and the sent counters are refreshed under the stats lock so the copied record is
  // consistent.
  session_lock_stats(s);
  int64_t now = 0;
  getustod(&now);
  s->cs_statsData.cs_stats.csr_timestamp = now;
  session_refresh_sent_locked(s->cs_statsData);
  *out = s->cs_statsData.cs_stats;
  session_unlock_stats(s);
}

client_context* retrieveContext(CTE_SESSION s) {
  return s != nullptr ? s->cs_clientContext : nullptr;
}

vartable* get_config_table(CTE_SESSION s) {
  return s != nullptr ? s->cs_config.cs_configTable : nullptr;
}

int is_transfer_complete(CTE_SESSION s) {
  // A null session reports the transfer as complete.
  return s == nullptr ? 1 : session_transfer_complete(s);
}

int get_manifest_is_complete(CTE_SESSION s) {
  if (s == nullptr)
    return 0;
  // The manifest flag is read under the control lock, where the session sets it.
  session_lock_control(s);
  const int v = s->cs_control.cs_manifest_is_complete;
  session_unlock_control(s);
  return v;
}
