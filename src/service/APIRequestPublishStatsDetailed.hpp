#pragma once
// Publishing of the statistics document: the body is the generator's text and the request also
// carries the document's "userAgent" value as its "user-agent" header.
//
// Threads: one object per publishing, used by one thread.
#include <memory>
#include <string>

#include "service/APIRequestPublishStats.hpp"
#include "service/TransferStatsGenerator.hpp"

namespace Halvoric::Qrv {

class APIRequestPublishStatsDetailed : public APIRequestPublishStats {
 public:
  using APIRequestPublishStats::APIRequestPublishStats;

  // The base headers, plus "user-agent" = the document's "userAgent" value when it is a non-empty
  // string still present after the exclusions (control characters become blanks, so the value
  // always forms one header line).
  void addHeaders(HttpRequest& request) override;

  // Keeps `generator` (for the header), then publishStats(url, generator->asString(),
  // cancellation). The document's "apiKey" value never appears in an exception text. Throws as
  // publishStats; std::invalid_argument for a null generator.
  virtual void publishDetailedStats(
      const std::string& url, std::shared_ptr<TransferStatsGenerator> generator,
      std::shared_ptr<const RequestCancellation> cancellation = nullptr);

 protected:
  std::shared_ptr<TransferStatsGenerator> _statsGenerator;
};

}  // namespace Halvoric::Qrv
