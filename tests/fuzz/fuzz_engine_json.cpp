// Fuzz target for the engine's JSON reader and writer.
//
// The first byte chooses the options (duplicates allowed or not, a small or the default depth
// limit); the rest is the document. Whatever the reader accepts must be written back by the
// writer, read again, and written again to the very same text; every accessor is walked over
// the accepted document without recursion.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/json_rtns.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

std::string writeBack(const json_value* root) {
  json_writer* w = json_writer_new();
  check(w != nullptr);
  check(json_write_value(w, root) == JSON_OK);
  size_t length = 0;
  const char* text = json_writer_text(w, &length);
  check(text != nullptr);
  std::string out(text, length);
  json_writer_free(w);
  return out;
}

// Visits every value and calls every accessor on it; returns the number of values seen.
size_t walk(const json_value* root) {
  size_t seen = 0;
  std::vector<const json_value*> todo{root};
  while (!todo.empty()) {
    const json_value* v = todo.back();
    todo.pop_back();
    ++seen;
    const int type = json_type_of(v);
    check(type >= JSON_NULL && type <= JSON_OBJECT);
    int64_t i;
    double d;
    size_t length;
    if (type == JSON_NUMBER) {
      check(json_number_text(v) != nullptr);
      (void)json_number_int64(v, &i);
      (void)json_number_double(v, &d);
    } else {
      check(json_number_int64(v, &i) == JSON_ERR_TYPE);
    }
    check((json_string_value(v, &length) != nullptr) == (type == JSON_STRING));
    const size_t n = json_size(v);
    for (size_t k = 0; k < n; ++k) {
      const char* name = nullptr;
      const json_value* child =
          type == JSON_OBJECT ? json_object_at(v, k, &name, &length) : json_array_at(v, k);
      check(child != nullptr);
      if (type == JSON_OBJECT)
        check(json_object_get(v, name) != nullptr ||
              length != std::char_traits<char>::length(name));
      todo.push_back(child);
    }
    check(json_array_at(v, n) == nullptr);
    check(json_object_at(v, n, nullptr, nullptr) == nullptr);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t options = data[0];
  const int flags = (options & 1) ? JSON_ALLOW_DUPLICATES : JSON_STRICT;
  json_limits limits{(options & 2) ? size_t{8} : size_t{0}, 0, 0};
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  json_doc* doc = nullptr;
  json_error error{};
  const int rc = json_parse(text, length, flags, &limits, &doc, &error);
  if (rc != JSON_OK) {
    check(doc == nullptr && error.je_code == rc && error.je_offset <= length);
    return 0;
  }
  const json_value* root = json_root(doc);
  check(root != nullptr);
  const size_t values = walk(root);
  const std::string first = writeBack(root);

  // Escapes may make the compact form up to six times longer than the input.
  json_limits again{limits.jl_max_depth, 6 * length + 16, 0};
  json_doc* doc2 = nullptr;
  check(json_parse(first.data(), first.size(), flags, &again, &doc2, nullptr) == JSON_OK);
  check(walk(json_root(doc2)) == values);
  check(writeBack(json_root(doc2)) == first);
  json_free(doc2);
  json_free(doc);
  return 0;
}
