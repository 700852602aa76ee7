/*
 * Shared console helpers. One process-wide mutex guards writes to standard output and standard
 * error, and each print function holds it for its whole line or lines.
 */
#include "Console.hpp"

#include <iostream>

#include "BuildInfo.hpp"
#include "library/StringUtilities.hpp"

namespace Halvoric::Qrv {

const char* const APP_COPYRIGHT = "Copyright (c) 2026 Halvoric. All rights reserved.";

std::mutex& consoleMutex() {
  // The function-local static is created on first use, and that creation is thread-safe. It
  // therefore exists even for callers that run during static initialization.
  static std::mutex mutex;
  return mutex;
}

std::string escapeControlCharacters(std::string_view text) {
  return StringUtilities::escapeControlCharacters(text);
}

std::string oneLineMessage(std::string_view text) {
  const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  // Only line breaks at the two ends are stripped; inner ones are escaped. For example,
  // "\nbad\nname\n" becomes bad\nname with the inner break written as an escape.
  while (!text.empty() && isBreak(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBreak(text.back())) {
    text.remove_suffix(1);
  }
  return escapeControlCharacters(text);
}

void printHeader(const std::string& name, const std::string& content) {
  std::lock_guard lock(consoleMutex());
  std::cout << name << HDR_SEP << content << '\n' << std::flush;
}

void printWarning(const std::string& text) {
  std::lock_guard lock(consoleMutex());
  std::cerr << "Warning: " << text << '\n' << std::flush;
}

void printLogo(bool batchMode) {
  if (batchMode) {
    printHeader(HDR_APP_VERSION, BuildInfo::number);
    printHeader(HDR_APP_BUILD_DATE, BuildInfo::date);
    return;
  }
  std::lock_guard lock(consoleMutex());
  std::cout << HDR_APP_VERSION << HDR_SEP << BuildInfo::number << ' ' << BuildInfo::date << '\n'
            << APP_COPYRIGHT << "\n\n"
            << std::flush;
}

}  // namespace Halvoric::Qrv
