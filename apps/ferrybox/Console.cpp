#include "Console.hpp"

#include <iostream>

#include "BuildInfo.hpp"

namespace Halvoric::Qrv {

const char* const APP_COPYRIGHT = "Copyright (c) 2026 Halvoric. All rights reserved.";

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string escapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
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
