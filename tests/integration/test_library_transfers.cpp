// Whole transfers through the library against ferrybox-testpeer (transfer server and cloud
// service): upload and download with their statistics and the one statistics POST of each run,
// refused keys and servers the key may not use, restarts that carry completed files over, and
// file encryption (also across a resumed attempt). The fixture runs the program in a network
// namespace of its own.

#include "library_fixture.hpp"

#include <cctype>

namespace {

using namespace ferrybox::test::library;

// The POST of one run: exactly one line of JSON holding the 18 members in their order, checked
// by the cloud peer as well; returns the parsed body.
Json::Value checkedStatsBody(const Json::Value& post) {
  const std::string body = post["body"].asString();
  EXPECT_EQ(post["method"].asString(), "POST");
  EXPECT_EQ(post["path"].asString(), "/stats");
  EXPECT_EQ(post["check"].asString(), "ok") << body;
  EXPECT_EQ(body.find('\n'), body.size() - 1) << "not one line ending in a line feed: " << body;
  EXPECT_EQ(memberOrder(body),
            std::vector<std::string>(std::begin(kStatsMembers), std::end(kStatsMembers)))
      << body;
  std::string userAgent;
  for (const Json::Value& h : post["headers"])
    if (h[0].asString() == "user-agent")
      userAgent = h[1].asString();
  Json::Value v;
  std::istringstream s(body);
  std::string errs;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs)) << errs;
  EXPECT_EQ(v["userAgent"].asString().rfind("Transfer Library ", 0), 0u) << body;
  // The header carries the document's user agent (header values travel lower-cased).
  std::string lower = v["userAgent"].asString();
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(userAgent, lower);
  return v;
}

TEST_F(LibraryTransfer, UploadThenDownloadWithStatisticsAndOnePostEach) {
  const fs::path tree = src_ / "tree";
  fs::create_directories(tree / "empty folder");
  writeText(tree / "zero.bin", "");
  writeText(tree / "sub" / "hello.txt", "hello from the library\n");
  writePattern(tree / "sub" / "big.bin", 5ull * 1000 * 1000, 7);
  const auto source = treeDigests(tree);
  const uint64_t total = treeBytes(tree);
  startCloud();
  startTransferPeer();

  // ---- Upload ----
  Recorder ur;
  std::string uploadId;
  {
    Upload up;
    configureUpload(up, ur, goodKey_, {tree.string()}, "/store");
    uploadId = up.getTransferId();
    EXPECT_EQ(run(up), TransferState::COMPLETED) << ur.stateText() << ur.errorText();
    EXPECT_EQ(treeDigests(bucket_ / "store" / "tree"), source);

    EXPECT_TRUE(inOrder(ur.states(), {TransferState::CONNECTING, TransferState::CONNECTED,
                                      TransferState::TRANSFERRING, TransferState::COMPLETED}))
        << ur.stateText();
    EXPECT_EQ(ur.states().back(), TransferState::COMPLETED) << ur.stateText();
    EXPECT_TRUE(ur.errors().empty()) << ur.errorText();

    const TransferStats st = up.getDetailedTransferStats();
    EXPECT_EQ(st._transferId, uploadId);
    EXPECT_EQ(st._transferState, TransferState::COMPLETED);
    EXPECT_EQ(st._transferDirection, TransferDirection::UPLOAD);
    EXPECT_EQ(st._transferProtocol, "TCP");
    EXPECT_EQ(st._server, "127.0.0.1");
    EXPECT_EQ(st._filesToTransfer, 3u);
    EXPECT_EQ(st._filesTransferred, 3u);
    EXPECT_EQ(st._filesSkipped, 0u);
    EXPECT_EQ(st._filesInError, 0u);
    EXPECT_EQ(st._totalBytesToTransfer, total);
    EXPECT_EQ(st._totalBytesTransferred, total);
    EXPECT_EQ(st._restarts, 0);
    EXPECT_EQ(st._exitCode, 0);
    bool sawBig = false;
    for (const FileStat& f : st._fileStats)
      if (f._fileName.size() >= 7 &&
          f._fileName.compare(f._fileName.size() - 7, 7, "big.bin") == 0) {
        sawBig = true;
        EXPECT_EQ(f._fileSize, 5ull * 1000 * 1000);
        EXPECT_EQ(f._fileBytesTransferred, 5ull * 1000 * 1000);
      }
    EXPECT_TRUE(sawBig) << st._fileStats.size() << " per-file entries";

    // The last progress record reports the whole transfer.
    const auto progress = ur.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()->getPercentComplete(), 100);
    EXPECT_EQ(progress.back()->getBytesTransferred(), total);

    const auto connected = ur.events(TransferEventType::PRE_TRANSFER_EVENT);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]->getEventData(TransferEvent::ConnectedServer_KeyName), "127.0.0.1");
    EXPECT_EQ(connected[0]->getEventMessage(), "mxtcp");
    const auto post = ur.events(TransferEventType::POST_TRANSFER_EVENT);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0]->getEventData("status"), "SUCCESS");
    EXPECT_EQ(post[0]->getEventData("transferSize"), std::to_string(total));
    EXPECT_EQ(post[0]->getEventData("destination"), "/");
  }
  {
    const auto posts = statsPosts();
    ASSERT_EQ(posts.size(), 1u) << "statistics POSTs after the upload";
    const Json::Value doc = checkedStatsBody(posts[0]);
    EXPECT_EQ(doc["apiKey"].asString(), goodKey_);
    EXPECT_EQ(doc["direction"].asString(), "UPLOAD");
    EXPECT_EQ(doc["transferStatus"].asString(), "SUCCESS");
    EXPECT_EQ(doc["protocol"].asString(), "mxtcp");
    EXPECT_EQ(doc["targetAgent"].asString(), "127.0.0.1");
    EXPECT_EQ(doc["transferId"].asString(), uploadId);
    EXPECT_EQ(doc["filesToTransfer"].asUInt64(), 3u);
    EXPECT_EQ(doc["filesTransferred"].asUInt64(), 3u);
    EXPECT_EQ(doc["filesSkipped"].asUInt64(), 0u);
    EXPECT_EQ(doc["filesInError"].asUInt64(), 0u);
    EXPECT_EQ(doc["totalTransferredBytes"].asUInt64(), total);
    EXPECT_EQ(doc["version"].asString(), "1.1");
  }

  // ---- Download of the same tree (servers as an engine URL list) ----
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  Recorder dr;
  {
    Download down;
    configureDownload(down, dr, goodKey_, {"tree"}, "store", dest);
    EXPECT_EQ(run(down), TransferState::COMPLETED) << dr.stateText() << dr.errorText();
    EXPECT_EQ(treeDigests(dest / "tree"), source);
    const TransferStats st = down.getDetailedTransferStats();
    EXPECT_EQ(st._transferDirection, TransferDirection::DOWNLOAD);
    EXPECT_EQ(st._filesTransferred, 3u);
    EXPECT_EQ(st._totalBytesTransferred, total);
    EXPECT_TRUE(dr.errors().empty()) << dr.errorText();
    const auto post = dr.events(TransferEventType::POST_TRANSFER_EVENT);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0]->getEventData("destination"), dest.string());
  }
  const auto posts = statsPosts();
  ASSERT_EQ(posts.size(), 2u) << "statistics POSTs after the download";
  const Json::Value doc = checkedStatsBody(posts[1]);
  EXPECT_EQ(doc["direction"].asString(), "DOWNLOAD");
  EXPECT_EQ(doc["transferStatus"].asString(), "SUCCESS");
  EXPECT_EQ(doc["filesTransferred"].asUInt64(), 3u);
  EXPECT_EQ(doc["totalTransferredBytes"].asUInt64(), total);
  EXPECT_EQ(transferPeer_->stop(), 0);
}

// The key validation is retried after 500 answers (with a short retry delay unit) and the run
// then goes on normally.
TEST_F(LibraryTransfer, KeyValidationRetriesThroughServerErrors) {
  APIRequest::setRetryDelayUnitForTesting(std::chrono::milliseconds(10));
  writeText(src_ / "one.txt", "one\n");
  startCloud();
  startTransferPeer();
  Recorder r;
  {
    Upload up;
    configureUpload(up, r, flakyKey_, {(src_ / "one.txt").string()}, "/store");
    EXPECT_EQ(run(up), TransferState::COMPLETED) << r.stateText() << r.errorText();
  }
  APIRequest::setRetryDelayUnitForTesting(std::chrono::milliseconds(1000));
  EXPECT_EQ(validationsAnswered(500), 2);
  EXPECT_EQ(validationsAnswered(200), 1);
  EXPECT_EQ(readText(bucket_ / "store" / "one.txt"), "one\n");
  EXPECT_EQ(statsPosts().size(), 1u);
}

// A key the service refuses, and a key that may not use the configured server: the run fails
// before any connection to the transfer server, with the error the situation calls for.
TEST_F(LibraryTransfer, RefusedKeyAndForbiddenServerFailBeforeConnecting) {
  writeText(src_ / "one.txt", "one\n");
  startCloud();
  startTransferPeer();
  struct Case {
    const char* what;
    std::string key;
    TransferErrorType error;
    std::string message;  // "" = any
    bool urlList;         // a download given its server as an engine URL list
  };
  const Case cases[] = {
      {"refused key", refusedKey_, TransferErrorType::INVALID_API_KEY, kRefusedText, false},
      {"server not permitted", otherHostKey_, TransferErrorType::INVALID_SERVER_FOR_API_KEY, "",
       false},
      {"URL list server not permitted", otherHostKey_,
       TransferErrorType::INVALID_SERVER_FOR_API_KEY, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    {
      std::unique_ptr<Transfer> t;
      if (c.urlList) {
        auto down = std::make_unique<Download>();
        configureDownload(*down, r, c.key, {"one.txt"}, "store", dir_.path() / "download");
        t = std::move(down);
      } else {
        auto up = std::make_unique<Upload>();
        configureUpload(*up, r, c.key, {(src_ / "one.txt").string()}, "/store");
        t = std::move(up);
      }
      EXPECT_EQ(run(*t), TransferState::FAILED) << r.stateText() << r.errorText();
      EXPECT_EQ(t->getTransferState(), TransferState::FAILED);
    }
    const auto errors = r.errors();
    ASSERT_EQ(errors.size(), 1u) << r.errorText();
    EXPECT_EQ(errors[0]->getErrorType(), c.error) << r.errorText();
    if (!c.message.empty()) {
      EXPECT_EQ(errors[0]->getErrorMessage(), c.message);
    }
    EXPECT_FALSE(errors[0]->getErrorMessage().empty());
    // The key never shows in the error text.
    EXPECT_EQ(errors[0]->getErrorMessage().find(c.key), std::string::npos);
    ASSERT_FALSE(r.states().empty());
    EXPECT_EQ(r.states().back(), TransferState::FAILED) << r.stateText();
    EXPECT_FALSE(r.sawState(TransferState::CONNECTING)) << r.stateText();
    const auto post = r.events(TransferEventType::POST_TRANSFER_EVENT);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0]->getEventData("status"), "FAILURE");
  }
  EXPECT_TRUE(peerEvents("connect").empty()) << "the transfer server was contacted";
  EXPECT_TRUE(statsPosts().empty()) << "statistics were published for a failed validation";
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "one.txt"));
}

// The first two attempts lose their data channel in the middle (the peer drops the first two
// sessions); the third completes. Files completed in an attempt are not sent again, a file cut
// off is resumed from what the other side holds. The faulty sessions are paced so that the
// completion of a file reaches the client well before the drop (a completion still in flight
// when the channel breaks is lost, and that file is rightly sent again).
class LibraryRestart : public LibraryTransfer {
 protected:
  void run(bool upload) {
    constexpr uint64_t kSize = 3ull * 1000 * 1000;
    constexpr uint64_t kDropAt = 4ull * 1000 * 1000;
    const fs::path tree = upload ? src_ / "four" : bucket_ / "store" / "four";
    const fs::path dest = dir_.path() / "download";
    fs::create_directories(dest);
    for (int i = 0; i < 4; ++i)
      writePattern(tree / ("f" + std::to_string(i) + ".bin"), kSize, 20 + i);
    const auto source = treeDigests(tree);
    startCloud();
    startTransferPeer({"--fault-sessions", "2", "--fault",
                       "data:drop-after=" + std::to_string(kDropAt), "--fault", "data:pace=20"});
    Recorder r;
    {
      std::unique_ptr<Transfer> t;
      if (upload) {
        auto up = std::make_unique<Upload>();
        configureUpload(*up, r, goodKey_, {tree.string()}, "/store");
        t = std::move(up);
      } else {
        auto down = std::make_unique<Download>();
        configureDownload(*down, r, goodKey_, {"four"}, "store", dest);
        t = std::move(down);
      }
      EXPECT_EQ(LibraryTransfer::run(*t), TransferState::COMPLETED)
          << r.stateText() << r.errorText();
      const TransferStats st = t->getDetailedTransferStats();
      EXPECT_EQ(st._restarts, 2);
      EXPECT_EQ(st._exitCode, 0);
      EXPECT_EQ(st._filesToTransfer, 4u);
      EXPECT_EQ(st._filesTransferred, 4u);
      EXPECT_EQ(st._filesInError, 0u);
    }
    EXPECT_EQ(treeDigests(upload ? bucket_ / "store" / "four" : dest / "four"), source);
    EXPECT_EQ(peerEvents("control_session").size(), 3u);
    EXPECT_EQ(peerEvents("fault").size(), 2u);

    const auto restarts = r.events(TransferEventType::RESTART_EVENT);
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[0]->getEventData(TransferEvent::RestartCount_KeyName), "1");
    EXPECT_EQ(restarts[1]->getEventData(TransferEvent::RestartCount_KeyName), "2");
    EXPECT_EQ(r.states().back(), TransferState::COMPLETED) << r.stateText();
    EXPECT_FALSE(r.sawState(TransferState::FAILED)) << r.stateText();

    // Per file and data channel: a file crosses whole once, or in pieces each of which resumes
    // within what the previous one delivered; a finished file never crosses again.
    int resumed = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "four/f" + std::to_string(i) + ".bin";
      const auto pieces = fileBytes(name);
      ASSERT_FALSE(pieces.empty()) << name;
      int64_t end = -1;
      for (const auto& [port, piece] : pieces) {
        const auto [offset, bytes] = piece;
        if (end < 0) {
          EXPECT_EQ(offset, 0) << name << " on data channel " << port;
        } else {
          EXPECT_LT(end, static_cast<int64_t>(kSize))
              << name << " was sent again on data channel " << port << " after it was complete";
          EXPECT_GT(offset, 0) << name << " started again from 0 on data channel " << port;
          EXPECT_LE(offset, end) << name << " on data channel " << port;
        }
        end = offset + bytes;
      }
      EXPECT_EQ(end, static_cast<int64_t>(kSize)) << name;
      if (pieces.size() > 1)
        ++resumed;
    }
    EXPECT_GE(resumed, 1) << "no file was resumed";

    const auto posts = statsPosts();
    ASSERT_EQ(posts.size(), 1u);
    const Json::Value doc = checkedStatsBody(posts[0]);
    EXPECT_EQ(doc["transferStatus"].asString(), "SUCCESS");
    EXPECT_EQ(doc["direction"].asString(), upload ? "UPLOAD" : "DOWNLOAD");
    EXPECT_EQ(doc["filesTransferred"].asUInt64(), 4u);
  }
};

TEST_F(LibraryRestart, UploadRestartsTwiceAndCarriesCompletedFilesOver) {
  run(true);
}

TEST_F(LibraryRestart, DownloadRestartsTwiceAndCarriesCompletedFilesOver) {
  run(false);
}

// ---- File encryption --------------------------------------------------------------------------

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
constexpr const char* kIvHex = "0f0e0d0c0b0a09080706050403020100";

// Decrypts `stored` with the openssl program; returns the plain text's file.
fs::path decryptWithOpenssl(const fs::path& stored, const fs::path& out) {
  const ferrybox::test::ProcessResult r = ferrybox::test::runProcess(
      "/usr/bin/openssl", {"enc", "-d", "-aes-256-ctr", "-K", kKeyHex, "-iv", kIvHex, "-in",
                           stored.string(), "-out", out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return out;
}

const std::string kEncryption =
    std::string("{\"key\":\"") + kKeyHex + "\",\"iv\":\"" + kIvHex + "\"}";

class LibraryEncryption : public LibraryTransfer {
 protected:
  void upload(const std::vector<std::string>& files, Recorder& r) {
    Upload up;
    configureUpload(up, r, goodKey_, files, "/store");
    up.setFileEncryption(kEncryption);
    EXPECT_EQ(run(up), TransferState::COMPLETED) << r.stateText() << r.errorText();
  }
};

TEST_F(LibraryEncryption, StoredObjectsDecryptToTheOriginals) {
  writeText(src_ / "note.txt", "a short secret note\n");
  writePattern(src_ / "data.bin", 2ull * 1000 * 1000 + 17, 31);
  startCloud();
  startTransferPeer();
  Recorder r;
  upload({(src_ / "note.txt").string(), (src_ / "data.bin").string()}, r);
  for (const char* name : {"note.txt", "data.bin"}) {
    SCOPED_TRACE(name);
    const fs::path stored = bucket_ / "store" / name;
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(fs::file_size(stored), fs::file_size(src_ / name));
    EXPECT_NE(sha256File(stored), sha256File(src_ / name)) << "stored in clear";
    const fs::path plain = decryptWithOpenssl(stored, dir_.path() / (std::string(name) + ".dec"));
    EXPECT_EQ(sha256File(plain), sha256File(src_ / name));
  }

  // A download with the same key decrypts as it writes.
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  Recorder dr;
  {
    Download down;
    configureDownload(down, dr, goodKey_, {"note.txt", "data.bin"}, "store", dest);
    down.setFileEncryption(kEncryption);
    EXPECT_EQ(run(down), TransferState::COMPLETED) << dr.stateText() << dr.errorText();
  }
  for (const char* name : {"note.txt", "data.bin"})
    EXPECT_EQ(sha256File(dest / name), sha256File(src_ / name)) << name;
}

// The first attempt loses its data channel in the middle of the file; the restart resumes at
// the server's offset and the stored object still decrypts to the original as one stream.
TEST_F(LibraryEncryption, ResumedUploadStillDecryptsToTheOriginal) {
  constexpr uint64_t kSize = 8ull * 1000 * 1000 + 5;
  constexpr uint64_t kDropAt = 3ull * 1000 * 1000;
  writePattern(src_ / "big.bin", kSize, 41);
  startCloud();
  startTransferPeer(
      {"--fault-sessions", "1", "--fault", "data:drop-after=" + std::to_string(kDropAt)});
  Recorder r;
  upload({(src_ / "big.bin").string()}, r);
  EXPECT_EQ(r.events(TransferEventType::RESTART_EVENT).size(), 1u);
  const auto pieces = fileBytes("big.bin");
  ASSERT_EQ(pieces.size(), 2u) << "expected a dropped and a resumed data channel";
  const auto [offset1, bytes1] = pieces.begin()->second;
  const auto [offset2, bytes2] = pieces.rbegin()->second;
  EXPECT_EQ(offset1, 0);
  EXPECT_GE(bytes1, static_cast<int64_t>(kDropAt));
  EXPECT_GT(offset2, 0) << "the restart sent the file from the beginning";
  EXPECT_EQ(offset2 + bytes2, static_cast<int64_t>(kSize));
  const fs::path stored = bucket_ / "store" / "big.bin";
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_NE(sha256File(stored), sha256File(src_ / "big.bin")) << "stored in clear";
  const fs::path plain = decryptWithOpenssl(stored, dir_.path() / "big.dec");
  EXPECT_EQ(sha256File(plain), sha256File(src_ / "big.bin"));
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::library::runInNamespace(argc, argv);
}
