// The ferrybox program over the "mxwan" UDP transport against the test peer: a tree uploaded
// and downloaded byte for byte with the report naming the protocol, a download resumed after
// the peer dropped its data channel, a cancel, the default protocol choice "all" taking UDP
// without an error line, and the fallback to TCP when the peer refuses UDP (with "udp" alone
// failing with one clear error). Each test runs in a network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

uint64_t makeTree(const fs::path& tree) {
  fs::create_directories(tree / "empty folder");
  writeText(tree / "zero.bin", "");
  writeText(tree / "sub" / "hello.txt", "hello over udp\n");
  writePattern(tree / "sub" / "big.bin", 6ull * 1000 * 1000, 31);
  return 6ull * 1000 * 1000 + 15;
}

using FerryboxUdp = FerryboxE2e;

TEST_F(FerryboxUdp, TreeUploadAndDownloadOverUdpArriveByteIdentical) {
  const fs::path tree = src_ / "tree";
  const uint64_t total = makeTree(tree);
  startCloud();
  startTransferPeer();
  auto up = withProtocol(options(kGoodKey, "upload"), "udp");
  up.insert(up.end(), {tree.string(), "hvc://store/"});
  ExitStatus s = runToEnd(up);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(treeDigests(uploadFolder() / "store" / "tree"), treeDigests(tree));
  expectCompletedOver("mxwan", "UDP", total);

  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  auto down = withProtocol(options(kGoodKey, "download"), "udp");
  down.insert(down.end(), {"-w", dest.string(), "hvc://store/tree"});
  s = runToEnd(down);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  // A requested folder "store/tree" arrives as store/tree below the download folder.
  EXPECT_EQ(treeDigests(dest / "store" / "tree"), treeDigests(tree));
  expectCompletedOver("mxwan", "UDP", total);
}

TEST_F(FerryboxUdp, DefaultChoiceTakesUdpWithoutAnErrorLine) {
  writeText(src_ / "one.txt", "first choice\n");
  startCloud();
  startTransferPeer();
  auto args = withProtocol(options(kGoodKey, "upload"), "all");
  args.insert(args.end(), {(src_ / "one.txt").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(readText(uploadFolder() / "store" / "one.txt"), "first choice\n");
  expectCompletedOver("mxwan", "UDP", 13);
}

TEST_F(FerryboxUdp, PeerRefusingUdpFallsBackToTcpOrFailsClearly) {
  writeText(src_ / "one.txt", "fallback\n");
  startCloud();
  startTransferPeer({"--refuse", "udp"});
  auto all = withProtocol(options(kGoodKey, "upload"), "all");
  all.insert(all.end(), {(src_ / "one.txt").string(), "hvc://store/"});
  ExitStatus s = runToEnd(all);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(readText(uploadFolder() / "store" / "one.txt"), "fallback\n");
  expectCompletedOver("mxtcp", "TCP", 9);

  auto udpOnly = withProtocol(options(kGoodKey, "upload"), "udp");
  udpOnly.insert(udpOnly.end(), {"-e", "0", (src_ / "one.txt").string(), "hvc://again/"});
  s = runToEnd(udpOnly);
  EXPECT_EQ(s.exitCode, 4) << describe(s);
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  const auto errors = records(lines, "Transfer error");
  ASSERT_EQ(errors.size(), 1u) << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(errors.front().rfind("CONNECTION_FAILURE - ", 0), 0u) << errors.front();
  EXPECT_NE(errors.front().find("UDP"), std::string::npos) << errors.front();
  EXPECT_EQ(records(lines, "Transfer state").back(), "FAILED");
}

// The peer drops the download's data channel after 1 MB; the restart resumes over UDP.
TEST_F(FerryboxUdp, DownloadOverUdpResumesAfterThePeerDropsTheDataChannel) {
  expectDropResumed("udp", "UDP");
}

TEST_F(FerryboxUdp, SignalDuringAUdpTransferCancels) {
  expectSignalCancels("udp", "UDP");
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
