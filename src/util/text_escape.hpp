#pragma once

#include <string>
#include <string_view>

// Escaping of text that comes from outside the program (names of files and objects, server
// messages) before it reaches a console, a log or a trace, so it can neither break a line nor
// steer a terminal.
namespace ferrybox::text {

// `text` with every control character (bytes below 0x20, and 0x7F) written as an escape: "\n",
// "\r", "\t", or "\xHH" for the others; every other byte is kept. Escaping is idempotent on its
// own output (a backslash is kept as it is).
[[nodiscard]] std::string escape_control_chars(std::string_view text);

// The same for one log or trace line: a line feed that ends `text` is kept as it is (the line
// carries its own); every other control character is escaped.
[[nodiscard]] std::string escape_log_line(std::string_view text);

}  // namespace ferrybox::text
