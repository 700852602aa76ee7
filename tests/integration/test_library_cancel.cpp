// Cancelling a library transfer in each phase of its run, against ferrybox-testpeer: during the
// key validation (the service answers 500 and the validation waits to retry), during a restart
// delay, while connecting (the transfer server stays silent) and while transferring (the peer
// paces the data). Each run must end CANCELLED soon after the cancel: the fixture's watchdog
// fails a run that does not, and the state events end with CANCELED, with nothing after it.
// The fixture runs the program in a network namespace of its own.

#include "library_fixture.hpp"

namespace {

using namespace ferrybox::test::library;

class LibraryCancel : public LibraryTransfer {
 protected:
  // What every cancelled run shows: the final state, the state events ending with CANCELED,
  // no error (unless an attempt failed before the cancel), one local cancel event, the
  // post-transfer event, and a later cancel that changes nothing.
  void expectCancelled(Transfer& t, Recorder& r, TransferState endState,
                       bool attemptFailedBefore = false) {
    EXPECT_EQ(endState, TransferState::CANCELLED) << r.stateText() << r.errorText();
    EXPECT_EQ(t.getTransferState(), TransferState::CANCELLED);
    const auto states = r.states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), TransferState::CANCELLED) << r.stateText();
    EXPECT_EQ(std::count(states.begin(), states.end(), TransferState::CANCELLED), 1)
        << r.stateText();
    EXPECT_FALSE(r.sawState(TransferState::COMPLETED)) << r.stateText();
    EXPECT_FALSE(r.sawState(TransferState::FAILED)) << r.stateText();
    if (!attemptFailedBefore) {
      EXPECT_TRUE(r.errors().empty()) << r.errorText();
    }
    const auto cancelled = r.events(TransferEventType::TRANSFER_CANCELLED_EVENT);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]->getSource(), "LOCAL");
    const auto post = r.events(TransferEventType::POST_TRANSFER_EVENT);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0]->getEventData("status"), "CANCELLED");
    EXPECT_EQ(t.cancel(), 0) << "a cancel after the end";
    EXPECT_EQ(t.getTransferState(), TransferState::CANCELLED);
  }

  // Runs `t` until `ready` holds (or fails the test after `limit`), then cancels it and waits.
  TransferState cancelWhen(Transfer& t, Recorder& r, const std::function<bool()>& ready,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    try {
      t.startTransfer();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "startTransfer refused the transfer: " << e.what();
      return t.getTransferState();
    }
    EXPECT_TRUE(r.waitFor(ready, limit))
        << "the transfer never reached the point to cancel at; " << r.stateText() << r.errorText();
    EXPECT_EQ(t.cancel(), 0);
    // A second cancel is harmless: 1 while the first is under way, 0 once the run has ended.
    const int second = t.cancel();
    EXPECT_TRUE(second == 0 || second == 1) << second;
    // A prompt end: far shorter than anything the run would otherwise wait for.
    return wait(t, std::chrono::seconds(30));
  }
};

// The service answers every validation with 500; the validation waits 3 s (the real retry
// unit) before its second request. A cancel ends the wait at once: no more requests, no error,
// no connection to the transfer server and no statistics.
TEST_F(LibraryCancel, DuringKeyValidation) {
  writeText(src_ / "one.txt", "one\n");
  startCloud();
  startTransferPeer();
  APIRequest::setRetryDelayUnitForTesting(std::chrono::milliseconds(1000));
  Recorder r;
  {
    Upload up;
    configureUpload(up, r, slowKey_, {(src_ / "one.txt").string()}, "/store");
    const TransferState end = cancelWhen(up, r, [&] { return validationsAnswered(500) >= 1; });
    expectCancelled(up, r, end);
  }
  EXPECT_EQ(validationsAnswered(500), 1) << "the validation went on retrying after the cancel";
  EXPECT_FALSE(r.sawState(TransferState::CONNECTING)) << r.stateText();
  EXPECT_TRUE(peerEvents("connect").empty()) << "the transfer server was contacted";
  EXPECT_TRUE(statsPosts().empty());
}

// The first attempt loses its data channel; the restart delay is long (60 s). A cancel during
// the delay ends it at once, and no second attempt starts.
TEST_F(LibraryCancel, DuringARestartDelay) {
  writePattern(src_ / "big.bin", 4ull * 1000 * 1000, 51);
  startCloud();
  startTransferPeer({"--fault", "data:drop-after=1000000"});
  TransferImpl::setRestartDelaysForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
  Recorder r;
  {
    Upload up;
    configureUpload(up, r, goodKey_, {(src_ / "big.bin").string()}, "/store");
    const TransferState end = cancelWhen(up, r, [&] {
      return !r.events(TransferEventType::RESTART_EVENT).empty() &&
             r.sawState(TransferState::DISCONNECTED);
    });
    expectCancelled(up, r, end, true);
  }
  EXPECT_EQ(r.events(TransferEventType::RESTART_EVENT).size(), 1u);
  EXPECT_EQ(peerEvents("control_session").size(), 1u) << "an attempt started after the cancel";
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "big.bin"));
  const auto posts = statsPosts();
  ASSERT_EQ(posts.size(), 1u);
  Json::Value doc;
  std::istringstream s(posts[0]["body"].asString());
  std::string errs;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &doc, &errs)) << errs;
  EXPECT_EQ(doc["transferStatus"].asString(), "CANCELLED");
  EXPECT_EQ(posts[0]["check"].asString(), "ok");
}

// The transfer server takes the connection and its connect line and then says nothing: the
// client is stuck connecting until the cancel.
TEST_F(LibraryCancel, WhileConnecting) {
  writeText(src_ / "one.txt", "one\n");
  startCloud();
  startTransferPeer({"--fault", "connect:silence"});
  Recorder r;
  {
    Upload up;
    configureUpload(up, r, goodKey_, {(src_ / "one.txt").string()}, "/store");
    const TransferState end = cancelWhen(up, r, [&] {
      return r.sawState(TransferState::CONNECTING) && !peerEvents("connect").empty();
    });
    expectCancelled(up, r, end);
  }
  EXPECT_FALSE(r.sawState(TransferState::CONNECTED)) << r.stateText();
  EXPECT_FALSE(r.sawState(TransferState::TRANSFERRING)) << r.stateText();
  EXPECT_TRUE(peerEvents("control_session").empty());
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "one.txt"));
  const auto posts = statsPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0]["body"].asString().find("\"transferStatus\":\"CANCELLED\""), std::string::npos)
      << posts[0]["body"].asString();
}

// The peer paces the data channel; the cancel comes once bytes are moving. The file is never
// completed on the server.
TEST_F(LibraryCancel, WhileTransferring) {
  writePattern(src_ / "big.bin", 20ull * 1000 * 1000, 61);
  startCloud();
  startTransferPeer({"--fault", "data:pace=100"});
  Recorder r;
  {
    Upload up;
    configureUpload(up, r, goodKey_, {(src_ / "big.bin").string()}, "/store");
    const TransferState end = cancelWhen(up, r, [&] {
      if (!r.sawState(TransferState::TRANSFERRING))
        return false;
      for (const auto& p : r.progress())
        if (p->getBytesTransferred() > 0)
          return true;
      return false;
    });
    expectCancelled(up, r, end);
    EXPECT_LT(up.getDetailedTransferStats()._totalBytesTransferred, 20ull * 1000 * 1000);
  }
  EXPECT_TRUE(r.sawState(TransferState::TRANSFERRING)) << r.stateText();
  EXPECT_TRUE(r.events(TransferEventType::RESTART_EVENT).empty());
  EXPECT_EQ(peerEvents("control_session").size(), 1u);
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "big.bin"));
  const auto posts = statsPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0]["body"].asString().find("\"transferStatus\":\"CANCELLED\""), std::string::npos)
      << posts[0]["body"].asString();
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::library::runInNamespace(argc, argv);
}
