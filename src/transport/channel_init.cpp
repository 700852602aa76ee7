// The channel's initialisation conversation: transport connect, the TLS handshake, log-on with
// the ITC parameter block and the encrypted password.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "messages/PropertyFlags.hpp"
#include "messages/property_keys.hpp"
#include "messages/vuz_msg.hpp"
#include "runtime/common.hpp"
#include "runtime/conninfo.hpp"
#include "transport/channel.hpp"
#include "transport/channel_internal.hpp"
#include "util/base64.hpp"
#include "util/keyword.hpp"

using namespace channel_detail;

namespace {

// One transport table override per protocol code, indexed directly by the code (TCP 1, UDP 2, HTTP
// 3; slot 0 is never chosen by a valid code). A nullptr slot means channel_connect uses the
// built-in table. The slots are atomic so the testing setter and a connect on another thread never
// tear the pointer.
std::atomic<const transport_interface*> g_tableOverride[4] = {};

// Gives "" when no server name is set, so traces and error parameters never format a null pointer.
const char* server_of(const channel* ch) {
  return ch->ch_serverName != nullptr ? ch->ch_serverName : "";
}

// substr with position 0 clamps to the text's length, so a text shorter than the prefix simply
// compares unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool has_line_breaks(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Maps the logging setting's keyword to a transport trace level from 0 to 3, ignoring case. A
// missing or unknown value gives 0, the same level as "info".
int trace_level_of(const char* value) {
  static const keyword_entry kLevels[] = {
      {"info", 4, 0}, {"fine", 4, 1}, {"finer", 5, 2}, {"finest", 6, 3}};
  int level = 0;
  if (value == nullptr)
    return 0;
  if (keyword_lookup_cstr(kLevels, 4, value, KW_IGNORE_CASE, &level) < 0)
    return 0;
  return level;
}

// Delivers a raw message received from the server through the message module when the block's
// message routine is the module's own, else traces it.
void print_raw(channel* ch, const char* text) {
  MIOB* m = ch->ch_miobp;
  // The raw text reaches the message module only when the block routes errors to the module's own
  // stdout routine with a context. Any other routing gets just a trace.
  if (m != nullptr && m->errorRtn == msg_stdout_cb && m->errorCtx != nullptr) {
    msg_print_raw(static_cast<MSG_CTX>(m->errorCtx), text);
  } else {
    CH_TRACE(ch, "Raw message received on the %s channel: %s\n", ch->ch_name, text);
  }
}

void report_pc_error(channel* ch, const char* line) {
  // Skips the 8-character "vuz_pc: " prefix. Both callers check for that prefix before calling.
  const char* text = line + std::strlen("vuz_pc: ");
  if (msg_is_raw(text) >= 0) {
    print_raw(ch, text);
    // Only the message id says whether the server refused the credentials.
    char mid[16];
    // An id that is missing or not numeric gives 0 from strtol and adds no 41027. Only ids 9165
    // and 9166 mark the credentials as refused, on top of the raw message already printed.
    if (extractRawMessageVariable(text, "_mid", mid, sizeof(mid)) > 0) {
      const long id = std::strtol(mid, nullptr, 10);
      if (id == 9165 || id == 9166)
        CH_ERROR(ch, 41027, "%s", "");
    }
  } else {
    CH_ERROR(ch, 60016, "host='%s' err='%s'", server_of(ch), text);
  }
}

// TLS on the channel's BIO; on success CH_CONNECTED, else CH_SHUTTING_DOWN. -> true on success.
bool start_tls(channel* ch) {
  set_state(ch, CH_SSL_CONNECTION_HANDSHAKE);
  int rc = -1;
  // rc stays -1 without an SSL context or BIO, so a channel created without TLS material takes the
  // setup-failure path.
  if (ch->ch_sslContext != nullptr && ch->ch_bio != nullptr) {
    rc = setup_ssl(ch->ch_sslContext, ch->ch_bio, &ch->ch_sslInfo, &ch->ch_cbInfo,
                   ch->ch_encryptionMode, ch->ch_name);
  }
  // On either failure the state becomes CH_SHUTTING_DOWN. The thread waiting in channel_connect
  // then sees a state other than CH_CONNECTED and returns 0.
  if (rc != 0) {
    ch->ch_doCleanShutdown = 0;
    set_state(ch, CH_SHUTTING_DOWN);
    CH_TRACE(ch, "Error SSL setup for the %s channel, aborting. channel state: '%s'\n", ch->ch_name,
             channel_state_text(ch->ch_state));
    return false;
  }
  int err = 0;
  // A channel without a deadline has ch_expiryTime -1, which is passed on as 0.
  const int64_t expiry = ch->ch_expiryTime > 0 ? ch->ch_expiryTime : 0;
  if (run_handshake(ch, expiry, &err) != 1) {
    ch->ch_doCleanShutdown = 0;
    set_state(ch, CH_SHUTTING_DOWN);
    CH_TRACE(ch, "Error SSL handshake for the %s channel, aborting. channel state: '%s'\n",
             ch->ch_name, channel_state_text(ch->ch_state));
    return false;
  }
  ch->ch_doCleanShutdown = 1;
  // In the unsigned mode the handshake only authenticates. Clearing the completion flag makes
  // later traffic go in clear, as CHNL_ENCRYPTION_UNSIGNED promises.
  if (ch->ch_encryptionMode == CHNL_ENCRYPTION_UNSIGNED) {
    // Authenticated; the traffic itself goes in clear from here on.
    ch->ch_sslInfo.sslHandshakeComplete = 0;
  }
  set_state(ch, CH_CONNECTED);
  return true;
}

// ch_itcParamPosition counts block bytes queued so far. Each message adds 11 framing bytes
// ("itc_param " plus '\n'), so size - 11 is the block bytes it carries. A 2500-byte block gives
// messages of 1999 and 523 bytes, and the position goes 1988, then 2500. A queue failure stops
// early, leaving the position at the bytes actually queued.
void send_itc_block(channel* ch) {
  ch->ch_itcParamPosition = 0;
  ch->ch_itcParamLength = static_cast<int>(ch->ch_itcParamBlock.size());
  for (const std::string& piece : channel_itc_messages(ch->ch_itcParamBlock)) {
    if (queue_message(ch, piece.c_str(), static_cast<int>(piece.size())) != 1)
      return;
    ch->ch_itcParamPosition += static_cast<int>(piece.size()) - 11;
  }
}

// RSA PKCS #1 v1.5 under the server certificate's key, in Base64. -> false on any failure.
bool encrypt_password(channel* ch, std::string& b64) {
  // Needs the TLS handle, which channel_connect's handshake provides, and the password stored by
  // channel_logon.
  if (ch->ch_sslInfo.sslHandle == nullptr || ch->ch_userPassword == nullptr)
    return false;
  X509* cert = SSL_get1_peer_certificate(ch->ch_sslInfo.sslHandle);
  if (cert == nullptr)
    return false;
  bool ok = false;
  EVP_PKEY_CTX* pctx = nullptr;
  unsigned char out[512];
  size_t outLen = sizeof(out);
  EVP_PKEY* pkey = X509_get0_pubkey(cert);
  // Reads at most 1024 bytes of the password.
  const size_t pwLen = strnlen(ch->ch_userPassword, 1024);
  if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
    const int keySize = EVP_PKEY_get_size(pkey);
    // PKCS #1 v1.5 padding takes 11 bytes of the block, and out holds 512 bytes. So keys up to
    // 4096 bits are accepted, and a 2048-bit key (256 bytes) takes passwords of 1 to 244 bytes. An
    // empty password always fails here.
    if (keySize > 11 && keySize <= 512 && pwLen >= 1 && pwLen < static_cast<size_t>(keySize - 11)) {
      pctx = EVP_PKEY_CTX_new(pkey, nullptr);
      if (pctx != nullptr && EVP_PKEY_encrypt_init(pctx) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
          EVP_PKEY_encrypt(pctx, out, &outLen,
                           reinterpret_cast<const unsigned char*>(ch->ch_userPassword),
                           pwLen) == 1) {
        b64 =
            b64_encode(std::string_view(reinterpret_cast<char*>(out), outLen), B64_STANDARD, true);
        ok = true;
      }
    }
  }
  // X509_get0_pubkey adds no reference, so only the certificate is released. The ciphertext buffer
  // is wiped, and queued OpenSSL errors are dropped so they do not linger for later TLS calls on
  // this thread.
  EVP_PKEY_CTX_free(pctx);
  X509_free(cert);
  OPENSSL_cleanse(out, sizeof(out));
  ERR_clear_error();
  return ok;
}

void send_password(channel* ch) {
  std::string b64;
  // On failure the initialization ends while the state is still CH_AUTHENTICATING, so
  // channel_logon returns 0 after 41009 is reported.
  if (!encrypt_password(ch, b64)) {
    CH_TRACE(ch, "Error encrypting the %s channel password\n", ch->ch_name);
    CH_ERROR(ch, 41009, "%s", "");
    end_initialization(ch, nullptr);
    return;
  }
  std::string line = "userdata " + b64 + "\n";
  queue_message(ch, line.c_str(), static_cast<int>(line.size()));
}

// Any line not recognised in the current state ends the initialization with 41011. The waiting
// call then finds the state unchanged and fails.
void unexpected(channel* ch, const char* line) {
  CH_TRACE(ch, "Unexpected message received during the %s channel initialization: %s\n",
           ch->ch_name, line);
  CH_ERROR(ch, 41011, "msg='%s'", line);
  end_initialization(ch, nullptr);
}

// Runs on the event wait thread with the channel lock held, once per complete non-empty line of
// the initialisation conversation.
void handle_line(channel* ch, const std::string& lineText) {
  const char* line = lineText.c_str();
  const std::string_view whole(lineText);
  // Parameter payloads are traced by length only. "itc_param FAULT " lines are traced in full.
  if (starts_with(whole, "itc_param ") && !starts_with(whole, "itc_param FAULT ")) {
    // Parameter values are not traced.
    CH_TRACE(ch, "Received a %s channel initialization message: itc_param, %d bytes\n", ch->ch_name,
             static_cast<int>(whole.size()));
  } else {
    CH_TRACE(ch, "Received a %s channel initialization message: %s\n", ch->ch_name, line);
  }
  // A process-controller error ends the initialization in every state. It is checked on the whole
  // line, before msgparse strips any source prefix.
  if (starts_with(whole, "vuz_pc: ")) {
    report_pc_error(ch, line);
    end_initialization(ch, nullptr);
    return;
  }
  // Raw messages are shown or traced and otherwise ignored: the conversation goes on.
  if (msg_is_raw(line) >= 0) {
    print_raw(ch, line);
    return;
  }
  char source[128];
  char sourceInfo[256];
  const char* textPtr = line;
  // When msgparse cannot split off a source, the whole line is treated as the text.
  if (msgparse(line, source, sizeof(source), sourceInfo, sizeof(sourceInfo), &textPtr) != 0) {
    textPtr = line;
  }
  const std::string_view text(textPtr);

  switch (ch->ch_state) {
    case CH_INITIALIZING:
      // end_initialization runs whatever start_tls returns. The outcome travels in the state:
      // CH_CONNECTED or CH_SHUTTING_DOWN.
      if (starts_with(text, "initiateSSLhandshake")) {
        if (start_tls(ch)) {
          CH_TRACE(ch, "The %s channel is successfully initialized.\n", ch->ch_name);
        }
        end_initialization(ch, nullptr);
        return;
      }
      // A UDP data channel sends no connect line; the server announces it instead. Success turns
      // incoming events off and sets ch_udpDataChannelNoLogon, which makes channel_connect move
      // straight to CH_LOGGED_ON without a log-on. The unsigned mode skips TLS on this channel
      // entirely.
      if (starts_with(text, "#data_channel_connected") && ch->ch_protocol == CHNL_PROTOCOL_UDP &&
          std::strcmp(ch->ch_name, "data") == 0) {
        bool ok = true;
        if (ch->ch_encryptionMode == CHNL_ENCRYPTION_UNSIGNED) {
          set_state(ch, CH_CONNECTED);
        } else {
          ok = start_tls(ch);
        }
        if (ok) {
          disable_incoming(ch, "Data channel initialization complete.\n");
          ch->ch_udpDataChannelNoLogon = 1;
        }
        end_initialization(ch, nullptr);
        return;
      }
      break;
    case CH_LOGGING_ON:
      if (starts_with(text, "user="))
        return;
      // atoi gives 0 when no number follows. That is the "server named none" value that
      // channel_get_protocol_version reports.
      if (starts_with(text, "version=")) {
        ch->ch_agentPrtclVersion = std::atoi(textPtr + std::strlen("version="));
        return;
      }
      // "domain=" is the cue to authenticate. The state changes first, so the server's itc_param
      // and userdata replies are matched under CH_AUTHENTICATING. The block pieces are queued
      // before the password line.
      if (starts_with(text, "domain=")) {
        set_state(ch, CH_AUTHENTICATING);
        send_itc_block(ch);
        send_password(ch);
        return;
      }
      break;
    case CH_AUTHENTICATING:
      // Must be tested before the general "itc_param " case, which shares its prefix.
      if (starts_with(text, "itc_param FAULT ")) {
        CH_TRACE(ch, "Fault message for the '%s' channel: %s\n", ch->ch_name,
                 textPtr + std::strlen("itc_param FAULT "));
        end_initialization(ch, nullptr);
        CH_ERROR(ch, 41027, "%s", "");
        return;
      }
      // The server's parameters are added to the shared table only under channel_apply_itc_reply's
      // rules. Refused names are traced and do not end the conversation.
      if (starts_with(text, "itc_param ")) {
        std::vector<std::string> refused;
        channel_apply_itc_reply(ch->ch_itcParameters, text.substr(std::strlen("itc_param ")),
                                &refused);
        for (const std::string& name : refused) {
          CH_TRACE(ch, "Refused the server's value for the ITC parameter '%s' of the %s channel\n",
                   name.c_str(), ch->ch_name);
        }
        return;
      }
      if (starts_with(text, "userdata-ok")) {
        set_state(ch, CH_LOGGED_ON);
        CH_TRACE(ch, "The %s channel is successfully logged into the process controller\n",
                 ch->ch_name);
        end_initialization(ch, nullptr);
        return;
      }
      // Matched anywhere in the text, not only at its start.
      if (text.find("login rejected") != std::string_view::npos) {
        CH_TRACE(ch, "Invalid credentials supplied for the '%s' channel\n", ch->ch_name);
        CH_ERROR(ch, 41027, "%s", "");
        end_initialization(ch, nullptr);
        return;
      }
      break;
    default:
      break;
  }
  // Reached for every unmatched line, including lines that arrive in states without a case, such
  // as CH_CONNECTED.
  unexpected(ch, line);
}

// Empties the receive message so the next line starts at the beginning with full room.
void reset_active_msg(agent_msg* msg) {
  msg->msg_length = 0;
  msg->msg_ptr = msg->msg_data;
  msg->msg_remLen = CHANNEL_MSG_BUFFER_SIZE;
  msg->msg_data[0] = '\0';
}

// Adapts raw_read to the line reader's source interface: bytes, 0 at end of stream, a would-block
// marker, or an error with *errorCode set. *errorCode is touched only in the error case.
int init_src_read(void* ctx, char* buf, int size, int* errorCode) {
  auto* ch = static_cast<channel*>(ctx);
  int err = 0;
  const int n = raw_read(ch, buf, size, &err);
  if (n > 0)
    return n;
  if (n == 0)
    return 0;
  if (is_would_block(err))
    return LORB_SOURCE_WOULD_BLOCK;
  *errorCode = err;
  return LORB_SOURCE_ERROR;
}

// Returns the port in host byte order. An address of any other family, such as one the connect
// never filled, gives 0.
uint16_t local_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

}  // namespace

namespace channel_detail {

// Serves both success and failure. A caller-supplied reason wins; otherwise the reason is chosen
// from the state. The flag is cleared first so init_incoming's loop stops at its next turn. The
// event is posted last, to wake the thread in wait_for_initialization.
void end_initialization(channel* ch, const char* reasonOverride) {
  const char* reason = reasonOverride;
  if (reason == nullptr) {
    switch (ch->ch_state) {
      case CH_LOGGING_ON:
        reason = "logon being aborted";
        break;
      case CH_LOGGED_ON:
        reason = "Logon complete";
        break;
      case CH_CONNECTED:
        reason = "Connection complete - awaiting logon";
        break;
      default:
        reason = "Initialization being aborted";
        break;
    }
  }
  CH_TRACE(ch, "Abort %s channel initialization called because: %s\n", ch->ch_name, reason);
  ch->ch_initCallbackActive = false;
  disable_incoming(ch, reason);
  post_event(ch->ch_initializationEvent);
}

// Called with the channel lock held and releases it for the wait, so the event wait thread can
// take it and run the conversation. Remaining microseconds are rounded up to whole milliseconds:
// 1500 µs left waits 2 ms, an expired deadline waits 0, and no deadline waits without limit (-1).
int wait_for_initialization(channel* ch) {
  int timeoutMs = -1;
  if (ch->ch_expiryTime > 0) {
    const int64_t left = ch->ch_expiryTime - now_us();
    timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
  }
  // ch_waiters counts threads inside the wait. When the channel is closing and the last one
  // leaves, the close event is posted so channel_close can go on to free the channel.
  ++ch->ch_waiters;
  CH_TRACE(ch, "Waiting for the %s channel initialization event\n", ch->ch_name);
  lock_release(ch);
  // A channel already closing does not wait at all.
  const int r = ch->ch_closing.load() ? THREAD_WAIT_ABORTED
                                      : wait_for_event(ch->ch_initializationEvent, timeoutMs);
  lock_take(ch);
  CH_TRACE(ch, "The %s channel initialization event wait is complete, wait result=%d\n",
           ch->ch_name, r);
  --ch->ch_waiters;
  if (ch->ch_closing.load() && ch->ch_waiters == 0)
    post_event(ch->ch_closeEvent);
  return r;
}

// Drains complete lines on the event wait thread while the initialisation is active. The receive
// message is allocated on first use and kept across calls, so a line split over several events
// accumulates in it.
void init_incoming(channel* ch) {
  const lorb_source src{init_src_read, nullptr, ch};
  for (;;) {
    if (!ch->ch_initCallbackActive)
      return;
    if (ch->ch_initializationActiveMsg == nullptr) {
      ch->ch_initializationActiveMsg = channel_allocate_agent_msg_buffer(ch);
      if (ch->ch_initializationActiveMsg == nullptr) {
        CH_ERROR(ch, 41014, "msglen='%d'", CHANNEL_MSG_BUFFER_SIZE);
        end_initialization(ch, nullptr);
        return;
      }
    }
    agent_msg* msg = ch->ch_initializationActiveMsg;
    int err = 0;
    // The room passed is what is left of the message: CHANNEL_MSG_BUFFER_SIZE minus the bytes
    // already gathered.
    const int r = lorb_readline(ch->ch_lineBuffer, &ch->ch_savedRecvError, msg->msg_ptr,
                                CHANNEL_MSG_BUFFER_SIZE - msg->msg_length, &src, &err, nullptr);
    // The line is longer than the message buffer. Its start is dropped and
    // ch_discardingOverflowMessage marks the rest for discarding as well. Only the first
    // truncation of a line is traced.
    if (r == LORB_TRUNCATED) {
      if (ch->ch_discardingOverflowMessage == 0) {
        CH_TRACE(ch, "Received a truncated %s channel initialization message: %s...\n", ch->ch_name,
                 msg->msg_data);
      }
      ch->ch_discardingOverflowMessage = 1;
      reset_active_msg(msg);
      continue;
    }
    // No whole line yet: the bytes so far sit NUL-terminated at msg_ptr and are kept. Reading
    // continues while the line buffer, TLS or transport still holds bytes; otherwise it waits for
    // the next event.
    if (r == LORB_PARTIAL) {
      const int copied = static_cast<int>(std::strlen(msg->msg_ptr));
      if (copied > 0) {
        msg->msg_length += copied;
        msg->msg_ptr += copied;
        msg->msg_remLen -= copied;
        if (ch->ch_discardingOverflowMessage != 0) {
          CH_TRACE(ch, "Received %d more bytes of %s a truncated channel initialization message\n",
                   copied, ch->ch_name);
        } else {
          CH_TRACE(ch, "Received %d more bytes of %s a channel initialization message: %s\n",
                   copied, ch->ch_name, msg->msg_data);
        }
      }
      if (buffered_input(ch))
        continue;
      return;
    }
    // A read error or end of stream stops the transport's event loop and ends the initialization.
    if (r == LORB_ERROR || r == LORB_EOF) {
      if (r == LORB_ERROR) {
        CH_TRACE(ch, "Error reading from the %s channel: %s\n", ch->ch_name, GetErrorMsg(err));
      } else {
        CH_TRACE(ch, "End of file on the %s channel\n", ch->ch_name);
      }
      ch->ch_transportInterface->trnsprt_abort_events_wait(ch->ch_transportChannel);
      end_initialization(ch, nullptr);
      return;
    }
    // r is the length of the last piece only. For example, a partial "versi" (5 bytes) followed by
    // r = 5 for "on=24" gives msg_length 10 and the line "version=24".
    msg->msg_length += r;
    std::string line(msg->msg_data, static_cast<size_t>(msg->msg_length));
    reset_active_msg(msg);
    // The end of a truncated line arrives here and is dropped. Clearing the flag lets the next
    // line be handled normally.
    if (ch->ch_discardingOverflowMessage != 0) {
      CH_TRACE(ch, "Discarded a %s channel truncated initialization message: %s\n", ch->ch_name,
               line.c_str());
      ch->ch_discardingOverflowMessage = 0;
      continue;
    }
    if (line.empty())
      continue;  // blank lines carry nothing
    handle_line(ch, line);
  }
}

}  // namespace channel_detail

// ---------------------------------------------------------------------------------------------

bool channel_flatten_itc_block(vartable* itc,
                               const std::vector<std::pair<std::string, std::string>>& extra,
                               std::string& block) {
  // The block is emptied first, so every failure leaves it empty. The variables are enumerated
  // from a private copy, so the caller's table, which other channels may share, is never changed.
  block.clear();
  VarTablePtr copy(var_init());
  if (!copy)
    return false;
  if (itc != nullptr) {
    // The callback returns non-zero when var_set_ex fails, to stop the enumeration.
    auto copyOne = [](void* ctx, const char* name, const char* value, uint32_t, vartable*) -> int {
      return var_set_ex(static_cast<vartable*>(ctx), name, value, 0) == 1 ? 0 : 1;
    };
    if (var_enum_ex(itc, copyOne, copy.get()) < 0)
      return false;
  }
  for (const auto& [name, value] : extra) {
    // Empty extra values are skipped and add no key. For example, a host without a MAC address
    // sends no MAC key, and any value the table already held stays.
    if (!value.empty() && var_set(copy.get(), name.c_str(), value.c_str()) != 1)
      return false;
  }
  // The enumeration callback cannot throw through the table code, so conversion failures and
  // allocation exceptions are recorded in ok and end the enumeration with a non-zero return.
  struct Out {
    std::string* block;
    bool ok;
  } out{&block, true};
  auto append = [](void* ctx, const char* name, const char* value, uint32_t, vartable*) -> int {
    auto* o = static_cast<Out*>(ctx);
    std::string converted;
    try {
      if (convertNewlineBytes(value, converted) < 0) {
        o->ok = false;
        return 1;
      }
      o->block->append(name);
      o->block->push_back('=');
      o->block->append(converted);
      // Two characters, a backslash and 'n', not a line break. Variables a=1 and b=x flatten to
      // a=1\nb=x\n written out literally.
      o->block->append("\\n");
    } catch (...) {
      o->ok = false;
      return 1;
    }
    return 0;
  };
  if (var_enum_ex(copy.get(), append, &out) < 0 || !out.ok) {
    block.clear();
    return false;
  }
  return true;
}

std::vector<std::string> channel_itc_messages(std::string_view block) {
  std::vector<std::string> messages;
  // A 2500-byte block gives two messages, carrying 1988 and 512 bytes. An empty block gives none.
  for (size_t pos = 0; pos < block.size(); pos += CHANNEL_ITC_PIECE_MAX) {
    std::string m = "itc_param ";
    m.append(block.substr(pos, CHANNEL_ITC_PIECE_MAX));
    m.push_back('\n');
    messages.push_back(std::move(m));
  }
  return messages;
}

int channel_apply_itc_reply(vartable* itc, std::string_view payload,
                            std::vector<std::string>* refused) {
  int added = 0;
  // A pair with no '=' or with an empty name is refused under the text before '=': the whole pair,
  // or an empty name when the pair starts with '='.
  auto applyPair = [&](std::string_view pair) {
    if (pair.empty())
      return;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      if (refused != nullptr)
        refused->emplace_back(pair.substr(0, eq));
      return;
    }
    const std::string name(pair.substr(0, eq));
    const std::string value(pair.substr(eq + 1));
    // Without a table, pairs are parsed but neither added nor refused.
    if (itc == nullptr)
      return;
    // An existing name is refused even when the server sends the same value.
    if (var_get(itc, name.c_str()) != nullptr) {
      // Never replace or remove a value the configuration (or this client) put there.
      if (refused != nullptr)
        refused->push_back(name);
      return;
    }
    // An empty value is neither added nor counted as refused.
    if (value.empty())
      return;  // nothing to add
    if (var_set(itc, name.c_str(), value.c_str()) == 1) {
      ++added;
    } else if (refused != nullptr) {
      refused->push_back(name);
    }
  };
  size_t start = 0;
  // Stops one short of the end so payload[i + 1] stays in range. The ++i skips the 'n' of a
  // separator. Only the single character before the backslash is checked, so "a=x\\nb=1" keeps
  // "\\nb=1" in a's value.
  for (size_t i = 0; i + 1 < payload.size(); ++i) {
    if (payload[i] == '\\' && payload[i + 1] == 'n' && (i == 0 || payload[i - 1] != '\\')) {
      applyPair(payload.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  // Text after the last separator is applied as a final pair.
  if (start < payload.size())
    applyPair(payload.substr(start));
  return added;
}

int channel_check_pc_error(CHANNEL chnl, const char* line) {
  if (chnl == nullptr || line == nullptr)
    return 0;
  // The prefix is checked without the lock; the lock is taken only to report.
  if (std::strncmp(line, "vuz_pc: ", 8) != 0)
    return 0;
  ChannelLock lock(chnl);
  report_pc_error(chnl, line);
  return 1;
}

int channel_connect(CHANNEL chnl, const char* relayName, int relayPort, int protocol, int timeOut,
                    vartable* itcParameters) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  // When the lock is not owned, the call returns 0 without touching the channel.
  if (!lock.owned())
    return 0;
  channel* ch = chnl;
  CH_TRACE(ch, "Connecting to the %s channel in state '%s'\n", ch->ch_name,
           channel_state_text(ch->ch_state));
  if (ch->ch_state != CH_IDLE) {
    CH_TRACE(ch,
             "Attempting to connect the %s channel but it is currently in state '%s' instead of "
             "CH_IDLE\n",
             ch->ch_name, channel_state_text(ch->ch_state));
    CH_ERROR(ch, 41020, "type='%s' server='%s'", ch->ch_name, server_of(ch));
    return 0;
  }
  if (ch->ch_closing.load())
    return 0;
  ch->ch_protocol = protocol;
  ch->ch_serverPort = relayPort;
  // The deadline is in microseconds: timeOut 5000 gives now + 5,000,000 µs; timeOut <= 0 gives -1,
  // no limit.
  ch->ch_expiryTime = timeOut > 0 ? now_us() + static_cast<int64_t>(timeOut) * 1000 : -1;
  ch->ch_itcParameters = itcParameters;

  int traceLevel = 0;
  if (itcParameters != nullptr) {
    traceLevel = trace_level_of(var_get(itcParameters, PROP_KEY_LOGGING));
    const char* v = var_get(itcParameters, PROP_KEY_SSLTRACE);
    if (v != nullptr && strcasecmp(v, "on") == 0)
      ch->ch_sslInfo.sslTrace = 1;
    v = var_get(itcParameters, PROP_KEY_CERTIFICATEVALIDATE);
    // The server's identity is checked unless the settings say "no".
    ch->ch_cbInfo.isVerifyServerIdentity = (v != nullptr && strcasecmp(v, "no") == 0) ? 0 : 1;
    v = var_get(itcParameters, PROP_KEY_LOCKTRACE);
    if (v != nullptr && strcasecmp(v, "on") == 0)
      ch->ch_lockTrace = 1;
    if (protocol == CHNL_PROTOCOL_UDP && std::strcmp(ch->ch_name, "data") == 0) {
      v = var_get(itcParameters, PROP_KEY_UDP_CEILING);
      // An absent or non-numeric rate gives 0, which the UDP transport parameter treats as not
      // set.
      ch->ch_udpTransportParam.ceilingRate = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
      v = var_get(itcParameters, PROP_KEY_UDP_FLOOR);
      ch->ch_udpTransportParam.floorRate = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
    }
  }

  // A testing override for the protocol code wins. Otherwise the built-in table is chosen by code,
  // and an unknown code leaves none.
  const transport_interface* ti =
      protocol >= 0 && protocol < 4 ? g_tableOverride[protocol].load() : nullptr;
  if (ti == nullptr)
    switch (protocol) {
      case CHNL_PROTOCOL_TCP:
        ti = tcp_transport_get_interface();
        break;
      case CHNL_PROTOCOL_UDP:
        ti = udp_transport_get_interface();
        break;
      case CHNL_PROTOCOL_HTTP:
        ti = http_transport_get_interface();
        break;
      default:
        break;
    }
  if (ti == nullptr) {
    CH_TRACE(ch, "Invalid protocol code %d specified for %s channel connect\n", protocol,
             ch->ch_name);
    CH_ERROR(ch, 41019, "code='%d' server='%s'", protocol, server_of(ch));
    return 0;
  }
  // The server name is written into the space-separated "connect" line, so blanks or line breaks
  // in it are refused.
  if (has_line_breaks(ch->ch_serverName) || std::strchr(ch->ch_serverName, ' ') != nullptr) {
    CH_TRACE(ch, "Refusing to connect the %s channel: the server name holds blanks or breaks\n",
             ch->ch_name);
    return 0;
  }

  TRNSPRT_CHNL tc =
      ti->trnsprt_init(relayName, relayPort, ch->ch_transportParameter, traceLevel,
                       ch->ch_transportTraceRtn, ch->ch_transportTraceCtx, ch->ch_miobp);
  if (tc == nullptr)
    return 0;
  ch->ch_transportInterface = ti;
  ch->ch_transportChannel = tc;
  {
    // ch_closing is checked and the transport published within one critical section of
    // ch_kickMutex. Once this connect sees closing, the transport is never marked published.
    std::lock_guard<std::mutex> kick(ch->ch_kickMutex);
    if (ch->ch_closing.load())
      return 0;
    ch->ch_transportPublished = true;
  }
  // The connect fills ch_clientAddr, which gives the local port traced next.
  if (ti->trnsprt_connect(tc, &ch->ch_clientAddr, timeOut) != 1)
    return 0;
  CH_TRACE(ch, "The %s %s channel transport was successfully connected using local port %d\n",
           ti->trnsprt_type, ch->ch_name, static_cast<int>(local_port(ch->ch_clientAddr)));
  ch->ch_bio = ti->trnsprt_get_bio(tc);
  if (ch->ch_bio == nullptr)
    return 0;

  // The event wait thread starts only after the BIO exists; it runs the transport's event loop for
  // this channel.
  ch->ch_thread = start_thread(event_wait_thread, ch);
  if (ch->ch_thread == THREADS_NONE) {
    CH_TRACE(ch, "Unable to start the %s thread\n", ch->ch_name);
    CH_ERROR(ch, 41010, "%s", "");
    return 0;
  }

  if (itcParameters != nullptr) {
    CH_TRACE(ch, "%s channel retrieving connection information\n", ch->ch_name);
    ConnectionInfoStruct ci{};
    getConnectionInfoPrivateImpl(&ci, ch->ch_miobp);
    const std::string prefix = PROP_CONNECTION_PREFIX;
    std::vector<std::pair<std::string, std::string>> extra = {
        {prefix + ".interface.mac_address", ci.MACaddress},
        {prefix + ".inteface.name", ci.nicInterfaceName},
        {prefix + ".itc_host", ci.hostName},
        {prefix + ".interface.inet_host_name", ci.hostName},
        {prefix + ".interface.itc_ip", ci.hostIP},
        {prefix + ".interface.inet_address", ci.hostIP},
        {prefix + ".port", std::to_string(relayPort)},
        {prefix + ".agent", server_of(ch)},
        {PROP_KEY_OS_ARCH, ci.OSArch},
        {PROP_KEY_OS_NAME, ci.OSName},
        {PROP_KEY_OS_VERSION, ci.OSVersion},
    };
    // The connection keys go into this channel's copy only: channels connecting at the same time
    // share the table.
    if (!channel_flatten_itc_block(itcParameters, extra, ch->ch_itcParamBlock)) {
      CH_TRACE(ch, "Insufficient memory available to build the %s channel ITC parameter block\n",
               ch->ch_name);
      CH_ERROR(ch, 41016, "server='%s'", server_of(ch));
      return 0;
    }
  }

  ch->ch_caRootDepth = -1;
  set_state(ch, CH_INITIALIZING);
  // Clearing the event before callbacks are enabled keeps a post left from an earlier end from
  // ending this wait at once.
  clear_event(ch->ch_initializationEvent);
  CH_TRACE(ch, "Enabling incoming callbacks for the %s channel in state '%s'\n", ch->ch_name,
           channel_state_text(ch->ch_state));
  ch->ch_initCallbackActive = true;
  enable_incoming(ch);
  // Bytes that arrived before incoming events were enabled are handled now instead of waiting for
  // a new event.
  check_incoming_pending_locked(ch);

  // The UDP data channel sends no connect line; it waits for the server's
  // "#data_channel_connected".
  if (!(protocol == CHNL_PROTOCOL_UDP && std::strcmp(ch->ch_name, "data") == 0)) {
    static const char* const kWords[] = {"high", "none", "off"};
    std::string line = "connect ";
    line += server_of(ch);
    line += " itc ";
    // Indexed by encryption mode: strong 0 sends "high", none 1 sends "none", unsigned 2 sends
    // "off".
    line += kWords[ch->ch_encryptionMode];
    line += "\n";
    queue_message(ch, line.c_str(), static_cast<int>(line.size()));
  }

  const int r = wait_for_initialization(ch);
  // Success needs the state CH_CONNECTED, a completed wait and no close in progress. A timed-out
  // or aborted wait fails even if the state changed.
  if (ch->ch_state == CH_CONNECTED && r == THREAD_WAIT_DONE && !ch->ch_closing.load()) {
    if (ch->ch_udpDataChannelNoLogon != 0)
      set_state(ch, CH_LOGGED_ON);
    return 1;
  }
  // On failure incoming events stop but the state is left as the conversation ended it, for
  // example CH_INITIALIZING or CH_SHUTTING_DOWN.
  ch->ch_initCallbackActive = false;
  disable_incoming(
      ch, r == THREAD_WAIT_TIMEDOUT ? "Initialization timed out" : "Initialization failed");
  return 0;
}

int channel_logon(CHANNEL chnl, const char* userName, const char* userPassword, int timeOut) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (!lock.owned())
    return 0;
  channel* ch = chnl;
  if (ch->ch_state != CH_CONNECTED) {
    CH_TRACE(ch, "Attempting to logon to the %s channel but it is currently in state '%s'\n",
             ch->ch_name, channel_state_text(ch->ch_state));
    CH_ERROR(ch, 41022, "type='%s' server='%s'", ch->ch_name, server_of(ch));
    return 0;
  }
  // The user name goes between quotes in the "user" line, so quotes and line breaks are refused.
  if (userName == nullptr || has_line_breaks(userName) || std::strchr(userName, '"') != nullptr) {
    CH_TRACE(ch, "Refusing to log on to the %s channel: the user name holds quotes or breaks\n",
             ch->ch_name);
    return 0;
  }
  std::free(ch->ch_userName);
  ch->ch_userName = strdup(userName);
  // The previous password is wiped before its memory is freed.
  if (ch->ch_userPassword != nullptr) {
    OPENSSL_cleanse(ch->ch_userPassword, std::strlen(ch->ch_userPassword));
    std::free(ch->ch_userPassword);
  }
  // A null password is stored as "", which encrypt_password later refuses, so the log-on then
  // fails with 41009.
  ch->ch_userPassword = strdup(userPassword != nullptr ? userPassword : "");
  if (ch->ch_userName == nullptr || ch->ch_userPassword == nullptr)
    return 0;
  ch->ch_expiryTime = timeOut > 0 ? now_us() + static_cast<int64_t>(timeOut) * 1000 : -1;

  set_state(ch, CH_LOGGING_ON);
  clear_event(ch->ch_initializationEvent);
  ch->ch_initCallbackActive = true;
  enable_incoming(ch);
  check_incoming_pending_locked(ch);
  char line[1200];
  // A user name too long for the 1200-byte line is cut short by snprintf.
  std::snprintf(line, sizeof(line), "user \"%s\" version=%d\n", userName, CHANNEL_PROTOCOL_VERSION);
  queue_message(ch, line, static_cast<int>(std::strlen(line)));

  const int r = wait_for_initialization(ch);
  // Success depends only on the state reaching CH_LOGGED_ON without a close in progress. The wait
  // result matters only for choosing the trace text.
  if (ch->ch_state == CH_LOGGED_ON && !ch->ch_closing.load())
    return 1;
  if (r == THREAD_WAIT_TIMEDOUT)
    CH_TRACE(ch, "The channel logon timed out\n");
  ch->ch_initCallbackActive = false;
  disable_incoming(
      ch, r == THREAD_WAIT_TIMEDOUT ? "The channel logon timed out" : "The channel logon failed");
  return 0;
}

void channel_set_transport_table_for_testing(int protocol, const transport_interface* table) {
  // Codes outside 0 to 3 are ignored.
  if (protocol >= 0 && protocol < 4)
    g_tableOverride[protocol] = table;
}
