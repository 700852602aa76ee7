// The engine session's candidate list: URL list and agent list parsing, protocol pruning.
#include "engine/cte_candidates.hpp"

#include <cstring>
#include <new>

namespace {

// Replaces the password of a "user:password@" alternative in echoed URL lines.
constexpr std::string_view kMask = "********";
constexpr size_t kShownLineMax = 1024;  // longest URL line echoed in message 9023

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lowerAscii(c);
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Digits only, 1..65535 (leading zeros allowed).
bool parsePort(std::string_view text, int& port) {
  if (text.empty())
    return false;
  // The last digit is always kept, so "0" stays and is rejected as 0, while "00080" becomes 80.
  // More than five digits are rejected before accumulating, so value never passes 99999.
  while (text.size() > 1 && text.front() == '0')
    text.remove_prefix(1);  // leading zeros are harmless
  if (text.size() > 5)
    return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535)
    return false;
  port = value;
  return true;
}

void copyName(char (&field)[CTE_HOST_NAME_SIZE], const std::string& name) {
  // Names were checked to hold at most CTE_HOST_NAME_MAX characters.
  const size_t n = name.size() < CTE_HOST_NAME_MAX ? name.size() : CTE_HOST_NAME_MAX;
  std::memcpy(field, name.data(), n);
  field[n] = '\0';
}

// A relay that is not connected yet: no session, fallback, channel or connector thread.
relay_entry makeRelay(const std::string& target, const std::string& relayName, int port) {
  relay_entry r{};
  r.re_session = nullptr;
  r.re_fallback = nullptr;
  r.re_channel = nullptr;
  r.re_status = RLY_CNCT_NONE;
  r.re_connectorThread = THREADS_NONE;
  copyName(r.re_target, target);
  copyName(r.re_relayName, relayName);
  r.re_port = port;
  return r;
}

fallback_entry makeEntry(int index, int protocol) {
  fallback_entry e;
  // fe_relayIndex -1 means no relay chosen yet; fe_relayCount is set again once relays are added.
  e.fe_index = index;
  e.fe_protocol = protocol;
  e.fe_relayCount = 0;
  e.fe_relayIndex = -1;
  return e;
}

void renumber(std::vector<fallback_entry>& list) {
  // After erasures the indices run 0..n-1 again and each count matches its relays.
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].fe_index = static_cast<int>(i);
    list[i].fe_relayCount = static_cast<int>(list[i].fe_relays.size());
  }
}

void reportError(const MIOB* miob, unsigned int id, const char* fmt, const char* value) {
  if (miob == nullptr || miob->errorRtn == nullptr)
    return;
  // Without a format, a single blank is passed as the format text.
  if (fmt == nullptr)
    miob->errorRtn(miob->errorCtx, id, SEV_ERROR, nullptr, nullptr, " ");
  else
    miob->errorRtn(miob->errorCtx, id, SEV_ERROR, nullptr, nullptr, fmt, value);
}

}  // namespace

bool cte_valid_host_name(std::string_view name) {
  if (name.empty() || name.size() > CTE_HOST_NAME_MAX)
    return false;
  for (char c : name) {
    // Rejects control characters, space and the characters URL syntax uses as separators, so
    // "srv:80" and "a@b" are not host names.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ' || c == '|' || c == '@' || c == ':' || c == '/' ||
        c == '\\' || c == '"')
      return false;
  }
  return true;
}

bool cte_parse_url(std::string_view url, cte_url& out) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return false;
  const std::string_view scheme = url.substr(0, sep);
  // The scheme is compared case-insensitively. The mxtcp and mxwan schemes default to
  // CTE_DEFAULT_PORT and http to CTE_DEFAULT_HTTP_PORT; an explicit port replaces the default.
  if (equalsNoCase(scheme, "mxtcp")) {
    out.protocol = CHNL_PROTOCOL_TCP;
    out.port = CTE_DEFAULT_PORT;
  } else if (equalsNoCase(scheme, "mxwan")) {
    out.protocol = CHNL_PROTOCOL_UDP;
    out.port = CTE_DEFAULT_PORT;
  } else if (equalsNoCase(scheme, "http")) {
    out.protocol = CHNL_PROTOCOL_HTTP;
    out.port = CTE_DEFAULT_HTTP_PORT;
  } else {
    return false;
  }
  std::string_view rest = url.substr(sep + 3);
  // The port follows the last colon; host names hold no colon.
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    if (!parsePort(rest.substr(colon + 1), out.port))
      return false;
    rest = rest.substr(0, colon);
  }
  const size_t at = rest.find('@');
  std::string_view server = rest;
  std::string_view relay;
  out.relayed = at != std::string_view::npos;
  if (out.relayed) {
    server = rest.substr(0, at);
    relay = rest.substr(at + 1);
    if (!cte_valid_host_name(relay))
      return false;
  }
  if (!cte_valid_host_name(server))
    return false;
  out.server = lowered(server);
  out.relay = out.relayed ? lowered(relay) : out.server;
  return true;
}

std::string cte_mask_url_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find('|', pos);
    if (end == std::string_view::npos)
      end = line.size();
    std::string_view alt = line.substr(pos, end - pos);
    const size_t sep = alt.find("://");
    const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const size_t at = alt.rfind('@');
    size_t colon = std::string_view::npos;
    if (at != std::string_view::npos && at > start)
      colon = alt.substr(start, at - start).find(':');
    if (colon != std::string_view::npos) {
      // "user:password@": keep the user, hide the password.
      out.append(alt.substr(0, start + colon + 1));
      out.append(kMask);
      out.append(alt.substr(at));
    } else {
      out.append(alt);
    }
    // The separator is restored except after the last alternative. A trailing '|' survives because
    // the loop ends once pos reaches the size.
    if (end < line.size())
      out.push_back('|');
    pos = end + 1;
  }
  return out;
}

int process_url_list(std::string_view urlList, std::vector<fallback_entry>& out, const MIOB* miob) {
  out.clear();
  try {
    std::string text;
    text.reserve(urlList.size());
    // Carriage returns are dropped so CRLF input splits into the same lines as LF input.
    for (char c : urlList) {
      if (c != '\r')
        text.push_back(c);
    }
    size_t pos = 0;
    // The test is <= so a last line without a newline is still read; a trailing newline yields an
    // empty final line, which is skipped.
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos)
        end = text.size();
      const std::string_view line = std::string_view(text).substr(pos, end - pos);
      pos = end + 1;
      if (line.empty())
        continue;
      // Each non-empty line becomes one fallback entry, and its '|' alternatives become that
      // entry's relays.
      fallback_entry entry = makeEntry(static_cast<int>(out.size()), CHNL_PROTOCOL_TCP);
      size_t apos = 0;
      while (apos <= line.size()) {
        size_t aend = line.find('|', apos);
        if (aend == std::string_view::npos)
          aend = line.size();
        const std::string_view alt = trimBlanks(line.substr(apos, aend - apos));
        apos = aend + 1;
        if (alt.empty())
          continue;
        cte_url url;
        // One bad alternative discards the whole list. The message shows the whole masked line,
        // cut to kShownLineMax characters plus "...".
        if (!cte_parse_url(alt, url)) {
          std::string masked = cte_mask_url_line(line);
          if (masked.size() > kShownLineMax) {
            masked.resize(kShownLineMax);  // a message carries a bounded text
            masked.append("...");
          }
          reportError(miob, 9023, "currentUrl='%s'", masked.c_str());
          out.clear();
          return CTE_CAND_BAD_URL;
        }
        if (!entry.fe_serverList.empty())
          entry.fe_serverList.push_back(' ');
        entry.fe_serverList.append(url.server);
        // The entry takes the protocol of the line's last alternative; fe_serverList collects the
        // server names separated by spaces.
        entry.fe_protocol = url.protocol;
        entry.fe_relays.push_back(makeRelay(url.server, url.relay, url.port));
      }
      if (entry.fe_relays.empty())
        continue;  // a line of separators only names nothing to connect to
      entry.fe_relayCount = static_cast<int>(entry.fe_relays.size());
      out.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    reportError(miob, 41103, nullptr, nullptr);
    return CTE_CAND_NO_MEMORY;
  }
  // EMPTY when no line named a server, for example blank input or lines of separators only.
  return out.empty() ? CTE_CAND_EMPTY : CTE_CAND_OK;
}

int process_agent_list(const char* transport, const char* agentList,
                       std::vector<fallback_entry>& out, const MIOB* miob) {
  out.clear();
  if (transport == nullptr || agentList == nullptr) {
    reportError(miob, 41101, nullptr, nullptr);
    return CTE_CAND_MISSING;
  }
  const std::string word = lowered(transport);
  int first = 0;
  int second = 0;
  // The transport word is case-insensitive, and "mxwan" is taken as UDP.
  if (word == "udp_then_tcp") {
    first = CHNL_PROTOCOL_UDP;
    second = CHNL_PROTOCOL_TCP;
  } else if (word == "tcp") {
    first = CHNL_PROTOCOL_TCP;
  } else if (word == "udp" || word == "mxwan") {
    first = CHNL_PROTOCOL_UDP;
  } else if (word == "http") {
    first = CHNL_PROTOCOL_HTTP;
  } else {
    reportError(miob, 9021, "transportProtocol='%s'", transport);
    return CTE_CAND_BAD_TRANSPORT;
  }
  // The agent list must be one valid host name, so it carries no alternatives or port, and
  // CTE_DEFAULT_PORT is used.
  if (!cte_valid_host_name(agentList)) {
    reportError(miob, 9022, "agentList='%s'", agentList);
    return CTE_CAND_BAD_AGENT;
  }
  try {
    const std::string server(agentList);
    // second stays 0 except for udp_then_tcp, and a 0 is skipped, so udp_then_tcp yields a UDP
    // entry then a TCP entry and every other word yields one entry.
    for (int protocol : {first, second}) {
      if (protocol == 0)
        continue;
      fallback_entry entry = makeEntry(static_cast<int>(out.size()), protocol);
      entry.fe_serverList = server;
      entry.fe_relays.push_back(makeRelay(server, server, CTE_DEFAULT_PORT));
      entry.fe_relayCount = 1;
      out.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    reportError(miob, 6163, nullptr, nullptr);
    return CTE_CAND_NO_MEMORY;
  }
  return CTE_CAND_OK;
}

void prune_fallback_list(std::vector<fallback_entry>& list, bool allowUdp, bool allowHttp,
                         const MIOB* miob) {
  struct Pass {
    bool allowed;
    int protocol;
    const char* purge;
    const char* convert;
  };
  const Pass passes[] = {
      {allowUdp, CHNL_PROTOCOL_UDP, "Purging UDP fallback entry for %s\n",
       "Converting UDP fallback entry for %s to TCP\n"},
      {allowHttp, CHNL_PROTOCOL_HTTP, "Purging HTTP fallback entry for %s\n",
       "Converting HTTP fallback entry for %s to TCP\n"},
  };
  // The UDP pass runs before the HTTP pass.
  for (const Pass& pass : passes) {
    if (pass.allowed)
      continue;
    for (size_t i = 0; i < list.size();) {
      fallback_entry& entry = list[i];
      if (entry.fe_protocol != pass.protocol) {
        ++i;
        continue;
      }
      // Entries of a disallowed protocol are erased while another entry remains; the last one left
      // is converted to TCP instead. Example: [UDP, UDP] with UDP disallowed erases the first and
      // converts the second. i is not advanced after an erase because the next entry has moved
      // into slot i.
      if (list.size() > 1) {
        MIOB_TRACE(miob, pass.purge, entry.fe_serverList.c_str());
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      MIOB_TRACE(miob, pass.convert, entry.fe_serverList.c_str());
      entry.fe_protocol = CHNL_PROTOCOL_TCP;
      // Relays of a converted HTTP entry are reset to CTE_DEFAULT_PORT, replacing the HTTP default
      // or an explicit port; a converted UDP entry keeps its ports.
      if (pass.protocol == CHNL_PROTOCOL_HTTP) {
        for (relay_entry& relay : entry.fe_relays)
          relay.re_port = CTE_DEFAULT_PORT;
      }
      ++i;
    }
  }
  // Erasures leave gaps in fe_index, so the indices and counts are set again here.
  renumber(list);
}

const char* cte_protocol_name(int protocol) {
  switch (protocol) {
    case CHNL_PROTOCOL_TCP:
      return "TCP";
    case CHNL_PROTOCOL_UDP:
      return "UDP";
    case CHNL_PROTOCOL_HTTP:
      return "HTTP";
    default:
      return "unknown";
  }
}
