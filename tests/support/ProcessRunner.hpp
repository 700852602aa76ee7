#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrybox::test {

struct ProcessResult {
  std::string out;     // everything the program wrote to standard output
  std::string err;     // everything it wrote to standard error
  int exitCode = -1;   // exit status, or -1 when it did not exit normally
  int termSignal = 0;  // the signal that ended it, or 0
  bool timedOut = false;
};

struct ProcessOptions {
  std::filesystem::path cwd;                 // working folder; empty keeps the caller's
  std::optional<std::string> input;          // written to standard input, then closed;
                                             // without it standard input is /dev/null
  std::vector<std::string> extraEnv;         // "NAME=value" entries added to the environment
  std::chrono::milliseconds timeout{30000};  // the child is killed (SIGKILL) after this
};

// Runs `program` with `args` (argv[0] is the program path) and waits for it. Output is
// collected through pipes while the child runs, so a chatty child cannot block.
// Throws std::runtime_error when the child cannot be started.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace ferrybox::test
