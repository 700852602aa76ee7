// Connecting the control channel: one candidate per call, one connector thread per way of
// reaching it, the first channel that connects wins, then the log-on.
#include <strings.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/cte_session_shell.hpp"
#include "messages/property_keys.hpp"
#include "messages/vuz_msg.hpp"
#include "runtime/common.hpp"

namespace {

bool relayed(const relay_entry& re) {
  return strcmp(re.re_relayName, re.re_target) != 0;
}

const char* relay_status_text(int status) {
  switch (status) {
    case RLY_CNCT_INPROGRESS:
      return "connection still in progress";
    case RLY_CNCT_SUCCEEDED:
      return "connection succeeded";
    case RLY_CNCT_FAILED:
      return "connection failed";
    case RLY_CNCT_FAILED_SSL:
      return "SSL handshake failed";
    default:
      return "undefined";
  }
}

// A log-on that ended this close to its limit ran out of time.
constexpr int64_t kLogonSlackUs = 100000;

int64_t monotonic_us() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

// The connect limit of a candidate in milliseconds (0: none).
int connect_limit_ms(cte_session_blk* s, int protocol) {
  const int seconds = s->cs_config.cs_controlChannelConnectTimeout;
  if (seconds < 0)
    return 0;
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (protocol == CHNL_PROTOCOL_HTTP)
    ms *= 3;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Every way of reaching the candidate's server, as "host:port" or "server via relay:port",
// joined by ", ": what a connection message names so that the user knows where it failed.
std::string endpoints_text(const fallback_entry& fe) {
  std::string text;
  for (const relay_entry& re : fe.fe_relays) {
    if (!text.empty())
      text += ", ";
    if (relayed(re))
      text += std::string(re.re_target) + " via ";
    text += std::string(re.re_relayName) + ":" + std::to_string(re.re_port);
  }
  return text.empty() ? fe.fe_serverList : text;
}

// What a connecting control channel reported, by kind (bits of connectNotes).
constexpr unsigned kNoteTlsRefused = 1;  // the TLS layer refused: the certificate or the protocol
constexpr unsigned kNoteConnectionLost = 2;  // the connection closed, was reset or timed out
constexpr unsigned kNoteLogonRefused = 4;    // the server refused the log-on or answered amiss

unsigned note_of_message(unsigned msgId) {
  switch (msgId) {
    case 41004:  // the handshake failed in the TLS layer
    case 41012:  // no TLS handle
    case 41015:  // the server's certificate was rejected
      return kNoteTlsRefused;
    case 41005:  // the handshake's connection was closed
    case 41006:  // ... failed (reset)
    case 41007:  // ... could not be waited on
    case 41008:  // ... timed out
    case 41001:  // a read failed
    case 41018:  // a deferred read error
    case 41021:  // the channel's transport loop ended
      return kNoteConnectionLost;
    case 41027:  // the credentials were refused
    case 41009:  // the password could not be encrypted for the server's key
    case 41011:  // an unexpected line
    case 60016:  // an error text from the server
      return kNoteLogonRefused;
    default:
      return 0;
  }
}

// The connectors' error routine: notes the kind of failure, then passes the message on to the
// session's own routine.
void connect_message(void* ctx, unsigned int msgId, int severity, const char* msgSource,
                     const char* sourceInfo, const char* fmt, ...) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  if (severity == SEV_ERROR)
    s->cs_shellPrivate->connectNotes.fetch_or(note_of_message(msgId));
  const MIOB* m = s->cs_miobp;
  va_list ap;
  va_start(ap, fmt);
  if (!msg_forward_v(m->errorRtn, m->errorCtx, msgId, severity, msgSource, sourceInfo, fmt, ap)) {
    MIOB_TRACE(m, "Message %u of a connecting channel could not be passed on\n", msgId);
  }
  va_end(ap);
}

// The block the connectors' channels report through (made once per session).
MIOB* connect_miob(cte_session_blk* s) {
  cte_shell_private* sh = s->cs_shellPrivate;
  if (sh->connectMiob.errorRtn == nullptr) {
    sh->connectMiob = *s->cs_miobp;
    sh->connectMiob.errorRtn = connect_message;
    sh->connectMiob.errorCtx = s;
  }
  return &sh->connectMiob;
}

// A failed handshake is the server's (or the TLS layer's) refusal unless the channel reported
// only a lost connection: closed, reset or timed out under it, which is a connection failure.
bool handshake_refused(cte_session_blk* s) {
  const unsigned notes = s->cs_shellPrivate->connectNotes.load();
  return (notes & kNoteTlsRefused) != 0 || (notes & kNoteConnectionLost) == 0;
}

// A failed log-on is a refusal when the channel reported one. The channel reports a refusal
// before it ends the log-on, so the note is there when channel_logon returns; a log-on that
// ended without one lost its connection or ran out of time.
bool logon_refused(cte_session_blk* s) {
  return (s->cs_shellPrivate->connectNotes.load() & kNoteLogonRefused) != 0;
}

void set_status(cte_session_blk* s, relay_entry* re, int status) {
  session_lock_fallback(s);
  re->re_status = status;
  session_unlock_fallback(s);
}

// One connector: creates a channel for its relay entry and connects it. The channel is handed
// over (or dropped) under the fallback lock; the connected event is always posted at the end.
int connector_thread(void* arg) {
  auto* re = static_cast<relay_entry*>(arg);
  cte_session_blk* s = re->re_session;
  fallback_entry* fe = re->re_fallback;
  cte_shell_private* sh = s->cs_shellPrivate;
  const MIOB* m = s->cs_miobp;
  const int protocol = fe->fe_protocol;
  MIOB_TRACE(m, "The control channel connector thread to '%s:%d' starts\n", re->re_relayName,
             re->re_port);

  bool ok = true;
  char proxy[256] = "";
  if (protocol == CHNL_PROTOCOL_HTTP) {
    const char* proxyHost = var_get(s->cs_config.cs_configTable, PROP_KEY_HTTP_PROXY_HOST);
    if (proxyHost != nullptr) {
      const char* proxyPort = var_get(s->cs_config.cs_configTable, PROP_KEY_HTTP_PROXY_PORT);
      int64_t port = 0;
      if (strlen(proxyHost) >= 128) {
        MIOB_ERROR(m, 41142, "proxy='%s'", proxyHost);
        ok = false;
      } else if (proxyPort == nullptr) {
        MIOB_ERROR(m, 41143, "port='%s'", "null");
        ok = false;
      } else if (!cte_parse_int(proxyPort, 1, 65535, port)) {
        MIOB_ERROR(m, 41143, "port='%s'", proxyPort);
        ok = false;
      } else {
        snprintf(proxy, sizeof proxy, "%s:%d", proxyHost, static_cast<int>(port));
        // Kept for the data channel as well.
        session_lock_control(s);
        snprintf(s->cs_control.cs_httpProxySpec, sizeof s->cs_control.cs_httpProxySpec, "%s",
                 proxy);
        session_unlock_control(s);
      }
    }
  }

  CHANNEL ch = nullptr;
  if (ok) {
    ch = channel_create("control", re->re_target, CHNL_AUTHENTICATION_ITC,
                        s->cs_config.cs_encryptionMode, s->cs_config.cs_sslContext,
                        s->cs_config.cs_transportTrace.controlTraceRtn,
                        s->cs_config.cs_transportTrace.controlTraceCtx, connect_miob(s));
    if (ch == nullptr) {
      if (relayed(*re)) {
        MIOB_TRACE(m,
                   "Unable to create a channel for the control channel connection to '%s' via "
                   "'%s:%d'\n",
                   re->re_target, re->re_relayName, re->re_port);
      } else {
        MIOB_TRACE(m, "Unable to create a channel for the control channel connection to '%s:%d'\n",
                   re->re_relayName, re->re_port);
      }
      ok = false;
    }
  }
  if (ok) {
    if (protocol == CHNL_PROTOCOL_UDP) {
      udp_transport_param p{};
      snprintf(p.udpServerName, sizeof p.udpServerName, "%s", re->re_target);
      p.udpServerPort = re->re_port;
      p.udpServerCid = 0;
      channel_set_udp_transport_parameter(ch, &p);
    } else if (protocol == CHNL_PROTOCOL_HTTP && proxy[0] != '\0') {
      channel_set_http_transport_parameter(ch, proxy);
    }
    // Published so that a cancel can cut the connect short.
    session_lock_fallback(s);
    {
      std::lock_guard<std::mutex> g(sh->connMutex);
      re->re_channel = ch;
    }
    session_unlock_fallback(s);
    int rc = 0;
    if (!session_transfer_complete(s)) {
      rc = channel_connect(ch, re->re_relayName, re->re_port, protocol,
                           connect_limit_ms(s, protocol), s->cs_config.cs_itcParameters);
    }
    if (rc == 1) {
      if (relayed(*re)) {
        MIOB_TRACE(m, "Successfully connected a control channel to '%s' via '%s:%d'\n",
                   re->re_target, re->re_relayName, re->re_port);
      } else {
        MIOB_TRACE(m, "Successfully connected a control channel to '%s:%d'\n", re->re_relayName,
                   re->re_port);
      }
      set_status(s, re, RLY_CNCT_SUCCEEDED);
    } else {
      if (relayed(*re)) {
        MIOB_TRACE(m, "Failed to connect a control channel to '%s' via '%s:%d'\n", re->re_target,
                   re->re_relayName, re->re_port);
      } else {
        MIOB_TRACE(m, "Failed to connect a control channel to '%s:%d'\n", re->re_relayName,
                   re->re_port);
      }
      int status = RLY_CNCT_FAILED;
      if (channel_if_ssl_handshake_error(ch) == 1) {
        MIOB_TRACE(m, "Channel SSL handshake failed\n");
        status = RLY_CNCT_FAILED_SSL;
      }
      // Dropped: unpublished first, closed without any lock.
      session_lock_fallback(s);
      {
        std::lock_guard<std::mutex> g(sh->connMutex);
        re->re_channel = nullptr;
      }
      re->re_status = status;
      session_unlock_fallback(s);
      channel_close(ch);
    }
  } else {
    set_status(s, re, RLY_CNCT_FAILED);
  }
  post_event(s->cs_control.cs_controlChannelConnectedEvent);
  MIOB_TRACE(m, "The control channel connector thread to '%s:%d' terminates\n", re->re_relayName,
             re->re_port);
  return 0;
}

// The relay entry that connected, with its channel handed to the session; null when none.
relay_entry* take_connected(cte_session_blk* s, fallback_entry* fe) {
  const MIOB* m = s->cs_miobp;
  relay_entry* winner = nullptr;
  cte_shell_private* sh = s->cs_shellPrivate;
  session_lock_fallback(s);
  for (int i = 0; i < fe->fe_relayCount; ++i) {
    relay_entry& re = fe->fe_relays[static_cast<size_t>(i)];
    MIOB_TRACE(m, "Relay entry %d, status: %s\n", i, relay_status_text(re.re_status));
    if (winner == nullptr && re.re_status == RLY_CNCT_SUCCEEDED && re.re_channel != nullptr) {
      winner = &re;
      fe->fe_relayIndex = i;
      fe->fe_serverName = re.re_target;
      session_lock_control(s);
      {
        std::lock_guard<std::mutex> g(sh->connMutex);
        s->cs_control.cs_controlChannel = re.re_channel;
        re.re_channel = nullptr;
      }
      session_unlock_control(s);
    }
  }
  session_unlock_fallback(s);
  return winner;
}

// Joins the connector threads of entries that are no longer in progress.
void join_finished(cte_session_blk* s, fallback_entry* fe) {
  for (relay_entry& re : fe->fe_relays) {
    THREAD_ID t = THREADS_NONE;
    session_lock_fallback(s);
    if (re.re_connectorThread != THREADS_NONE && re.re_status != RLY_CNCT_INPROGRESS) {
      t = re.re_connectorThread;
      re.re_connectorThread = THREADS_NONE;
    }
    session_unlock_fallback(s);
    if (t != THREADS_NONE)
      wait_for_thread_termination(t, nullptr, -1);
  }
}

// Ends a failed attempt at the session's control channel: unpublished, then closed.
void drop_control_channel(cte_session_blk* s) {
  CHANNEL ch = nullptr;
  session_lock_control(s);
  {
    std::lock_guard<std::mutex> g(s->cs_shellPrivate->connMutex);
    ch = s->cs_control.cs_controlChannel;
    s->cs_control.cs_controlChannel = nullptr;
  }
  agent_msg* msg = s->cs_control.cs_controlChannelActiveMsg;
  s->cs_control.cs_controlChannelActiveMsg = nullptr;
  session_unlock_control(s);
  if (ch != nullptr) {
    channel_deallocate_agent_msg_buffer(ch, msg);
    channel_close(ch);
  }
}

void post_fallback_notification(cte_session_blk* s, int previous, int current) {
  auto* info = static_cast<protocol_fallback_info*>(calloc(1, sizeof(protocol_fallback_info)));
  if (info == nullptr)
    return;
  info->currentProtocol = current;
  info->previousProtocol = previous;
  session_post_notification(s, CLNT_PROTOFALLBACK, info);
}

void post_connection_notification(cte_session_blk* s, const fallback_entry* fe,
                                  const relay_entry* re) {
  auto* info = static_cast<protocol_connection_info*>(calloc(1, sizeof(protocol_connection_info)));
  if (info == nullptr)
    return;
  info->connectedProtocol = fe->fe_protocol;
  snprintf(info->connectedHostName, sizeof info->connectedHostName, "%s", re->re_target);
  snprintf(info->usedRelay, sizeof info->usedRelay, "%s", re->re_relayName);
  session_post_notification(s, CLNT_PROTOCONNECTION, info);
}

bool cancelled(cte_session_blk* s) {
  return __atomic_load_n(&s->cs_control.cs_cancelled, __ATOMIC_ACQUIRE) != 0;
}

// The attempt is over before it started: the candidate is cleaned up, nothing is connected.
int give_up(cte_session_blk* s, fallback_entry* fe, int result) {
  drop_control_channel(s);
  shell_cleanup_fallback_entry(s, fe);
  {
    std::lock_guard<std::mutex> g(s->cs_shellPrivate->connMutex);
    s->cs_shellPrivate->connectPhase = false;
  }
  __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
  return result;
}

}  // namespace

void shell_cleanup_fallback_entry(cte_session_blk* s, fallback_entry* fe) {
  if (fe == nullptr)
    return;
  const MIOB* m = s->cs_miobp;
  cte_shell_private* sh = s->cs_shellPrivate;
  MIOB_TRACE(m, "Starting cleanup of fallback entry %d, protocol %s\n", fe->fe_index,
             cte_protocol_name(fe->fe_protocol));
  session_lock_fallback(s);
  s->cs_cleaning_fallbackCurrent = 1;
  session_unlock_fallback(s);
  // Connects still in progress are cut short.
  {
    std::lock_guard<std::mutex> g(sh->connMutex);
    for (relay_entry& re : fe->fe_relays) {
      if (re.re_channel != nullptr)
        channel_abort_connection(re.re_channel);
    }
  }
  for (relay_entry& re : fe->fe_relays) {
    THREAD_ID t = THREADS_NONE;
    session_lock_fallback(s);
    t = re.re_connectorThread;
    re.re_connectorThread = THREADS_NONE;
    session_unlock_fallback(s);
    if (t != THREADS_NONE) {
      MIOB_TRACE(m, "Waiting for the termination of the %s connector thread\n",
                 cte_protocol_name(fe->fe_protocol));
      wait_for_thread_termination(t, nullptr, -1);
      MIOB_TRACE(m, "The wait for the termination of the %s connector thread is complete\n",
                 cte_protocol_name(fe->fe_protocol));
    }
  }
  // Channels that connected but did not win.
  for (relay_entry& re : fe->fe_relays) {
    CHANNEL ch = nullptr;
    session_lock_fallback(s);
    {
      std::lock_guard<std::mutex> g(sh->connMutex);
      ch = re.re_channel;
      re.re_channel = nullptr;
    }
    session_unlock_fallback(s);
    if (ch != nullptr)
      channel_close(ch);
  }
  session_lock_fallback(s);
  s->cs_cleaning_fallbackCurrent = 0;
  session_unlock_fallback(s);
  MIOB_TRACE(m, "Finished cleanup of fallback entry %d, protocol %s\n", fe->fe_index,
             cte_protocol_name(fe->fe_protocol));
}

void shell_abort_connecting(cte_session_blk* s, bool connecting) {
  cte_shell_private* sh = s->cs_shellPrivate;
  if (sh == nullptr)
    return;
  {
    std::lock_guard<std::mutex> g(sh->connMutex);
    if (sh->openingData != nullptr)
      channel_abort_connection(sh->openingData);
    if (!connecting)
      return;
    // re_channel pointers only change under connMutex, so they are safe to use here.
    fallback_entry* fe = s->cs_fallbackCurrent;
    if (fe != nullptr) {
      for (relay_entry& re : fe->fe_relays) {
        if (re.re_channel != nullptr)
          channel_abort_connection(re.re_channel);
      }
    }
    if (sh->connectPhase && s->cs_control.cs_controlChannel != nullptr) {
      channel_abort_connection(s->cs_control.cs_controlChannel);
    }
  }
  post_event(s->cs_control.cs_controlChannelConnectedEvent);
}

int connect_control_channel(CTE_SESSION s, vartable* itcParameters) {
  if (s == nullptr)
    return CTL_CHNL_CCONNECT_FAILED;
  const MIOB* m = s->cs_miobp;
  cte_shell_private* sh = s->cs_shellPrivate;

  // The session owns the table from the first call on.
  if (itcParameters != s->cs_config.cs_itcParameters) {
    if (s->cs_config.cs_itcParameters != nullptr)
      var_term(s->cs_config.cs_itcParameters);
    s->cs_config.cs_itcParameters = itcParameters;
  }
  if (cancelled(s))
    return CTL_CHNL_CCONNECT_FAILED;

  set_session_state(s, SES_INITIALIZING);

  // The next candidate.
  fallback_entry* previous = nullptr;
  fallback_entry* fe = nullptr;
  session_lock_fallback(s);
  previous = s->cs_fallbackCurrent;
  if (s->cs_fallbackIndex < s->cs_fallbackCount) {
    fe = &s->cs_fallbackList[static_cast<size_t>(s->cs_fallbackIndex)];
    s->cs_fallbackIndex++;
  }
  session_unlock_fallback(s);

  // A new attempt: nothing of the previous candidate's end carries over (a cancel does).
  session_lock_control(s);
  if (s->cs_control.cs_cancelled == 0) {
    s->cs_completionCode = 0;
    __atomic_store_n(&s->cs_control.cs_transferComplete, 0, __ATOMIC_RELEASE);
    sh->terminatePosted = false;
    sh->codeRecorded = false;
    sh->finishPosted = false;
  }
  session_unlock_control(s);

  if (previous != nullptr) {
    drop_control_channel(s);
    shell_cleanup_fallback_entry(s, previous);
  }
  session_lock_fallback(s);
  {
    std::lock_guard<std::mutex> g(sh->connMutex);
    s->cs_fallbackCurrent = fe;
    sh->connectPhase = fe != nullptr;
  }
  session_unlock_fallback(s);
  if (fe == nullptr) {
    __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
    return CTL_CHNL_FALLBACK_LIST_EXHUASTED;
  }
  // A cancel that came while the previous candidate was cleaned up.
  if (cancelled(s))
    return give_up(s, fe, CTL_CHNL_CCONNECT_FAILED);

  const char* protocolName = cte_protocol_name(fe->fe_protocol);
  MIOB_TRACE(m, "Establishing the %s control channel to '%s'\n", protocolName,
             fe->fe_serverList.c_str());
  post_fallback_notification(s, previous != nullptr ? previous->fe_protocol : 0, fe->fe_protocol);

  session_lock_stats(s);
  s->cs_statsData.cs_stats = cte_stats_record{};
  snprintf(s->cs_statsData.cs_stats.csr_protocol, sizeof s->cs_statsData.cs_stats.csr_protocol,
           "%s", protocolName);
  int64_t now = 0;
  getustod(&now);
  s->cs_statsData.cs_stats.csr_transferStartTime = now;
  s->cs_statsData.cs_stats.csr_bandwidthThrottle = s->cs_control.cs_bandwidthThrottle;
  session_unlock_stats(s);
  session_lock_control(s);
  s->cs_control.cs_controlChannelStartTime = now;
  session_unlock_control(s);

  // One connector per relay entry; what their channels report is noted afresh.
  connect_miob(s);
  sh->connectNotes.store(0);
  int started = 0;
  for (int i = 0; i < fe->fe_relayCount; ++i) {
    relay_entry& re = fe->fe_relays[static_cast<size_t>(i)];
    if (relayed(re)) {
      MIOB_TRACE(
          m, "Starting a connector thread for a relayed %s control channel to '%s' via '%s:%d'\n",
          protocolName, re.re_target, re.re_relayName, re.re_port);
    } else {
      MIOB_TRACE(m, "Starting the connector thread for a direct %s control channel to '%s:%d'\n",
                 protocolName, re.re_relayName, re.re_port);
    }
    session_lock_fallback(s);
    re.re_status = RLY_CNCT_INPROGRESS;
    re.re_channel = nullptr;
    const THREAD_ID t = start_thread(connector_thread, &re);
    re.re_connectorThread = t;
    if (t == THREADS_NONE)
      re.re_status = RLY_CNCT_FAILED;
    session_unlock_fallback(s);
    if (t == THREADS_NONE) {
      MIOB_TRACE(m, "Failed to start connector thread %d\n", i);
    } else {
      ++started;
    }
  }
  if (started == 0) {
    MIOB_ERROR(m, 41134, "%s", "");
    return give_up(s, fe, CTL_CHNL_CCONNECT_FAILED);
  }

  // Wait for the first winner, the deadline or a cancel.
  const int limitMs = connect_limit_ms(s, fe->fe_protocol);
  const int64_t deadline = limitMs > 0 ? monotonic_us() + static_cast<int64_t>(limitMs) * 1000 : 0;
  relay_entry* winner = nullptr;
  bool timedOut = false;
  for (;;) {
    int waitMs = -1;
    if (deadline != 0) {
      const int64_t left = deadline - monotonic_us();
      if (left < 1000) {
        MIOB_TRACE(m, "The %s connection attempt to '%s' has timed out\n", protocolName,
                   fe->fe_serverList.c_str());
        MIOB_ERROR(m, 41135, "server='%s'", endpoints_text(*fe).c_str());
        shell_cleanup_fallback_entry(s, fe);
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left / 1000);
    }
    wait_for_event(s->cs_control.cs_controlChannelConnectedEvent, waitMs);
    if (cancelled(s))
      return give_up(s, fe, CTL_CHNL_CCONNECT_FAILED);
    MIOB_TRACE(m,
               "The control channel connection event was posted - checking relay entry results\n");
    winner = take_connected(s, fe);
    join_finished(s, fe);
    if (winner != nullptr)
      break;
    bool inProgress = false;
    session_lock_fallback(s);
    for (const relay_entry& re : fe->fe_relays) {
      if (re.re_status == RLY_CNCT_INPROGRESS)
        inProgress = true;
    }
    session_unlock_fallback(s);
    if (!inProgress)
      break;
  }

  if (winner == nullptr) {
    bool sslFailed = false;
    session_lock_fallback(s);
    for (const relay_entry& re : fe->fe_relays) {
      if (re.re_status == RLY_CNCT_FAILED_SSL)
        sslFailed = true;
    }
    session_unlock_fallback(s);
    shell_cleanup_fallback_entry(s, fe);
    std::lock_guard<std::mutex> g(sh->connMutex);
    sh->connectPhase = false;
    // A handshake the connect limit cut short was not refused either.
    if (sslFailed && (timedOut || !handshake_refused(s))) {
      MIOB_TRACE(m, "The SSL handshake failed because the connection was lost, not refused\n");
      sslFailed = false;
    }
    return sslFailed ? CTL_CHNL_AUTHENTICATION_FAILED : CTL_CHNL_CCONNECT_FAILED;
  }
  // The losers go now; the winner's thread has been joined.
  shell_cleanup_fallback_entry(s, fe);
  if (relayed(*winner)) {
    MIOB_TRACE(m, "The control channel relay connection to '%s' succeeds via '%s:%d' (%d)\n",
               winner->re_target, winner->re_relayName, winner->re_port, fe->fe_relayIndex);
  } else {
    MIOB_TRACE(m, "The control channel direct connection to '%s:%d' succeeds (%d)\n",
               winner->re_relayName, winner->re_port, fe->fe_relayIndex);
  }

  // Log-on (a cancel cuts it short through the connect phase's abort). Only a refusal is an
  // authentication failure; a log-on whose connection was lost or that got no answer in time
  // failed to connect.
  CHANNEL ch = s->cs_control.cs_controlChannel;
  sh->connectNotes.store(0);
  const int64_t logonStart = monotonic_us();
  if (cancelled(s) || channel_logon(ch, s->cs_config.cs_agentUserName,
                                    s->cs_config.cs_agentUserPassword, kShellLogonMs) != 1) {
    if (!cancelled(s)) {
      const bool logonTimedOut =
          monotonic_us() - logonStart >= static_cast<int64_t>(kShellLogonMs) * 1000 - kLogonSlackUs;
      MIOB_ERROR(m, 41110, "server='%s'", fe->fe_serverName.c_str());
      if (logon_refused(s))
        return give_up(s, fe, CTL_CHNL_AUTHENTICATION_FAILED);
      if (logonTimedOut) {
        MIOB_ERROR(m, 41135, "server='%s'", endpoints_text(*fe).c_str());
      } else {
        MIOB_TRACE(m, "The log-on to '%s' ended without an answer: the connection was lost\n",
                   endpoints_text(*fe).c_str());
      }
      return give_up(s, fe, CTL_CHNL_CCONNECT_FAILED);
    }
    return give_up(s, fe, CTL_CHNL_CCONNECT_FAILED);
  }

  if (relayed(*winner)) {
    SHELL_TEXT(m, "The %s control channel was successfully established to '%s' via '%s:%d'\n",
               protocolName, winner->re_target, winner->re_relayName, winner->re_port);
  } else {
    SHELL_TEXT(m, "The %s control channel was successfully established to '%s'\n", protocolName,
               winner->re_target);
  }
  session_lock_control(s);
  snprintf(s->cs_control.cs_udpTransportParam.udpServerName,
           sizeof s->cs_control.cs_udpTransportParam.udpServerName, "%s", winner->re_target);
  s->cs_control.cs_udpTransportParam.udpServerPort = winner->re_port;
  session_unlock_control(s);
  post_connection_notification(s, fe, winner);
  channel_register_failure_callback(ch, shell_control_channel_failure, s);
  return CTL_CHNL_CONNECTED;
}
