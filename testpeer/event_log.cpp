/*
 * Builds compact JSON objects member by member and appends them, one per line, to the file opened
 * by EventLog::open. write() holds the mutex for the whole line, so writers on several threads
 * never mix their bytes.
 */
#include "event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrybox::testpeer {

std::string jsonQuote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void JsonObject::key(std::string_view name) {
  // body_ holds only "{" until the first member, so a comma goes before every member except the
  // first.
  if (body_.size() > 1)
    body_ += ',';
  body_ += jsonQuote(name);
  body_ += ':';
}

JsonObject& JsonObject::str(std::string_view name, std::string_view value) {
  key(name);
  body_ += jsonQuote(value);
  return *this;
}

JsonObject& JsonObject::num(std::string_view name, int64_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::flag(std::string_view name, bool value) {
  key(name);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::strings(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  body_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      body_ += ',';
    body_ += jsonQuote(values[i]);
  }
  body_ += ']';
  return *this;
}

EventLog::~EventLog() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::string EventLog::open(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  // Reopening closes the previous file first.
  if (fd_ >= 0)
    ::close(fd_);
  // O_APPEND places every write at the current end of file; O_NOFOLLOW refuses a symbolic link as
  // the last path component.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0)
    return "cannot open log " + path + ": " + std::strerror(errno);
  // An existing file keeps its contents but not a looser mode: the log names users and hosts.
  (void)::fchmod(fd_, 0600);
  return {};
}

void EventLog::write(const JsonObject& event) {
  const std::string line = event.text() + "\n";
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0)
    return;
  std::size_t done = 0;
  // A partial write continues from where it stopped and an interrupted one is retried; any other
  // failure drops the rest of the line.
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace ferrybox::testpeer
