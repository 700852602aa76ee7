// The session's load-balancer probe: ask the first candidate which host it is, then point every
// candidate at that host.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/cte_session_internal.hpp"
#include "engine/probe_answer.hpp"
#include "engine/tcp_server_cmd.hpp"

namespace {

constexpr int kMaxExtraPasses = 2;
constexpr unsigned kMsgHostName = 60148;
constexpr unsigned kMsgProbeFailed = 41148;

bool cancelled(cte_session_blk* s) {
  return __atomic_load_n(&s->cs_control.cs_cancelled, __ATOMIC_ACQUIRE) != 0;
}

void publish_probe(cte_session_blk* s, svr_connect_info* probe) {
  session_lock_fallback(s);
  s->cs_probe = probe;
  session_unlock_fallback(s);
}

// Points every candidate at `host`.
void rewrite_candidates(cte_session_blk* s, const char* host) {
  MIOB_TRACE(s->cs_miobp,
             "LBProbe enabled. Connections will be made directly to '%s' for control channel.\n",
             host);
  session_lock_fallback(s);
  for (fallback_entry& fe : s->cs_fallbackList) {
    fe.fe_serverList = host;
    for (relay_entry& re : fe.fe_relays) {
      if (strcmp(re.re_relayName, re.re_target) == 0) {
        snprintf(re.re_relayName, sizeof re.re_relayName, "%s", host);
      }
      snprintf(re.re_target, sizeof re.re_target, "%s", host);
    }
  }
  session_unlock_fallback(s);
  MIOB_TRACE(s->cs_miobp, "LBProbe - Fallback servers have been updated to %s.\n", host);
}

// A host name answered by the probe: applied when it fits. Always a success.
void apply_answer(cte_session_blk* s, const char* host) {
  if (host[0] == '\0')
    return;
  if (strlen(host) >= CTE_HOST_NAME_SIZE) {
    char text[512];
    snprintf(text, sizeof text, "The channel target host name [%.256s] cannot be longer than %d\n",
             host, CTE_HOST_NAME_SIZE);
    MIOB_ERROR(s->cs_miobp, kMsgHostName, "msg='%s'", text);
    return;
  }
  rewrite_candidates(s, host);
}

// Why a probe gave no host name, by its result.
const char* probe_failure_text(int result) {
  if (result == PROBE_RC_READ_FAILED)
    return "the connection ended or the TLS handshake failed before an answer came";
  return "no usable answer came (no connection, no reply in time, or no host name in the reply)";
}

// Reports that no alternative answered the probe, naming every alternative tried.
void report_probe_failure(cte_session_blk* s, const std::vector<relay_entry>& relays, int result) {
  std::string tried;
  for (const relay_entry& re : relays) {
    if (!tried.empty())
      tried += ", ";
    if (strcmp(re.re_relayName, re.re_target) != 0)
      tried += std::string(re.re_target) + " via ";
    tried += std::string(re.re_relayName) + ":" + std::to_string(re.re_port);
  }
  MIOB_ERROR(s->cs_miobp, kMsgProbeFailed, "server='%s' err='%s'", tried.c_str(),
             probe_failure_text(result));
}

// Whether another pass over the alternatives may succeed where this one failed. Besides the
// session's own retry rule, a probe connection that failed, ended or went unanswered may well
// be answered by the next connection (a balancer that picked a node being restarted).
bool pass_worth_repeating(int result) {
  return shouldRetry(result) || result == PROBE_RC_READ_FAILED || result == PROBE_RC_FAILED;
}

int verify_identity(cte_session_blk* s) {
  const char* v = var_get(s->cs_config.cs_configTable, "certificatevalidate");
  return (v != nullptr && strcasecmp(v, "no") == 0) ? 0 : 1;
}

}  // namespace

int send_probe(CTE_SESSION s) {
  if (s == nullptr)
    return PROBE_RC_FAILED;
  // The alternatives are copied so that a concurrent cancel never sees the list change under it.
  std::vector<relay_entry> relays;
  session_lock_fallback(s);
  if (!s->cs_fallbackList.empty())
    relays = s->cs_fallbackList.front().fe_relays;
  session_unlock_fallback(s);
  if (relays.empty())
    return PROBE_RC_FAILED;

  svr_connect_info* probe =
      server_cmd_init(s->cs_config.cs_sslContext, s->cs_miobp, verify_identity(s));
  if (probe == nullptr) {
    MIOB_TRACE(s->cs_miobp, "LBProbe failed to allocate server command object\n");
    return PROBE_RC_FAILED;
  }
  publish_probe(s, probe);
  if (cancelled(s))
    server_cmd_abort(probe);

  int result = PROBE_RC_FAILED;
  bool done = false;
  for (int pass = 0; !done && !cancelled(s); ++pass) {
    for (const relay_entry& re : relays) {
      MIOB_TRACE(s->cs_miobp, "LBProbe attempting to connect to '%s:%d'\n", re.re_relayName,
                 re.re_port);
      result = server_cmd_send_probe(probe, re.re_target, re.re_port, re.re_relayName);
      if (result == PROBE_RC_OK) {
        char host[PROBE_ANSWER_MAX + 1];
        server_cmd_get_hostname(probe, host, sizeof host);
        apply_answer(s, host);
        done = true;
        break;
      }
      if (cancelled(s))
        break;
    }
    if (done || cancelled(s))
      break;
    const int passesLeft = pass_worth_repeating(result) ? kMaxExtraPasses - pass : 0;
    MIOB_TRACE(s->cs_miobp, "LBProbe failed to connect to '%s', retrying %d more time(s)\n",
               relays.front().re_target, passesLeft);
    if (passesLeft <= 0)
      break;
  }
  publish_probe(s, nullptr);
  server_cmd_term(probe);
  if (!done && !cancelled(s))
    report_probe_failure(s, relays, result);
  return done ? PROBE_RC_OK : result;
}

void session_abort_probe(cte_session_blk* s) {
  session_lock_fallback(s);
  if (s->cs_probe != nullptr)
    server_cmd_abort(s->cs_probe);
  session_unlock_fallback(s);
}
