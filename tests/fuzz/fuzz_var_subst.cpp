// Fuzz target for substitution and newline conversion over arbitrary bytes.
//
// Input layout: byte 0 selects the output size (and whether a table is used); the bytes up to
// the first NUL hold variable definitions, one "name=value" per line; the rest is the text to
// substitute and to newline-convert.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "messages/PropertyFlags.hpp"
#include "messages/varsub.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void defineVariables(vartable* vt, std::string_view definitions) {
  size_t start = 0;
  while (start < definitions.size()) {
    size_t end = definitions.find('\n', start);
    if (end == std::string_view::npos) {
      end = definitions.size();
    }
    const std::string line(definitions.substr(start, end - start));
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string name = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      const uint32_t attributes = name.size() % 3 == 0 ? 0x2u : 0u;
      const int set = var_set_ex(vt, name.c_str(), value.c_str(), attributes);
      const char* stored = var_get(vt, name.c_str());
      check(name.empty() ? set == 0 : set == 1 && stored != nullptr && value == stored);
    }
    start = end + 1;
  }
}

void fuzzSubstitution(vartable* vt, std::string_view text, size_t outSize, uint32_t filter) {
  std::vector<char> out(outSize, 'X');
  const int n = var_subst_span(vt, text, out, filter);
  check(n >= -1);
  if (n >= 0) {
    check(static_cast<size_t>(n) < outSize);
    check(out[static_cast<size_t>(n)] == '\0');
    if (text.find('%') == std::string_view::npos) {
      check(std::string_view(out.data(), static_cast<size_t>(n)) == text);
    }
  } else {
    // A failure always leaves a terminated text inside the buffer.
    check(std::memchr(out.data(), '\0', outSize) != nullptr);
  }
}

void fuzzNewlines(std::string_view text) {
  std::string converted;
  const int breaks = convertNewlineBytes(text, converted);
  check(breaks >= 0);
  check(converted.find('\n') == std::string::npos && converted.find('\r') == std::string::npos);
  check(converted.size() >= text.size());
  check(static_cast<size_t>(breaks) <= text.size());
  // Each break turns at most two bytes into three.
  check(converted.size() <= text.size() + 2 * static_cast<size_t>(breaks));
  if (breaks == 0) {
    check(converted == text);
  }
  // The C form agrees on the text up to the first NUL.
  const std::string cText(text.substr(0, text.find('\0')));
  char* out = nullptr;
  const int cBreaks = convertNewline(cText.c_str(), &out, CONVERT_NEWLINE_MAX);
  std::string expected;
  check(cBreaks == convertNewlineBytes(cText, expected));
  check(cBreaks == 0 ? out == nullptr : out != nullptr && expected == out);
  std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find('\0');
  const std::string_view definitions =
      split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? rest : rest.substr(split + 1);

  const size_t outSize = 1 + (static_cast<size_t>(selector & 0x3F) << 6);  // 1 .. 4033
  const uint32_t filter = (selector & 0x40) != 0 ? 0x2u : 0u;
  if ((selector & 0x80) != 0) {
    fuzzSubstitution(nullptr, text, outSize, filter);
  } else {
    VarTablePtr table(var_init());
    check(table != nullptr);
    var_set_env_fallback(table.get(), 0);  // keep runs independent of the environment
    defineVariables(table.get(), definitions);
    fuzzSubstitution(table.get(), text, outSize, filter);
    VarTablePtr itc(generate_itc_parameters(table.get()));
    check(itc != nullptr);
  }
  fuzzNewlines(text);
  return 0;
}
