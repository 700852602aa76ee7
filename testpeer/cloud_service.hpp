#pragma once

// The cloud-service mode of the test peer: answers API key validation from a keys file,
// records every statistics POST in a log file, and plays scripted faults per key.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.hpp"

namespace ferrybox::testpeer {

// What one key (or the unknown-key default) is scripted to do.
struct KeyScript {
  int status = 200;                 // status of the regular answer
  std::string body;                 // regular answer body (JSON text, or raw text given by "body")
  int fail500 = 0;                  // answer 500 this many times first
  int fail408 = 0;                  // then 408 this many times
  Delivery fault = Delivery::Full;  // Hang / CutBody / CloseEarly: every answer gets it
  std::size_t chunkSize = 0;        // >0: answer with chunked framing, this many bytes a chunk
  int served = 0;                   // validation requests seen so far (guarded by the service lock)
};

struct CloudOptions {
  std::string keysFile;              // JSON keys file (see testpeer/README.md)
  std::string statsLog;              // one JSON line per statistics request; created with mode 0600
  std::string statsPath = "/stats";  // POSTs to this path are recorded
  int statsStatus = 200;             // status answered to statistics POSTs
  // How statistics answers are delivered (--stats-fault): Full, or Hang / CutBody / CloseEarly.
  Delivery statsFault = Delivery::Full;
  std::string selfUrl;  // replaces "${self}" in answers, e.g. "http://127.0.0.1:8080"
  // Not empty: every statistics body must be one line holding a JSON object with exactly these
  // members in this order (checkStatsMembers); otherwise it is answered 400 "stats.members".
  std::vector<std::string> statsMembers;
};

// Checks a statistics body: exactly one line (one "\n", at the end, no "\r"), holding a JSON
// object whose top-level member names are exactly `members`, in that order. Returns "" when it
// passes, else what is wrong. Pure; exposed for tests.
[[nodiscard]] std::string checkStatsMembers(std::string_view body,
                                            const std::vector<std::string>& members);

// Shows the first characters of an API key followed by "…": at most 4 characters and
// never more than half of the key, so short keys are not shown in full.
[[nodiscard]] std::string redactKey(std::string_view key);
// Redacts the key segment of ".../apiKey/<key>/..." targets; other targets are unchanged.
[[nodiscard]] std::string redactTarget(std::string_view target);

class CloudService {
 public:
  // Reads and checks the keys file and opens the statistics log.
  // Returns "" on success or an error text. Call once before handle().
  [[nodiscard]] std::string load(const CloudOptions& options);
  // Sets the text that replaces "${self}" (known only once the server has its port).
  void setSelfUrl(std::string url);
  // Answers one request; thread-safe.
  [[nodiscard]] HttpResponse handle(const HttpRequest& request);
  ~CloudService();

 private:
  HttpResponse validate(const HttpRequest& request, const std::string& key);
  HttpResponse recordStats(const HttpRequest& request);

  CloudOptions options_;
  std::mutex lock_;
  std::map<std::string, KeyScript> keys_;
  KeyScript unknown_;
  int statsFd_ = -1;
};

}  // namespace ferrybox::testpeer
