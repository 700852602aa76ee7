#pragma once

#include <mutex>
#include <string>
#include <string_view>

// Console output of ferrybox. Every line the program prints goes through consoleMutex(), so
// lines written by different threads never interleave.
namespace Halvoric::Qrv {

inline const std::string HDR_SEP = ": ";
inline const std::string REC_SEP = ":";
inline const std::string HDR_APP_VERSION = "App Build";
inline const std::string HDR_APP_BUILD_DATE = "App build date";
inline const std::string HDR_CONFIG_ERROR = "Configuration error";
inline const std::string HDR_APP_ERROR = "App error";

// One line of copyright notice printed under the interactive banner.
extern const char* const APP_COPYRIGHT;

// The lock held while a line is written to standard output or standard error.
std::mutex& consoleMutex();

// `text` with every control character (bytes below 0x20, and 0x7F) written as an escape: "\n",
// "\r", "\t", or "\xHH" for the others; every other byte is kept. Text that comes from outside
// the program (server messages, names of files and objects) goes through it before it reaches
// the console, so it can neither break a line nor steer the terminal.
[[nodiscard]] std::string escapeControlCharacters(std::string_view text);

// A message for one header line (an exception's text, which may hold names from outside): the
// line breaks that begin or end it dropped, the rest escaped as above.
[[nodiscard]] std::string oneLineMessage(std::string_view text);

// Writes name + HDR_SEP + content + "\n" to standard output and flushes.
void printHeader(const std::string& name, const std::string& content);

// Writes a warning line to standard error: "Warning: " + text + "\n".
void printWarning(const std::string& text);

// The banner. Interactive form: "App Build: <number> <date>", the copyright line and an empty
// line. Batch form: the headers "App Build" and "App build date".
void printLogo(bool batchMode);

}  // namespace Halvoric::Qrv
