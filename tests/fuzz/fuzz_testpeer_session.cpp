// Fuzz target for the test peer's session handler cores: whatever a client sends on a control
// channel (lines) or a data channel (element bytes) must be answered or refused without a
// crash, and nothing may ever be written outside the bucket.
//
// Input: the first byte picks the core (bit 0: 0 control lines, 1 data elements) and, for the
// data channel, the direction (bit 1: 0 upload, 1 download); bits 2-7 give the chunk size the
// rest is fed in (1 + value * 97 bytes). The bucket is a fresh folder below a process-wide
// temporary folder; a sibling folder "outside" is checked to stay empty.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bucket.hpp"
#include "data_channel.hpp"
#include "data_elements.hpp"
#include "transfer_session.hpp"

namespace {

using namespace ferrybox::testpeer;
namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// A temporary folder for the whole process, removed when the process ends normally.
struct WorkRoot {
  WorkRoot() {
    char pattern[] = "/tmp/fuzz_testpeer_session.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    check(made != nullptr);
    path = made;
    fs::create_directories(path / "outside");
  }
  ~WorkRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& workRoot() {
  static const WorkRoot root;
  return root.path;
}

void fuzzControl(std::string_view input) {
  ControlSessionCore core(1, "localhost", (input.size() & 1) != 0, "high", SessionFaults{});
  std::size_t at = 0;
  uint64_t bytes = 0;
  while (at <= input.size()) {
    std::size_t lf = input.find('\n', at);
    if (lf == std::string_view::npos)
      lf = input.size();
    for (const ControlAction& a : core.onLine(input.substr(at, lf - at), bytes++)) {
      // Nothing sent may carry a line break: it would split into two lines on the wire.
      check(a.text.find_first_of("\r\n") == std::string::npos ||
            a.kind == ControlAction::Kind::Close);
    }
    at = lf + 1;
  }
  (void)core.onDataFinished(static_cast<int>(input.size()));
}

void fuzzData(std::string_view input, bool download, std::size_t chunk) {
  const fs::path bucketDir = workRoot() / "bucket";
  std::error_code ec;
  fs::remove_all(bucketDir, ec);
  fs::create_directories(bucketDir / "src" / "t" / "sub");
  if (download) {
    FILE* f = std::fopen((bucketDir / "src" / "t" / "a").c_str(), "w");
    check(f != nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  ::symlink((workRoot() / "outside").c_str(), (bucketDir / "src" / "link").c_str());
  Bucket bucket(bucketDir.string());
  DataChannelSetup setup;
  setup.role = download ? TransferRole::Download : TransferRole::Upload;
  setup.folder = {"src"};
  setup.requested = {"t", "link", "../x"};
  setup.abortFile = 1;
  DataChannelCore core(bucket, setup);
  ElementReader reader;
  std::vector<Element> out;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    std::vector<Element> in;
    if (!reader.feed(input.substr(at, chunk), in))
      break;
    bool ok = true;
    for (const Element& e : in) {
      if (!core.onElement(e, out)) {
        check(!core.error().empty());
        ok = false;
        break;
      }
    }
    if (!ok)
      break;
    for (int i = 0; i < 4 && core.pump(out); ++i) {
    }
    for (const Element& e : out)
      check(e.payload.size() <= static_cast<std::size_t>(DE_MAX_PAYLOAD));
    out.clear();
  }
  check(fs::is_empty(workRoot() / "outside"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t chunk = 1 + static_cast<std::size_t>(data[0] >> 2) * 97;
  if ((data[0] & 1) == 0) {
    fuzzControl(input);
  } else {
    fuzzData(input, (data[0] & 2) != 0, chunk);
  }
  return 0;
}
