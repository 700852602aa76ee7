/*
 * Serves the cloud-service side of the test peer. handle sends each request one of two ways. A
 * POST to the statistics path goes to recordStats, which appends one redacted JSON line to the log
 * and can check the body's member order. An ".../apiKey/<key>/validate" path goes to validate,
 * which replays the KeyScript that parseScript built for that key. load must run first: it fills
 * keys_ and unknown_ from the keys file and opens the log descriptor. lock_ guards the per-script
 * served counters, selfUrl and log writes, so all concurrent requests for one key share one script
 * sequence.
 */
#include "cloud_service.hpp"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace ferrybox::testpeer {

namespace {

// Both handle and redactTarget take the key as the text right after this marker.
constexpr std::string_view kKeyMarker = "/apiKey/";
constexpr std::string_view kValidateSuffix = "/validate";

// An empty indentation makes jsoncpp write the whole value on one line, which keeps each
// statistics record to a single log line.
std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

HttpResponse jsonAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse refusal(int status, std::string_view code, std::string_view text) {
  Json::Value v(Json::objectValue);
  v["resultCode"] = std::string(code);
  v["result"] = std::string(text);
  return jsonAnswer(status, compact(v));
}

// Each search resumes after the inserted text, so a replacement that itself contains `what` is not
// expanded again. For example, with what "${self}" and with "x${self}", there is one substitution
// per original occurrence and the loop ends.
std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes with hex digits in either case and copies every other byte as is, including
// '+'. It returns false when a '%' has fewer than two characters after it or a non-hex digit: "%4"
// and "%G1" fail, while "%41" gives "A". A decoded '/' is kept, so "a%2Fb" becomes "a/b", which
// matches no loaded key because load rejects '/' in keys.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size())
      return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0)
      return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Fills a KeyScript from one keys-file entry and returns "" on success or the first problem found;
// s may be partly filled on failure. Members left out keep the values already in s, except status
// and body, which are always rewritten.
std::string parseScript(const Json::Value& v, KeyScript& s) {
  if (!v.isObject())
    return "must be an object";
  static const std::set<std::string> known = {"validAgentsList",
                                              "transferStatsUrl",
                                              "excludeIdentityData",
                                              "resultCode",
                                              "result",
                                              "status",
                                              "body",
                                              "fail500",
                                              "fail408",
                                              "fault",
                                              "chunked"};
  // Unknown members are rejected, so a misspelled member fails load.
  for (const auto& name : v.getMemberNames())
    if (known.count(name) == 0)
      return "unknown member \"" + name + "\"";
  auto count = [&](const char* name, int& out) -> std::string {
    if (!v.isMember(name))
      return {};
    // The cap keeps the value within int after the cast below.
    if (!v[name].isUInt() || v[name].asUInt() > 1000000)
      return std::string(name) + " must be a small non-negative integer";
    out = static_cast<int>(v[name].asUInt());
    return {};
  };
  if (auto e = count("fail500", s.fail500); !e.empty())
    return e;
  if (auto e = count("fail408", s.fail408); !e.empty())
    return e;
  if (v.isMember("chunked")) {
    // Zero is refused because chunkSize 0 means plain framing.
    if (!v["chunked"].isUInt() || v["chunked"].asUInt() < 1 || v["chunked"].asUInt() > 1000000)
      return "chunked must be a chunk size of at least 1";
    s.chunkSize = v["chunked"].asUInt();
  }
  if (v.isMember("fault")) {
    // A fault that is not a string becomes "" and so reaches the error branch.
    const std::string f = v["fault"].isString() ? v["fault"].asString() : "";
    if (f == "hang")
      s.fault = Delivery::Hang;
    else if (f == "cut")
      s.fault = Delivery::CutBody;
    else if (f == "close")
      s.fault = Delivery::CloseEarly;
    else
      return "fault must be \"hang\", \"cut\" or \"close\"";
  }
  // An answer is either a refusal (resultCode/result, default 401) or a validation (the three
  // agent members, default 200). An entry with neither, such as {"fail500":2}, is treated as a
  // validation with body "{}".
  const bool refused = v.isMember("resultCode") || v.isMember("result");
  const bool valid = v.isMember("validAgentsList") || v.isMember("transferStatsUrl") ||
                     v.isMember("excludeIdentityData");
  if (refused && valid)
    return "mixes refusal and validation members";
  if (v.isMember("body") && (refused || valid))
    return "\"body\" excludes the other answer members";
  // The default is set before "status" is read, so an explicit status overrides it:
  // {"result":"x","status":403} answers 403.
  s.status = refused ? 401 : 200;
  if (v.isMember("status")) {
    if (!v["status"].isUInt() || v["status"].asUInt() < 100 || v["status"].asUInt() > 599)
      return "status must be an HTTP status";
    s.status = static_cast<int>(v["status"].asUInt());
  }
  if (v.isMember("body")) {
    if (!v["body"].isString())
      return "body must be a string";
    // A raw body is stored verbatim, so it may be any text, not only JSON.
    s.body = v["body"].asString();
  } else if (refused) {
    // Only the listed members are copied, with their JSON values as given.
    Json::Value a(Json::objectValue);
    for (const char* m : {"resultCode", "result"})
      if (v.isMember(m))
        a[m] = v[m];
    s.body = compact(a);
  } else {
    Json::Value a(Json::objectValue);
    for (const char* m : {"validAgentsList", "transferStatsUrl", "excludeIdentityData"})
      if (v.isMember(m))
        a[m] = v[m];
    s.body = compact(a);
  }
  return {};
}

// Reads the JSON string starting at text[at] == '"'; sets `end` past its closing quote.
// Returns false when it does not end.
bool skipString(std::string_view text, std::size_t at, std::size_t& end) {
  // A backslash skips the character after it, so an escaped quote does not end the string.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      end = i + 1;
      return true;
    }
  }
  return false;
}

// The top-level member names of a JSON object text already known to be valid, in text order.
std::vector<std::string> topLevelNames(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = text.find('{');
  if (i == std::string_view::npos)
    return names;
  ++i;
  // jsoncpp keeps object members in a map, which loses their order and merges duplicates, so the
  // names are read again from the text. Strings are skipped whole, so brackets and commas inside
  // them do not count. depth counts brackets opened below the top object, and a string at depth 0
  // is a name only right after '{' or a top-level comma. For {"a":{"b":1},"c":"x,y"} the names are
  // a and c.
  bool expectName = true;
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = 0;
      if (!skipString(text, i, end))
        break;
      if (depth == 0 && expectName) {
        Json::Value decoded;
        Json::CharReaderBuilder rb;
        std::string errs;
        std::istringstream in(std::string(text.substr(i, end - i)));
        // The quoted text is parsed on its own so that an escaped name compares in its decoded
        // form; if that parse fails, the raw text between the quotes is used.
        names.push_back(Json::parseFromStream(rb, in, &decoded, &errs) && decoded.isString()
                            ? decoded.asString()
                            : std::string(text.substr(i + 1, end - i - 2)));
        expectName = false;
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The closing brace of the object itself ends the scan.
      if (depth == 0)
        break;
      --depth;
    } else if (c == ',' && depth == 0) {
      expectName = true;
    }
    ++i;
  }
  return names;
}

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

}  // namespace

std::string checkStatsMembers(std::string_view body, const std::vector<std::string>& members) {
  // The checks run from framing to content: one trailing line feed, no other CR or LF, a strict
  // parse, unique names, then order.
  if (body.empty() || body.back() != '\n')
    return "the body does not end in a line feed";
  if (body.substr(0, body.size() - 1).find_first_of("\r\n") != std::string_view::npos)
    return "the body holds more than one line";
  Json::CharReaderBuilder rb;
  rb["allowComments"] = false;
  rb["allowTrailingCommas"] = false;
  // failIfExtra rejects text after the object, such as a second object on the same line.
  rb["failIfExtra"] = true;
  Json::Value root;
  std::string errs;
  std::istringstream in{std::string(body)};
  if (!Json::parseFromStream(rb, in, &root, &errs) || !root.isObject())
    return "the body is not a JSON object";
  const std::vector<std::string> names = topLevelNames(body);
  std::set<std::string> seen;
  for (const auto& name : names)
    if (!seen.insert(name).second)
      return "duplicate member " + quoted(name);
  // The loop walks to the longer list so that the first difference is reported. Members {a,b}
  // against names {a,c} give member 2 is "c", expected "b"; names {a} alone give missing member
  // "b".
  for (std::size_t i = 0; i < std::max(names.size(), members.size()); ++i) {
    if (i >= names.size())
      return "missing member " + quoted(members[i]);
    if (i >= members.size())
      return "unexpected member " + quoted(names[i]);
    if (names[i] != members[i])
      return "member " + std::to_string(i + 1) + " is " + quoted(names[i]) + ", expected " +
             quoted(members[i]);
  }
  return {};
}

std::string redactKey(std::string_view key) {
  // Shows min(4, size/2) characters: a 10-character key shows 4, a 3-character key shows 1, and an
  // empty key gives only the ellipsis.
  std::size_t shown = std::min<std::size_t>(4, key.size() / 2);
  return std::string(key.substr(0, shown)) + "\u2026";
}

std::string redactTarget(std::string_view target) {
  std::size_t at = target.find(kKeyMarker);
  if (at == std::string_view::npos)
    return std::string(target);
  std::size_t start = at + kKeyMarker.size();
  // The key ends at the next '/' or '?', and the rest, such as "/validate?x=1", is kept unchanged.
  std::size_t end = target.find_first_of("/?", start);
  if (end == std::string_view::npos)
    end = target.size();
  return std::string(target.substr(0, start)) + redactKey(target.substr(start, end - start)) +
         std::string(target.substr(end));
}

CloudService::~CloudService() {
  if (statsFd_ >= 0)
    ::close(statsFd_);
}

std::string CloudService::load(const CloudOptions& options) {
  options_ = options;
  std::ifstream in(options.keysFile, std::ios::binary);
  if (!in)
    return "cannot read keys file " + options.keysFile;
  Json::CharReaderBuilder rb;
  // With rejectDupKeys, a key listed twice fails the load instead of one entry replacing the
  // other.
  rb["rejectDupKeys"] = true;
  rb["failIfExtra"] = true;
  Json::Value root;
  std::string errs;
  if (!Json::parseFromStream(rb, in, &root, &errs))
    return "keys file " + options.keysFile + " is not valid JSON: " + errs;
  if (!root.isObject())
    return "keys file must hold a JSON object";
  for (const auto& name : root.getMemberNames())
    if (name != "keys" && name != "unknownKey")
      return "keys file: unknown member \"" + name + "\"";
  if (root.isMember("keys")) {
    if (!root["keys"].isObject())
      return "keys file: \"keys\" must be an object";
    for (const auto& key : root["keys"].getMemberNames()) {
      // handle and redactTarget end the key segment at '/' or '?', so a key holding either could
      // not be matched or fully redacted.
      if (key.empty() || key.find_first_of("/?") != std::string::npos)
        return "keys file: a key must be non-empty and hold no '/' or '?'";
      KeyScript s;
      if (auto e = parseScript(root["keys"][key], s); !e.empty())
        return "keys file: key " + redactKey(key) + ": " + e;
      keys_.emplace(key, s);
    }
  }
  // The default unknown-key answer is a 401 refusal. parseScript always rewrites status and body,
  // so any "unknownKey" entry replaces it completely: {"fail500":1} leaves a regular answer of 200
  // "{}".
  unknown_.status = 401;
  unknown_.body = compact([] {
    Json::Value v(Json::objectValue);
    v["resultCode"] = "api.key.not.found";
    v["result"] = "Unknown API key";
    return v;
  }());
  if (root.isMember("unknownKey"))
    if (auto e = parseScript(root["unknownKey"], unknown_); !e.empty())
      return "keys file: unknownKey: " + e;
  if (!options.statsLog.empty()) {
    // O_APPEND places every write at the end of the file; mode 0600 applies only when the log is
    // created.
    statsFd_ = ::open(options.statsLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (statsFd_ < 0)
      return "cannot open statistics log " + options.statsLog + ": " + std::strerror(errno);
  }
  return {};
}

void CloudService::setSelfUrl(std::string url) {
  // Locked because validate reads selfUrl under the same lock while answering.
  std::lock_guard<std::mutex> g(lock_);
  options_.selfUrl = std::move(url);
}

HttpResponse CloudService::handle(const HttpRequest& request) {
  const std::string& path = request.path;
  // The statistics path must match exactly and is checked before the key route; any method but
  // POST there gets 405.
  if (path == options_.statsPath) {
    if (request.method != "POST")
      return refusal(405, "method.not.allowed", "Use POST");
    return recordStats(request);
  }
  std::size_t at = path.find(kKeyMarker);
  // A key route is any path that contains "/apiKey/" and ends in "/validate", with a non-empty
  // segment between them that holds no '/'. "/v1/apiKey/abc/validate" gives key "abc".
  // "/apiKey/validate" (end before start) and "/apiKey/a/b/validate" fall through to 404.
  if (at != std::string::npos && path.size() > kValidateSuffix.size() &&
      path.compare(path.size() - kValidateSuffix.size(), kValidateSuffix.size(), kValidateSuffix) ==
          0) {
    std::size_t start = at + kKeyMarker.size();
    std::size_t end = path.size() - kValidateSuffix.size();
    if (end > start) {
      std::string_view raw = std::string_view(path).substr(start, end - start);
      std::string key;
      if (raw.find('/') == std::string_view::npos) {
        // The key is decoded before the method is checked, so a malformed escape answers 400 even
        // for a non-GET request.
        if (!percentDecode(raw, key))
          return refusal(400, "bad.request", "Malformed API key in path");
        if (request.method != "GET")
          return refusal(405, "method.not.allowed", "Use GET");
        return validate(request, key);
      }
    }
  }
  return refusal(404, "not.found", "Not Found");
}

// Any key missing from keys_ uses the single unknown_ script, so all unknown keys advance one
// shared counter.
HttpResponse CloudService::validate(const HttpRequest&, const std::string& key) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = keys_.find(key);
  KeyScript& s = it == keys_.end() ? unknown_ : it->second;
  // served counts every request, including scripted failures. With fail500 2 and fail408 1,
  // requests 0 and 1 get 500, request 2 gets 408, and request 3 onward gets the regular answer.
  int n = s.served++;
  HttpResponse r;
  if (n < s.fail500) {
    r = refusal(500, "internal.error", "Scripted failure");
  } else if (n < s.fail500 + s.fail408) {
    r = refusal(408, "request.timeout", "Scripted time-out");
  } else {
    // ${self} is substituted on each answer, so a selfUrl set after load still takes effect.
    r = jsonAnswer(s.status, replaceAll(s.body, "${self}", options_.selfUrl));
  }
  // The fault and chunk size also apply to scripted failures, not only to the regular answer.
  r.delivery = s.fault;
  r.chunkSize = s.chunkSize;
  return r;
}

// The request is recorded before it is judged, so a body that fails the member check is still
// logged, with its problem under "check".
HttpResponse CloudService::recordStats(const HttpRequest& request) {
  Json::Value line(Json::objectValue);
  line["method"] = request.method;
  line["path"] = request.path;
  line["target"] = request.target;
  Json::Value headers(Json::arrayValue);
  for (const auto& [n, v] : request.headers) {
    Json::Value h(Json::arrayValue);
    h.append(n);
    std::string lower = n;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names are compared case-insensitively. Besides authorization and cookie headers, any
    // name containing "key", such as X-Api-Key, has its value masked.
    const bool secret = lower == "authorization" || lower == "proxy-authorization" ||
                        lower == "cookie" || lower.find("key") != std::string::npos;
    h.append(secret ? std::string("********") : v);
    headers.append(h);
  }
  line["headers"] = headers;
  line["body"] = request.body;
  std::string problem;
  if (!options_.statsMembers.empty()) {
    problem = checkStatsMembers(request.body, options_.statsMembers);
    line["check"] = problem.empty() ? std::string("ok") : problem;
  }
  std::string text = compact(line) + "\n";
  {
    // Writing under the lock keeps lines from concurrent requests from interleaving. The loop
    // retries EINTR, continues after a partial write, and gives up with a logged message on any
    // other failure or a zero-byte write.
    std::lock_guard<std::mutex> g(lock_);
    if (statsFd_ >= 0) {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t w = ::write(statsFd_, rest.data(), rest.size());
        if (w < 0 && errno == EINTR)
          continue;
        if (w <= 0) {
          logLine("cannot write the statistics log: " + std::string(std::strerror(errno)));
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
  }
  // A failed member check answers 400 with normal delivery; statsStatus and statsFault apply only
  // to accepted bodies.
  if (!problem.empty())
    return refusal(400, "stats.members", problem);
  HttpResponse r = jsonAnswer(options_.statsStatus, "{}");
  r.delivery = options_.statsFault;
  return r;
}

}  // namespace ferrybox::testpeer
