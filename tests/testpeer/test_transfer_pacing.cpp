// The test peer's data channel in real time, seen by a scripted client: a download starts as soon
// as the data channel is set up (the client need not send a statistics line first), and its file
// data arrives at the rate the client set with "setbwlimits" on the control channel.

#include <gtest/gtest.h>

#include "session_client.hpp"

namespace ferrybox::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the manifest of a download up to its terminator; returns the descriptors.
std::vector<Desc> readManifest(Client& d, ClientManifest& manifest) {
  std::vector<Desc> descs;
  for (;;) {
    const Element e = d.readElement();
    EXPECT_EQ(e.stream, 0) << texts({e})[0];
    if (e.stream != 0)
      return descs;
    if (e.type == DE_MANIFEST_INFO || e.type == DE_MANIFEST_TERMINATOR)
      for (const Desc& x : manifest.descriptors(e))
        descs.push_back(x);
    if (e.type == DE_MANIFEST_TERMINATOR)
      return descs;
  }
}

// Answers SENDFILE for one file and confirms it after its terminator; ends the session.
void finishOneFileDownload(Client& c, Client& d, int seq, const std::string& expected) {
  std::string got;
  for (;;) {
    const Element e = d.readElement();
    if (e.type == DE_DATA) {
      got += e.payload;
      continue;
    }
    if (e.type == DE_DATA_TERMINATOR) {
      d.sendElement(textElement(DE_FILE_COMPLETE, 1, elementText(e) + " " + std::to_string(seq)));
      break;
    }
    ASSERT_TRUE(e.type == DE_STREAM_ACTIVATE || e.type == DE_SETLOC) << texts({e})[0];
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(c.readLine(), "slave_done: 1");
  c.line("command: postpackage normal");
  EXPECT_EQ(c.readLine(), "command: complete 0");
}

// The peer used to hold a download back until the client's first statistics line (up to three
// seconds); now the manifest follows "#data_channel_started" at once.
TEST_F(TransferSessionPeer, DownloadStartsAtOnceWithoutAStatisticsLine) {
  writeFile(bucket_ / "f.txt", "hello\n");
  auto peer = start();
  Client c(peer->port());
  const int port = openControl(c, ChannelEncryption::High, "source", downloadJob("f.txt"));
  Client d(peer->port());
  openData(d, ChannelEncryption::High, port);
  const Clock::time_point ready = Clock::now();
  const Element first = d.readElement();
  const auto waited = Clock::now() - ready;
  EXPECT_EQ(encodeElement(first), std::string("\x01\x00\x00\x01\x00", 5));  // activate manifest
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  ClientManifest manifest;
  const std::vector<Desc> descs = readManifest(d, manifest);
  ASSERT_EQ(descs.size(), 1u);
  for (const Element& e : manifest.respond({response(descs[0].seq, SENDFILE)}))
    d.sendElement(e);
  finishOneFileDownload(c, d, descs[0].seq, "hello\n");
  for (const Json::Value& v : events("control"))
    EXPECT_NE(v["text"].asString().rfind("stats_update:", 0), 0u) << v["text"].asString();
  EXPECT_EQ(peer->stop(), 0);
}

// A download of 1.2 MB with "setbwlimits 400000::" (bytes per second) takes three seconds: the
// file data arrives at that rate, within 10 %, measured from the first data element to the last.
TEST_F(TransferSessionPeer, DownloadIsPacedToTheBandwidthTheClientSet) {
  constexpr int64_t kRate = 400000;
  const std::string content = pattern(1200000, 4);
  writeFile(bucket_ / "big.bin", content);
  auto peer = start();
  Client c(peer->port());
  const int port = openControl(c, ChannelEncryption::High, "source", downloadJob("big.bin"), kRate);
  Client d(peer->port());
  openData(d, ChannelEncryption::High, port);
  ClientManifest manifest;
  const std::vector<Desc> descs = readManifest(d, manifest);
  ASSERT_EQ(descs.size(), 1u);
  for (const Element& e : manifest.respond({response(descs[0].seq, SENDFILE)}))
    d.sendElement(e);
  ASSERT_EQ(d.readElement().type, DE_STREAM_ACTIVATE);
  std::string got;
  Clock::time_point firstAt;
  Clock::time_point lastAt;
  std::size_t firstBytes = 0;
  for (;;) {
    const Element e = d.readElement();
    if (e.type != DE_DATA) {
      ASSERT_EQ(e.type, DE_DATA_TERMINATOR) << texts({e})[0];
      d.sendElement(
          textElement(DE_FILE_COMPLETE, 1, elementText(e) + " " + std::to_string(descs[0].seq)));
      break;
    }
    lastAt = Clock::now();
    if (got.empty()) {
      firstAt = lastAt;
      firstBytes = e.payload.size();
    }
    got += e.payload;
  }
  ASSERT_EQ(got, content);
  const double seconds = std::chrono::duration<double>(lastAt - firstAt).count();
  ASSERT_GT(seconds, 0.0);
  const double rate = static_cast<double>(got.size() - firstBytes) / seconds;
  EXPECT_NEAR(rate, static_cast<double>(kRate), kRate * 0.1) << seconds << " s";
  EXPECT_EQ(c.readLine(), "slave_done: 1");
  c.line("command: postpackage normal");
  EXPECT_EQ(c.readLine(), "command: complete 0");
  const std::vector<Json::Value> limits = events("bandwidth");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0]["bytes_per_second"].asInt64(), kRate);
  EXPECT_EQ(peer->stop(), 0);
}

}  // namespace
}  // namespace ferrybox::test
