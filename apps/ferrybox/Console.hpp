#pragma once

#include <mutex>
#include <string>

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

// Writes name + HDR_SEP + content + "\n" to standard output and flushes.
void printHeader(const std::string& name, const std::string& content);

// Writes a warning line to standard error: "Warning: " + text + "\n".
void printWarning(const std::string& text);

// The banner. Interactive form: "App Build: <number> <date>", the copyright line and an empty
// line. Batch form: the headers "App Build" and "App build date".
void printLogo(bool batchMode);

}  // namespace Halvoric::Qrv
