// Reading the load-balancer probe's answer.
#include "engine/probe_answer.hpp"

#include <cstdlib>
#include <cstring>

#include "util/http_rtns.hpp"
#include "util/json_rtns.hpp"

namespace {

// True when a member name (which may hold NUL bytes) equals `want`.
bool nameIs(const char* name, size_t length, const char* want) {
  // The length check comes first, so a name holding a NUL byte cannot match on a prefix: a 10-byte
  // name starting "hostinfo" followed by a NUL fails here, even though strcmp would see
  // "hostinfo".
  return length == std::strlen(want) && std::memcmp(name, want, length) == 0;
}

}  // namespace

int probe_answer_state(const char* data, size_t length) {
  // depth counts the brackets still open outside strings, while inString and escaped follow
  // quoting, so a bracket or an escaped quote inside a string never changes depth.
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; data != nullptr && i < length; ++i) {
    const char c = data[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    // Only white space before the first bracket is skipped here; inside the document, white space
    // and other bytes fall through every branch and are ignored.
    if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
      continue;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (depth == 0) {
      // For example "abc" is complete at 'a', and probe_read_answer will then refuse it.
      return PROBE_ANSWER_COMPLETE;  // cannot begin an object or array
    } else if (c == '}' || c == ']') {
      // Opening and closing bracket kinds are not matched; only the count is. For {"a":[1]} depth
      // goes 1, 2, 1 and reaches 0 at the last brace.
      if (--depth == 0)
        return PROBE_ANSWER_COMPLETE;
    } else if (c == '"') {
      inString = true;
    }
  }
  // Reached for empty input, white space only, or brackets still open.
  return PROBE_ANSWER_INCOMPLETE;
}

int probe_read_answer(const char* data, size_t length, char** hostName, MIOB* miobp) {
  if (hostName == nullptr)
    return PROBE_RC_FAILED;
  *hostName = nullptr;
  if (data == nullptr)
    return PROBE_RC_FAILED;

  json_limits limits{16, PROBE_ANSWER_MAX + 1, 1024};
  json_doc* doc = nullptr;
  json_error error{};
  const int rc = json_parse(data, length, JSON_STRICT, &limits, &doc, &error);
  const json_value* root = rc == JSON_OK ? json_root(doc) : nullptr;
  if (root == nullptr || json_type_of(root) != JSON_OBJECT) {
    // Reports the parser's code, or JSON_ERR_TYPE when the parse worked but the root is not an
    // object.
    MIOB_TRACE(miobp, "Failed to extract root JSON object, error: %d",
               rc != JSON_OK ? rc : JSON_ERR_TYPE);
    json_free(doc);
    return PROBE_RC_FAILED;
  }

  // Stays PROBE_RC_FAILED unless a copy of the host name is actually made.
  int result = PROBE_RC_FAILED;
  const size_t members = json_size(root);
  for (size_t i = 0; i < members; ++i) {
    const char* name = nullptr;
    size_t nameLength = 0;
    const json_value* value = json_object_at(root, i, &name, &nameLength);
    if (value == nullptr) {
      MIOB_TRACE(miobp, "Unable to iterate the JSON properties, error: %d", JSON_ERR_ARG);
      break;
    }
    if (!nameIs(name, nameLength, "hostinfo")) {
      MIOB_TRACE(miobp, "Invalid root key: %s", name);
      continue;
    }
    if (json_type_of(value) != JSON_OBJECT) {
      MIOB_TRACE(miobp, "Invalid format for %s", "hostinfo");
      continue;
    }
    const char* firstName = nullptr;
    size_t firstLength = 0;
    // Only the first member of "hostinfo" is looked at: {"hostinfo":{"port":1,"hostname":"h"}}
    // yields no host name and PROBE_RC_FAILED.
    const json_value* first = json_object_at(value, 0, &firstName, &firstLength);
    size_t hostLength = 0;
    const char* host = first != nullptr && nameIs(firstName, firstLength, "hostname")
                           ? json_string_value(first, &hostLength)
                           : nullptr;
    if (host != nullptr) {
      // An empty name skips host validation and is copied as "".
      if (hostLength == 0 || http_is_valid_host(host, hostLength)) {
        *hostName = static_cast<char*>(std::malloc(hostLength + 1));
        if (*hostName != nullptr) {
          std::memcpy(*hostName, host, hostLength + 1);
          result = PROBE_RC_OK;
        }
      } else {
        MIOB_TRACE(miobp, "Refusing a reported host name that is not a valid host (%zu bytes)\n",
                   hostLength);
      }
    }
    // The first "hostinfo" object ends the walk whether or not a host name was taken from it.
    break;
  }
  json_free(doc);
  return result;
}
