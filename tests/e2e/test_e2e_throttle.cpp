// A download throttled with the program's --bandwidth-limit runs at that limit: the client sends
// the limit to the server ("setbwlimits", in bytes per second) and the test peer paces what it
// sends by it, as a server does. Measured in real time (label realtime) on the receiving side,
// from the growth of the download's work file between a fifth and four fifths of the file, so
// the start and the end of the run do not count. The test runs in a network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

struct Sample {
  Clock::time_point at;
  uint64_t bytes;
};

// Bytes per second between the first sample at or above `from` bytes and the last one at or below
// `to` bytes; 0 when there are fewer than two such samples or no time between them.
double steadyRate(const std::vector<Sample>& samples, uint64_t from, uint64_t to) {
  const Sample* first = nullptr;
  const Sample* last = nullptr;
  for (const Sample& s : samples) {
    if (s.bytes >= from && s.bytes <= to) {
      if (first == nullptr)
        first = &s;
      last = &s;
    }
  }
  if (first == nullptr || last == first || last->at <= first->at)
    return 0;
  const double seconds = std::chrono::duration<double>(last->at - first->at).count();
  return static_cast<double>(last->bytes - first->bytes) / seconds;
}

TEST_F(FerryboxE2e, ThrottledDownloadRunsAtTheBandwidthLimit) {
  constexpr uint64_t kBitsPerSecond = 32000000;  // 4,000,000 bytes per second
  constexpr uint64_t kBytesPerSecond = kBitsPerSecond / 8;
  constexpr uint64_t kSize = 16ull * 1000 * 1000;  // about four seconds
  writePattern(bucket_ / "big.bin", kSize, 21);
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "download");
  args.insert(args.end(),
              {"-t", std::to_string(kBitsPerSecond), "-w", dest.string(), "hvc://big.bin"});
  FerryboxRun& run = start(args);
  // The work file's size every 20 ms while the program runs.
  std::vector<Sample> samples;
  const fs::path work = dest / "#work_file#big.bin";
  run.waitUntil(
      [&] {
        std::error_code ec;
        const uint64_t n = fs::file_size(work, ec);
        if (!ec)
          samples.push_back({Clock::now(), n});
        return false;
      },
      std::chrono::seconds(120));
  const ExitStatus s = run.wait(std::chrono::seconds(10));
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(sha256File(dest / "big.bin"), sha256File(bucket_ / "big.bin"));

  const double rate = steadyRate(samples, kSize / 5, kSize * 4 / 5);
  RecordProperty("steady_bytes_per_second", std::to_string(static_cast<uint64_t>(rate)));
  ASSERT_GT(rate, 0) << samples.size() << " samples of the work file";
  EXPECT_NEAR(rate, static_cast<double>(kBytesPerSecond), kBytesPerSecond * 0.1)
      << "bytes per second while the file grew from a fifth to four fifths";
  // The limit the peer paced by is the one the program was given (bits / 8).
  bool seen = false;
  for (const Json::Value& v : peerEvents("bandwidth"))
    seen = seen || v["bytes_per_second"].asUInt64() == kBytesPerSecond;
  EXPECT_TRUE(seen) << "no bandwidth event of " << kBytesPerSecond << " in the peer's log";
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
