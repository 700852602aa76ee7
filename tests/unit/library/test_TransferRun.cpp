// The run of a transfer without a transfer server: the restart rules and delays, property
// validation through startTransfer, cancel in its phases, the engine notification sinks and the
// statistics record. Service requests go to a scripted HTTP helper; connection attempts go to a
// loopback TCP port on which nothing listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cte_session.hpp"
#include "engine/msgbrkr_cmds.hpp"
#include "engine/notifications.hpp"
#include "library/DuroUtil.hpp"
#include "library/TransferImpl.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "library/ValidationException.hpp"
#include "library_test_doubles.hpp"
#include "service/APIKeyVerify.hpp"
#include "service/APIRequest.hpp"
#include "service/HttpHelper.hpp"
#include "service/NetworkInfoProvider.hpp"

namespace Halvoric::Qrv {
namespace {

using test::FixedProvider;
using test::key;

// Answers key validations from a function (default: 200 with a statistics URL) and statistics
// posts with 200; counts both and lets a test wait for the first validation request.
class ServiceHelper : public HttpHelper {
 public:
  // Both GET overloads go to get, which counts the request and answers with the current scripted
  // response.
  HttpResponse performGet(const std::string& url) override { return get(url); }
  HttpResponse performGet(const HttpRequest& request) override {
    return get(request.getUrl().getUrl());
  }
  // Every POST is counted and answered with 200 and an empty JSON object; the body is kept so a
  // test can check the statistics that were sent.
  HttpResponse performPost(const HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_posts;
    _lastPostBody = request.getBody();
    return HttpResponse(200, "OK", "{}");
  }

  // Sets the answer for all later GETs until the next reset.
  void answerGetsWith(HttpResponse response) {
    std::lock_guard<std::mutex> lock(_mutex);
    _getAnswer = std::move(response);
  }
  // Called from each test's SetUp, so counts and scripted answers never carry over between tests;
  // the answer goes back to 200 with a statistics URL.
  void reset() {
    std::lock_guard<std::mutex> lock(_mutex);
    _gets = 0;
    _posts = 0;
    _lastPostBody.clear();
    _getAnswer = HttpResponse(200, "OK", R"({"transferStatsUrl":"http://127.0.0.1:9/stats"})");
  }
  // Blocks for up to 60 seconds until count GETs have arrived and returns false on time-out. get
  // counts and notifies under the same mutex, so no wake-up is missed.
  bool waitForGets(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _gets >= count; });
  }
  int gets() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _gets;
  }
  int posts() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _posts;
  }
  std::string lastPostBody() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastPostBody;
  }

 private:
  // Runs on whichever thread the transfer makes its request from, hence the lock.
  HttpResponse get(const std::string&) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_gets;
    _changed.notify_all();
    return _getAnswer;
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  int _gets = 0;
  int _posts = 0;
  std::string _lastPostBody;
  HttpResponse _getAnswer{200, "OK", R"({"transferStatsUrl":"http://127.0.0.1:9/stats"})"};
};

// Both are registered by address in the environment below, so they have static storage and outlive
// every test.
FixedProvider gProvider("run-host.example", "198.51.100.7");
ServiceHelper gService;

// Sets the library up once before the first test of the binary and cleans it up after the last.
// Its HTTP requests are answered by the registered helper.
class FrontEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TransferLibraryImpl::initialize("run-test-key");
    TransferLibraryImpl::registerNetworkInfoProvider(&gProvider);
    TransferLibraryImpl::registerHTTPClient(&gService);
    TransferLibraryImpl::setAPIUrl("http://127.0.0.1:9");
  }
  void TearDown() override { TransferLibraryImpl::cleanup(); }
};

// Registering during static initialisation makes gtest run the environment without a call in main;
// gtest owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const frontEnvironment =
    ::testing::AddGlobalTestEnvironment(new FrontEnvironment);

// A loopback TCP port that is bound but never listens: every connect to it is refused, and no
// other socket can take the port while the object lives.
class DeadPort {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. No listen
  // follows, so connects are refused. If socket or bind fails, the port stays 0, which each test
  // checks first.
  DeadPort() {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (_fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socklen_t length = sizeof address;
      getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
      _port = ntohs(address.sin_port);
    }
  }
  // Closing the descriptor releases the port.
  ~DeadPort() {
    if (_fd >= 0) {
      close(_fd);
    }
  }
  // Copying is deleted so the descriptor is closed only once.
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::uint16_t port() const { return _port; }

 private:
  int _fd = -1;
  std::uint16_t _port = 0;
};

// Opens the protected run operations and the run state to the tests.
class TestTransfer : public TransferImpl {
 public:
  // Sends every log line into _log. The logger may write from the run's thread, so appends and
  // reads share _logMutex.
  explicit TestTransfer(TransferDirection direction = TransferDirection::UPLOAD)
      : TransferImpl(direction) {
    _logger->setLogFunction([this](const std::string&, const std::string& line) {
      std::lock_guard<std::mutex> lock(_logMutex);
      _log += line;
    });
  }
  using TransferImpl::_logger;
  using TransferImpl::_trackStats;
  using TransferImpl::_transferEventSignal;
  using TransferImpl::forceTransferState;
  using TransferImpl::updateTransferStats;

  // Returns a copy taken under the lock, so it can be searched while the run may still be logging.
  std::string log() {
    std::lock_guard<std::mutex> lock(_logMutex);
    return _log;
  }

 private:
  std::mutex _logMutex;
  std::string _log;
};

// Everything a transfer delivered, recorded on the delivery thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TransferState> states;
  std::vector<std::shared_ptr<const TransferEvent>> events;
  std::vector<std::shared_ptr<const TransferError>> errors;
  std::vector<std::shared_ptr<const TransferProgress>> progress;

  // Each callback appends under the mutex and wakes waiters. Callbacks run on the delivery side,
  // so tests read the vectors after waitForCompletion or waitForDelivery, or through the locked
  // helpers.
  void attach(TransferImpl& transfer) {
    transfer.subscribeForTransferStateEvents([this](std::shared_ptr<const TransferStateEvent> e) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(e->getTransferState());
      changed.notify_all();
    });
    transfer.subscribeForTransferEvents([this](std::shared_ptr<const TransferEvent> e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      changed.notify_all();
    });
    transfer.subscribeForTransferErrors([this](std::shared_ptr<const TransferError> e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e);
      changed.notify_all();
    });
    transfer.subscribeForTransferProgress([this](std::shared_ptr<const TransferProgress> p) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.push_back(p);
      changed.notify_all();
    });
  }
  // Waits up to 60 seconds for any event of the given type; false on time-out.
  bool waitForEvent(TransferEventType type) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const auto& e) { return e->getEventType() == type; });
    });
  }
  // Copies the matching events under the lock, in delivery order.
  std::vector<std::shared_ptr<const TransferEvent>> eventsOf(TransferEventType type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<const TransferEvent>> out;
    for (const auto& e : events) {
      if (e->getEventType() == type) {
        out.push_back(e);
      }
    }
    return out;
  }
  int count(TransferState state) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(states.begin(), states.end(), state));
  }
};

// Properties of a run that reaches the connection stage: files, the URL list of a dead port
// (the built-in CA certificate is already set), an API key and a number of restarts.
void prepareDeadPortRun(TransferImpl& transfer, const DeadPort& port, int restarts,
                        const std::string& apiKey) {
  // The file name only has to pass validation; each run here ends at the refused connection.
  transfer.setFiles({"/nonexistent/run-test-file"});
  transfer.setConfigProperty(key("destination_dir"), "/uploads");
  // The mxtcp URL of the dead port, so every connection attempt is refused.
  transfer.setConfigProperty(key("url_list"), "mxtcp://127.0.0.1:" + std::to_string(port.port()));
  transfer.setConfigProperty(key("api_key"), apiKey);
  // The number of restarts after the first attempt: 0 gives one attempt, 2 gives three.
  transfer.setRetries(restarts);
}

class TransferRunTest : public ::testing::Test {
 protected:
  // Fresh counters and answer, an empty key cache so each test's key is validated again, and the
  // library key that some validation cases clear.
  void SetUp() override {
    gService.reset();
    APIKeyVerify::clearKeyCacheForTesting();
    TransferLibraryImpl::setApiKey("run-test-key");
  }
  // Restores the restart delays and the request retry unit that the plain TEST cases for restart
  // delays expect, since several tests here change them.
  void TearDown() override {
    TransferImpl::setRestartDelaysForTesting(std::chrono::milliseconds(10000),
                                             std::chrono::milliseconds(30000));
    APIRequest::setRetryDelayUnitForTesting(std::chrono::milliseconds(1000));
  }
};

// ---- Restart rules and delays -----------------------------------------------------------------

TEST(TransferRestartRules, ShouldRestartByCodeAndState) {
  struct Case {
    int code;
    TransferState state;
    bool restart;
  };
  // Codes 63, 65, 41, 38 and 61 restart in the states shown; 15, 17, 33, 58, 59, 60 and 64 do not
  // restart from FAILURE. CANCELLING and CANCELLED stop any restart, and 41 does not restart from
  // DISCONNECTED while 63 does.
  const Case cases[] = {
      {63, TransferState::FAILURE, true},      {63, TransferState::DISCONNECTED, true},
      {65, TransferState::TRANSFERRING, true}, {63, TransferState::CANCELLING, false},
      {65, TransferState::CANCELLED, false},   {15, TransferState::FAILURE, false},
      {17, TransferState::FAILURE, false},     {33, TransferState::FAILURE, false},
      {58, TransferState::FAILURE, false},     {59, TransferState::FAILURE, false},
      {60, TransferState::FAILURE, false},     {64, TransferState::FAILURE, false},
      {41, TransferState::FAILURE, true},      {38, TransferState::FAILURE, true},
      {61, TransferState::FAILURE, true},      {41, TransferState::DISCONNECTED, false},
      {61, TransferState::CANCELLED, false},   {0, TransferState::COMPLETED, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferImpl::shouldRestart(c.code, c.state), c.restart)
        << "code " << c.code << " state " << static_cast<int>(c.state);
  }
}

TEST(TransferRestartRules, RestartDelaysGrowToTheCap) {
  // With a 10 s base and a 30 s cap: restarts 1 and 2 wait the base, the third 11000 ms, the
  // fourth 20000 ms, then the cap. Counts out of range, including 0 and INT_MAX, stay between base
  // and cap.
  const std::int64_t expected[] = {10000, 10000, 11000, 20000, 30000, 30000};
  for (int n = 1; n <= 6; ++n) {
    EXPECT_EQ(TransferImpl::restartDelay(n).count(), expected[n - 1]) << "restart " << n;
  }
  for (int n : {0, 15, 54, 55, 64, 1000, INT_MAX}) {
    const auto delay = TransferImpl::restartDelay(n).count();
    EXPECT_GE(delay, 10000) << n;
    EXPECT_LE(delay, 30000) << n;
  }
  EXPECT_EQ(TransferImpl::restartDelay(INT_MAX).count(), 30000);
}

TEST(TransferRestartRules, ExponentialWaitNeverOverflows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The AWS form doubles the base n times: 1000 * 2^3 = 8000. The other form gives 11000 for n = 3
  // and 37000 for n = 5 with base 10000, and the base itself for a negative n.
  EXPECT_EQ(DuroUtil::getWaitTimeExponentialMillisecondsAWS(3, 1000), 8000U);
  EXPECT_EQ(DuroUtil::getWaitTimeExponentialMilliseconds(3, 10000), 11000U);
  EXPECT_EQ(DuroUtil::getWaitTimeExponentialMilliseconds(5, 10000), 37000U);
  EXPECT_EQ(DuroUtil::getWaitTimeExponentialMilliseconds(-3, 10000), 10000U);
  // 1000 * 2^54 still fits in 64 bits, but 1000 * 2^55 does not, so from 55 on both forms answer
  // the 64-bit maximum instead of wrapping.
  EXPECT_EQ(DuroUtil::getWaitTimeExponentialMillisecondsAWS(54, 1000), 1000ULL << 54);
  for (int n : {55, 63, 64, 1000, INT_MAX}) {
    EXPECT_EQ(DuroUtil::getWaitTimeExponentialMillisecondsAWS(n, 1000), kMax) << n;
    EXPECT_EQ(DuroUtil::getWaitTimeExponentialMilliseconds(n, 10000), kMax) << n;
  }
}

TEST_F(TransferRunTest, RestartDelaySettingScalesTheRule) {
  // The same shape with a 10 ms base and a 25 ms cap: the fourth delay is 20, and the fifth would
  // pass 25 and is capped.
  TransferImpl::setRestartDelaysForTesting(std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(25));
  const std::int64_t expected[] = {10, 10, 11, 20, 25, 25};
  for (int n = 1; n <= 6; ++n) {
    EXPECT_EQ(TransferImpl::restartDelay(n).count(), expected[n - 1]) << "restart " << n;
  }
}

// ---- Validation through startTransfer ---------------------------------------------------------

struct ValidationCase {
  const char* name;
  // Brings the transfer into a state that must fail validation; it may also clear the library key.
  std::function<void(TransferImpl&)> setUp;
  TransferDirection direction;
  std::string property;  // full key
  std::string text;
};

// 64 hex digits are 32 bytes and 32 hex digits are 16 bytes, the sizes the key and IV checks
// require.
const std::string kGoodKeyHex(64, 'a');
const std::string kGoodIvHex(32, 'b');

std::string cryptConfig(const std::string& keyHex, const std::string& ivHex) {
  return R"({"key":")" + keyHex + R"(","iv":")" + ivHex + R"("})";
}

// All an upload needs to pass validation apart from the library key; port 1 is never reached,
// because each case fails first.
void completeUpload(TransferImpl& t) {
  t.setFiles({"a.txt"});
  t.setConfigProperty(key("destination_dir"), "/uploads");
  t.setConfigProperty(key("url_list"), "mxtcp://127.0.0.1:1");
}

TEST_F(TransferRunTest, ValidationFailuresRaiseAnErrorAndThrowTheLastOne) {
  const std::vector<ValidationCase> cases = {
      {"missing api key",
       [](TransferImpl& t) {
         // The key is cleared after the transfer was constructed and is still reported missing, so
         // validation reads the library key at start.
         TransferLibraryImpl::setApiKey("");
         completeUpload(t);
       },
       TransferDirection::UPLOAD, key("api_key"), "Missing API key"},
      {"files named after api key",
       [](TransferImpl& t) {
         // With the files missing as well, the single reported error names files, not api_key.
         TransferLibraryImpl::setApiKey("");
         t.setConfigProperty(key("destination_dir"), "/uploads");
         t.setConfigProperty(key("url_list"), "mxtcp://127.0.0.1:1");
       },
       TransferDirection::UPLOAD, key("files"), "Missing files to transfer"},
      {"missing destination of a download",
       [](TransferImpl& t) {
         t.setFiles({"a.txt"});
         t.setConfigProperty(key("url_list"), "mxtcp://127.0.0.1:1");
       },
       TransferDirection::DOWNLOAD, key("destination_dir"), "Missing destination directory"},
      {"missing servers",
       [](TransferImpl& t) {
         t.setFiles({"a.txt"});
         t.setConfigProperty(key("destination_dir"), "/uploads");
       },
       TransferDirection::UPLOAD, key("url_list"), "Missing target servers"},
      {"servers JSON without servers",
       [](TransferImpl& t) {
         t.setFiles({"a.txt"});
         t.setConfigProperty(key("destination_dir"), "/uploads");
         // An empty servers array fails just like text that is not JSON.
         t.setConfigProperty(key("servers"), "[]");
       },
       TransferDirection::UPLOAD, key("servers"), "Invalid servers JSON"},
      {"servers text that is no JSON",
       [](TransferImpl& t) {
         t.setFiles({"a.txt"});
         t.setConfigProperty(key("destination_dir"), "/uploads");
         t.setConfigProperty(key("servers"), "not json");
       },
       TransferDirection::UPLOAD, key("servers"), "Invalid servers JSON"},
      {"short key",
       [](TransferImpl& t) {
         completeUpload(t);
         t.setFileEncryption(cryptConfig(std::string(62, 'a'), kGoodIvHex));
       },
       TransferDirection::UPLOAD, key("file_crypt_config"),
       "Invalid key size.  The size should be 32 Bytes (256 bits)."},
      {"short iv",
       [](TransferImpl& t) {
         completeUpload(t);
         t.setFileEncryption(cryptConfig(kGoodKeyHex, std::string(30, 'b')));
       },
       TransferDirection::UPLOAD, key("file_crypt_config"),
       "Invalid iv size.  The size should be 16 Bytes (128 bits)."},
      {"key and iv both wrong: the key is named",
       [](TransferImpl& t) {
         completeUpload(t);
         // With both the key and the IV of wrong size, only the key is reported.
         t.setFileEncryption(cryptConfig(std::string(66, 'a'), std::string(2, 'b')));
       },
       TransferDirection::UPLOAD, key("file_crypt_config"),
       "Invalid key size.  The size should be 32 Bytes (256 bits)."},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the library key before each case, because some cases clear it.
    TransferLibraryImpl::setApiKey("run-test-key");
    TestTransfer transfer(c.direction);
    Recorder recorder;
    recorder.attach(transfer);
    c.setUp(transfer);
    try {
      // startTransfer delivers the error to subscribers and throws it. The state stays IDLE and
      // the service sees no request, so validation runs before key verification.
      transfer.startTransfer();
      ADD_FAILURE() << "no exception";
    } catch (const ValidationException& e) {
      EXPECT_EQ(e.getPropertyName(), c.property);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Waits until delivery is over, so the recorder holds everything the failed start raised.
    transfer.waitForCompletion();
    ASSERT_EQ(recorder.errors.size(), 1U);
    EXPECT_EQ(recorder.errors[0]->getErrorType(),
              TransferErrorType::INVALID_TRANSFERCONFIG_PROPERTY);
    EXPECT_EQ(recorder.errors[0]->getErrorProperty(), c.property);
    EXPECT_EQ(recorder.errors[0]->getErrorMessage(), c.text);
    EXPECT_EQ(transfer.getTransferState(), TransferState::IDLE);
    EXPECT_EQ(gService.gets(), 0);
  }
}

TEST_F(TransferRunTest, ValidEncryptionSettingsPass) {
  TestTransfer transfer;
  completeUpload(transfer);
  transfer.setFileEncryption(cryptConfig(kGoodKeyHex, kGoodIvHex));
  // Missing destination forces a failure after the encryption check, so nothing runs.
  transfer.setConfigProperty(key("url_list"), "");
  try {
    transfer.startTransfer();
    ADD_FAILURE() << "no exception";
  } catch (const ValidationException& e) {
    // The failure has to name some other property, which shows the valid key and IV were accepted.
    EXPECT_NE(e.getPropertyName(), key("file_crypt_config"));
  }
}

// ---- Runs against a dead port -----------------------------------------------------------------

TEST_F(TransferRunTest, FailedStartReleasesTheTransferAndNoRetriesMeansOneAttempt) {
  DeadPort port;
  ASSERT_NE(port.port(), 0);
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  // Without files the start fails; the same object must start once corrected.
  transfer.setConfigProperty(key("url_list"), "mxtcp://127.0.0.1:" + std::to_string(port.port()));
  // A start that fails validation leaves the object startable, so the corrected start below runs.
  EXPECT_THROW(transfer.startTransfer(), ValidationException);
  prepareDeadPortRun(transfer, port, 0, "dead-port-key");
  transfer.startTransfer();
  transfer.waitForCompletion();

  // With 0 restarts the run makes one attempt with no RESTART_EVENT, ends on exit code 61 from the
  // refused connection, and the service sees one key GET and one statistics POST with the status
  // FAILED.
  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 1);
  EXPECT_TRUE(recorder.eventsOf(TransferEventType::RESTART_EVENT).empty());
  EXPECT_NE(transfer.log().find("Transfer restart failed with exit code 61.\n"), std::string::npos)
      << transfer.log();
  const auto post = recorder.eventsOf(TransferEventType::POST_TRANSFER_EVENT);
  ASSERT_EQ(post.size(), 1U);
  EXPECT_EQ(post[0]->getEventData("status"), "FAILURE");
  EXPECT_EQ(post[0]->getEventData("destination"), "/");
  EXPECT_EQ(transfer.getTransferStats()._exitCode, 61);
  EXPECT_EQ(gService.gets(), 1);
  EXPECT_EQ(gService.posts(), 1);
  EXPECT_NE(gService.lastPostBody().find(R"("transferStatus":"FAILED")"), std::string::npos)
      << gService.lastPostBody();

  // A finished transfer object starts again, afresh, also after a start that failed.
  transfer.setConfigProperty(key("file_crypt_config"), "{}");
  EXPECT_THROW(transfer.startTransfer(), ValidationException);
  transfer.setConfigProperty(key("file_crypt_config"), cryptConfig(kGoodKeyHex, kGoodIvHex));
  transfer.startTransfer();
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 2);
  EXPECT_EQ(gService.posts(), 2);

  // A final state stays final: a cancel after the run changes nothing.
  EXPECT_EQ(transfer.cancel(), 0);
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  EXPECT_TRUE(recorder.eventsOf(TransferEventType::TRANSFER_CANCELLED_EVENT).empty());
}

// Every attempt is refused. The engine's messages become no errors of their own: the run reports
// its cause once, when it ends, naming the server's address and the number of attempts, before
// the FAILED state.
TEST_F(TransferRunTest, AFailedRunReportsOneErrorNamingItsCause) {
  DeadPort port;
  ASSERT_NE(port.port(), 0);
  // 1 ms delays let the three attempts finish quickly.
  TransferImpl::setRestartDelaysForTesting(std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(1));
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  std::mutex orderMutex;
  std::vector<std::string> order;  // errors and the final states, as delivered
  // These extra subscriptions record the order in which errors and final states arrive across both
  // kinds of delivery.
  transfer.subscribeForTransferErrors([&](std::shared_ptr<const TransferError>) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back("error");
  });
  transfer.subscribeForTransferStateEvents([&](std::shared_ptr<const TransferStateEvent> e) {
    std::lock_guard<std::mutex> lock(orderMutex);
    if (isFinalTransferState(e->getTransferState())) {
      order.push_back(TransferStateEvent::getTransferStateString(e->getTransferState()));
    }
  });
  prepareDeadPortRun(transfer, port, 2, "one-error-key");
  transfer.startTransfer();
  transfer.waitForCompletion();

  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  // Two restarts give three attempts, hence three CONNECTING states.
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 3);
  const std::string refused =
      "Unable to establish a TCP connection with '127.0.0.1:" + std::to_string(port.port()) +
      "': Connection refused";
  ASSERT_EQ(recorder.errors.size(), 1U);
  EXPECT_EQ(recorder.errors[0]->getErrorType(), TransferErrorType::CONNECTION_FAILURE);
  // The message is the last refusal text followed by the attempt count, here 3.
  EXPECT_EQ(recorder.errors[0]->getErrorMessage(),
            refused + "; the transfer gave up after 3 attempts");
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, (std::vector<std::string>{"error", "FAILED"}));
  }
  // Each restart says why the attempt failed.
  EXPECT_NE(transfer.log().find("Transfer attempt 1 failed with exit code 61 (" + refused +
                                "), restarting...\n"),
            std::string::npos)
      << transfer.log();
}

TEST_F(TransferRunTest, CancelDuringRestartDelayEndsTheRunAtOnce) {
  DeadPort port;
  ASSERT_NE(port.port(), 0);
  // A delay far longer than the test's time-out: only the cancel can end it.
  TransferImpl::setRestartDelaysForTesting(std::chrono::minutes(30), std::chrono::minutes(30));
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  prepareDeadPortRun(transfer, port, 3, "delay-key");
  transfer.startTransfer();
  // Waiting for the RESTART_EVENT places the cancel inside the first restart wait.
  ASSERT_TRUE(recorder.waitForEvent(TransferEventType::RESTART_EVENT));
  // The cancel returns 0 and interrupts the wait at once.
  EXPECT_EQ(transfer.cancel(), 0);
  // The run is already CANCELLED (nothing was connected): a second cancel only says so.
  EXPECT_EQ(transfer.cancel(), 0);
  transfer.waitForCompletion();

  EXPECT_EQ(transfer.getTransferState(), TransferState::CANCELLED);
  EXPECT_NE(transfer.log().find("Already cancelled.\n"), std::string::npos);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 1);
  EXPECT_EQ(recorder.count(TransferState::FAILED), 0);
  EXPECT_EQ(recorder.count(TransferState::COMPLETED), 0);
  ASSERT_FALSE(recorder.states.empty());
  EXPECT_EQ(recorder.states.back(), TransferState::CANCELLED);
  const auto restart = recorder.eventsOf(TransferEventType::RESTART_EVENT);
  ASSERT_EQ(restart.size(), 1U);
  // The restart event reports restart 1 of the 3 that were set.
  EXPECT_EQ(restart[0]->getEventData("currentRetry"), "1");
  EXPECT_EQ(restart[0]->getEventData("maxRetries"), "3");
  EXPECT_EQ(restart[0]->getEventMessage(), "Waiting for restart");
  const auto cancelled = recorder.eventsOf(TransferEventType::TRANSFER_CANCELLED_EVENT);
  ASSERT_EQ(cancelled.size(), 1U);
  // A cancel made through this object reports LOCAL as its source; a broker cancel carries its
  // sender instead.
  EXPECT_EQ(cancelled[0]->getSource(), "LOCAL");
  const auto post = recorder.eventsOf(TransferEventType::POST_TRANSFER_EVENT);
  ASSERT_EQ(post.size(), 1U);
  EXPECT_EQ(post[0]->getEventData("status"), "CANCELLED");
  // A cancel is not an error.
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(TransferRunTest, CancelDuringKeyValidationEndsCancelledWithoutError) {
  DeadPort port;
  // The service fails, and the retry waits are far longer than the test's time-out.
  gService.answerGetsWith(HttpResponse(500, "Internal Server Error", ""));
  APIRequest::setRetryDelayUnitForTesting(std::chrono::minutes(10));
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  prepareDeadPortRun(transfer, port, 3, "validation-key");
  transfer.startTransfer();
  // Once the first GET has arrived, the run is inside key validation, waiting to retry.
  ASSERT_TRUE(gService.waitForGets(1));

  try {
    // A second start during a run throws and leaves the running one alone.
    transfer.startTransfer();
    ADD_FAILURE() << "a second start while running was accepted";
  } catch (const ValidationException& e) {
    EXPECT_EQ(std::string(e.what()), "There is already an active transfer");
  }
  EXPECT_EQ(transfer.cancel(), 0);
  transfer.waitForCompletion();

  EXPECT_EQ(transfer.getTransferState(), TransferState::CANCELLED);
  // The cancel ended the retry wait: one GET, no statistics POST and no connection attempt.
  EXPECT_EQ(gService.gets(), 1);
  EXPECT_EQ(gService.posts(), 0);
  EXPECT_TRUE(recorder.errors.empty());
  EXPECT_EQ(recorder.count(TransferState::FAILED), 0);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 0);
  const auto post = recorder.eventsOf(TransferEventType::POST_TRANSFER_EVENT);
  ASSERT_EQ(post.size(), 1U);
  EXPECT_EQ(post[0]->getEventData("status"), "CANCELLED");

  // The cancel belonged to that run: a new start of the same object connects again.
  gService.reset();
  transfer.setRetries(0);
  transfer.startTransfer();
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 1);
  EXPECT_EQ(transfer.getTransferStats()._exitCode, 61);
}

TEST_F(TransferRunTest, CancelRightAfterStartIsNeverLost) {
  // The cancel meets the run in whatever phase it has reached; the end is the same.
  DeadPort port;
  // Twenty rounds give the cancel many chances to land in different phases of the run.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TestTransfer transfer;
    Recorder recorder;
    recorder.attach(transfer);
    prepareDeadPortRun(transfer, port, 3, "race-key");
    transfer.startTransfer();
    EXPECT_EQ(transfer.cancel(), 0);
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getTransferState(), TransferState::CANCELLED);
    EXPECT_EQ(recorder.count(TransferState::FAILED), 0);
    EXPECT_EQ(recorder.count(TransferState::COMPLETED), 0);
    // At most one attempt may start before the cancel lands, and no restart follows.
    EXPECT_LE(recorder.count(TransferState::CONNECTING), 1);
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_TRUE(recorder.eventsOf(TransferEventType::RESTART_EVENT).empty());
    const auto post = recorder.eventsOf(TransferEventType::POST_TRANSFER_EVENT);
    ASSERT_EQ(post.size(), 1U);
    EXPECT_EQ(post[0]->getEventData("status"), "CANCELLED");
  }
}

TEST_F(TransferRunTest, RefusedKeyFailsTheRunWithTheServiceText) {
  DeadPort port;
  // A 401 with a result text: the run fails with INVALID_API_KEY and uses that text as its
  // message.
  gService.answerGetsWith(
      HttpResponse(401, "Unauthorized", R"({"resultCode":"api.key.not.found","result":"nope"})"));
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  prepareDeadPortRun(transfer, port, 0, "refused-key-1234");
  // The library's proxy shows up in the logged request line. It is a library-wide setting, so it
  // is cleared right after the run.
  TransferLibraryImpl::setProxyUrl("http://127.0.0.1:3128");
  transfer.startTransfer();
  transfer.waitForCompletion();
  TransferLibraryImpl::setProxyUrl("");

  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  ASSERT_EQ(recorder.errors.size(), 1U);
  EXPECT_EQ(recorder.errors[0]->getErrorType(), TransferErrorType::INVALID_API_KEY);
  EXPECT_EQ(recorder.errors[0]->getErrorMessage(), "nope");
  EXPECT_EQ(recorder.count(TransferState::FAILED), 1);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 0);
  EXPECT_EQ(gService.posts(), 0);
  // The key appears only masked in the log.
  EXPECT_EQ(transfer.log().find("refused-key-1234"), std::string::npos) << transfer.log();
  EXPECT_NE(transfer.log().find("Failure Validating API Key refu...\n"), std::string::npos)
      << transfer.log();
  EXPECT_NE(transfer.log().find("Url http://127.0.0.1:9 , proxy http://127.0.0.1:3128\n"),
            std::string::npos)
      << transfer.log();
}

TEST_F(TransferRunTest, ServerOutsideThePermittedHostsFailsTheRun) {
  // Checked over the servers the engine would use: the URL list, or a servers document set as
  // a property (which takes precedence over the URL list).
  struct Case {
    const char* name;
    std::string serversJson;
    std::string answer;
  };
  // validAgentsList names the hosts the key may use. In the first case the URL list's loopback
  // host is not listed; in the second the document's host is not listed, even though loopback is.
  const Case cases[] = {
      {"url list", "", R"({"validAgentsList":["Other.Example"]})"},
      {"servers document", R"([{"target":"evil.example","protocols":{"tcp":1}}])",
       R"({"validAgentsList":["127.0.0.1"]})"},
  };
  DeadPort port;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gService.reset();
    gService.answerGetsWith(HttpResponse(200, "OK", c.answer));
    TestTransfer transfer;
    Recorder recorder;
    recorder.attach(transfer);
    prepareDeadPortRun(transfer, port, 0, "hosts-key");
    if (!c.serversJson.empty()) {
      transfer.setConfigProperty(key("servers"), c.serversJson);
    }
    transfer.startTransfer();
    transfer.waitForCompletion();

    EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
    ASSERT_EQ(recorder.errors.size(), 1U);
    EXPECT_EQ(recorder.errors[0]->getErrorType(), TransferErrorType::INVALID_SERVER_FOR_API_KEY);
    EXPECT_EQ(recorder.count(TransferState::CONNECTING), 0);
    EXPECT_EQ(recorder.count(TransferState::FAILED), 1);
    // A refused host fails the run before any connection and sends no statistics POST, but a
    // POST_TRANSFER_EVENT with FAILURE is still raised.
    EXPECT_EQ(gService.posts(), 0);
    const auto post = recorder.eventsOf(TransferEventType::POST_TRANSFER_EVENT);
    ASSERT_EQ(post.size(), 1U);
    EXPECT_EQ(post[0]->getEventData("status"), "FAILURE");
  }
}

TEST_F(TransferRunTest, PermittedHostsAreComparedWithoutCase) {
  DeadPort port;
  // The permitted list names the URL list's host, so the check passes and the run goes on to the
  // dead port.
  gService.answerGetsWith(HttpResponse(200, "OK", R"({"validAgentsList":["127.0.0.1"]})"));
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  prepareDeadPortRun(transfer, port, 0, "hosts-ok-key");
  transfer.startTransfer();
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getTransferState(), TransferState::FAILED);
  // The host passed: the run got to its connection, and its one error is the refused port.
  ASSERT_EQ(recorder.errors.size(), 1U);
  EXPECT_EQ(recorder.errors[0]->getErrorType(), TransferErrorType::CONNECTION_FAILURE);
  EXPECT_EQ(recorder.count(TransferState::CONNECTING), 1);
}

TEST_F(TransferRunTest, CancelBeforeStart) {
  TestTransfer transfer;
  // Verbose logging is switched on; the two cancel lines are searched for below.
  transfer._logger->setVerbose(true);
  Recorder recorder;
  recorder.attach(transfer);
  // A cancel before any start moves the transfer straight to CANCELLED with one state event; the
  // second cancel returns 0 and only logs.
  EXPECT_EQ(transfer.cancel(), 0);
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getTransferState(), TransferState::CANCELLED);
  EXPECT_NE(transfer.log().find("No started transfer, cancel.\n"), std::string::npos);
  EXPECT_EQ(transfer.cancel(), 0);
  EXPECT_NE(transfer.log().find("Already cancelled.\n"), std::string::npos);
  ASSERT_EQ(recorder.states.size(), 1U);
  EXPECT_EQ(recorder.states[0], TransferState::CANCELLED);
}

// ---- Engine notification sinks ----------------------------------------------------------------

template <std::size_t N>
void setField(char (&field)[N], const std::string& text) {
  // Zero-fills the whole array and copies at most N - 1 bytes, so the field always ends in NUL and
  // longer text is cut.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

msgbrkr_cmdbroadcast brokerCommand(int id, const std::string& source) {
  msgbrkr_cmdbroadcast command{};
  command.cmd_name_key = id;
  setField(command.cmd_source, source);
  setField(command.manager_name, "manager");
  // -1 in throttle, floor and ceiling; the bandwidth cases show a throttle of -1 reported as 0.
  command.throttle = -1;
  command.floor = -1;
  command.ceiling = -1;
  return command;
}

TEST_F(TransferRunTest, NullNotificationDataIsIgnored) {
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  transfer._trackStats = true;
  // Every code from CLNT_STATISTICS to CLNT_NAMECOLLISION with null data, a session status of 0
  // and an unknown code: none of them delivers anything or changes the IDLE state, even with
  // statistics tracking on.
  for (int code = CLNT_STATISTICS; code <= CLNT_NAMECOLLISION; ++code) {
    transfer.processCoreNotification(code, nullptr);
  }
  transfer.processCoreNotification(CLNT_SESSION_STATUS, NOTIFY_INT_DATA(0));
  transfer.processCoreNotification(4711, nullptr);
  transfer._transferEventSignal.waitForDelivery();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_TRUE(recorder.progress.empty());
  EXPECT_TRUE(recorder.states.empty());
  EXPECT_EQ(transfer.getTransferState(), TransferState::IDLE);
}

TEST_F(TransferRunTest, BandwidthCommandsGiveBitsPerSecond) {
  // Remote means a source other than this host; LocalSource names this host as the source;
  // LocalIssuer leaves the source empty and names this host as the issuer.
  enum class From { Remote, LocalSource, LocalIssuer };
  struct Case {
    int throttle;
    From from;
    std::string bits;
    std::string source;
  };
  TestTransfer transfer;
  const std::string localHost = transfer.getLocalHostnameFromLibrary();
  // The broker's bytes per second become bits: 1000 * 8 = 8000 and 2147483647 * 8 = 17179869176,
  // while -1 gives 0.
  const Case cases[] = {
      {-1, From::Remote, "0", "REMOTE"},
      {1000, From::Remote, "8000", "REMOTE"},
      {2147483647, From::Remote, "17179869176", "REMOTE"},
      {125, From::LocalSource, "1000", "LOCAL"},
      // The library's own throttle call names no source and this host as the issuer.
      {250, From::LocalIssuer, "2000", "LOCAL"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    // A new transfer and recorder for each case, so each case sees exactly one event.
    TestTransfer t;
    recorder.attach(t);
    msgbrkr_cmdbroadcast command =
        brokerCommand(BRKRCMD_SETBANDWITH, c.from == From::LocalSource ? localHost
                                           : c.from == From::Remote    ? "manager.remote"
                                                                       : "");
    if (c.from == From::LocalIssuer)
      setField(command.issuer_name, localHost);
    command.throttle = c.throttle;
    t.processCoreNotification(CLNT_REMOTE_COMMAND, &command);
    t._transferEventSignal.waitForDelivery();
    ASSERT_EQ(recorder.events.size(), 1U) << c.throttle;
    const auto& event = recorder.events[0];
    EXPECT_EQ(event->getEventType(), TransferEventType::BANDWIDTH_THROTTLE_EVENT);
    EXPECT_EQ(event->getEventData("BANDWIDTH_THROTTLE"), c.bits) << c.throttle;
    EXPECT_EQ(event->getSource(), c.source) << c.throttle;
  }
}

TEST_F(TransferRunTest, BrokerCommandsRaiseEventsAndStates) {
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  // Forces CONNECTED without a run, so the broker commands act on a connected transfer.
  transfer.forceTransferState(TransferState::CONNECTED);

  // The wait command gives a TRANSFER_QUEUED event with the estimate and the command source as
  // message, plus the QUEUED state; the run command that follows adds neither.
  msgbrkr_cmdbroadcast wait = brokerCommand(BRKRCMD_COMPONENT_WAIT, "queue.example");
  wait.waitTimeEstimate = 42;
  transfer.processCoreNotification(CLNT_REMOTE_COMMAND, &wait);
  msgbrkr_cmdbroadcast run = brokerCommand(BRKRCMD_COMPONENT_RUN, "queue.example");
  transfer.processCoreNotification(CLNT_REMOTE_COMMAND, &run);
  // A broker cancel gives CANCELLING and a cancel event whose source is the command's source.
  msgbrkr_cmdbroadcast cancel = brokerCommand(BRKRCMD_CANCEL, "operator.example");
  transfer.processCoreNotification(CLNT_REMOTE_COMMAND, &cancel);
  char fileName[] = "late-file.bin";
  transfer.processCoreNotification(CLNT_PREFILE, fileName);  // after CANCELLING: not delivered
  transfer._transferEventSignal.waitForDelivery();

  ASSERT_EQ(recorder.events.size(), 2U);
  EXPECT_EQ(recorder.events[0]->getEventType(), TransferEventType::TRANSFER_QUEUED);
  EXPECT_EQ(recorder.events[0]->getEventData("WAIT_TIME_ESTIMATE"), "42");
  EXPECT_EQ(recorder.events[0]->getEventMessage(), "queue.example");
  EXPECT_EQ(recorder.events[1]->getEventType(), TransferEventType::TRANSFER_CANCELLED_EVENT);
  EXPECT_EQ(recorder.events[1]->getSource(), "operator.example");
  EXPECT_EQ(recorder.states,
            (std::vector<TransferState>{TransferState::QUEUED, TransferState::CANCELLING}));
}

TEST_F(TransferRunTest, SessionFileAndConnectionNotifications) {
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  transfer.forceTransferState(TransferState::CONNECTED);

  // Of the two session statuses, exactly one state results: TRANSFERRING.
  transfer.processCoreNotification(CLNT_SESSION_STATUS, NOTIFY_INT_DATA(1));
  transfer.processCoreNotification(CLNT_SESSION_STATUS, NOTIFY_INT_DATA(2));
  char fileName[] = "dir/file.bin";
  transfer.processCoreNotification(CLNT_PREFILE, fileName);
  protocol_connection_info connection{};
  connection.connectedProtocol = 1;
  setField(connection.connectedHostName, "srv.example");
  setField(connection.usedRelay, "relay.example");
  // Protocol 1 is reported as mxtcp in the event and as TCP in the log, and the connected host
  // becomes the statistics server.
  transfer.processCoreNotification(CLNT_PROTOCONNECTION, &connection);
  protocol_fallback_info fallback{2, 0};
  // The fallback and the name collision add no event.
  transfer.processCoreNotification(CLNT_PROTOFALLBACK, &fallback);
  char collision[] = "renamed.bin";
  transfer.processCoreNotification(CLNT_NAMECOLLISION, collision);
  transfer._transferEventSignal.waitForDelivery();

  EXPECT_EQ(recorder.states, (std::vector<TransferState>{TransferState::TRANSFERRING}));
  ASSERT_EQ(recorder.events.size(), 2U);
  EXPECT_EQ(recorder.events[0]->getEventType(), TransferEventType::PRE_FILE_EVENT);
  EXPECT_EQ(recorder.events[0]->getEventMessage(), "dir/file.bin");
  EXPECT_EQ(recorder.events[1]->getEventType(), TransferEventType::PRE_TRANSFER_EVENT);
  EXPECT_EQ(recorder.events[1]->getEventMessage(), "mxtcp");
  EXPECT_EQ(recorder.events[1]->getEventData("connected_server"), "srv.example");
  EXPECT_EQ(recorder.events[1]->getEventData("used_relay"), "relay.example");
  EXPECT_EQ(transfer.getTransferStats()._server, "srv.example");
  EXPECT_NE(
      transfer.log().find("Successfully connected using 'TCP' to server: 'srv.example' via relay: "
                          "'relay.example'\n"),
      std::string::npos)
      << transfer.log();
}

TEST_F(TransferRunTest, StatisticsNotificationsGiveProgressAndTheRecord) {
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  cte_stats_record record{};
  std::strcpy(record.csr_protocol, "TCP");
  record.csr_bytesToTransfer = 1000;
  record.csr_totalBytesTransferred = 400;
  record.csr_sessionBytesTransferred = 400;
  record.csr_nwsent = 400;  // written whole to the data channel: the bytes moved
  record.csr_nwacked = 400;
  record.csr_filesToTransfer = 3;
  record.csr_filesTransferred = 1;
  record.csr_filesSkipped = 1;
  record.csr_failedFiles = 1;
  record.csr_transferStartTime = 1'000'000;
  record.csr_transferEndTime = 3'000'000;
  record.csr_timestamp = 3'000'000;

  transfer.processCoreNotification(CLNT_STATISTICS, &record);  // not tracking: no progress
  transfer._trackStats = true;
  transfer.processCoreNotification(CLNT_STATISTICS, &record);
  transfer._transferEventSignal.waitForDelivery();

  ASSERT_EQ(recorder.progress.size(), 1U);
  EXPECT_EQ(recorder.progress[0]->getTotalBytes(), 1000U);
  const TransferStats stats = transfer.getTransferStats();
  EXPECT_EQ(stats._transferProtocol, "TCP");
  EXPECT_EQ(stats._totalBytesToTransfer, 1000U);
  EXPECT_EQ(stats._totalBytesTransferred, 400U);
  EXPECT_EQ(stats._filesToTransfer, 3U);
  EXPECT_EQ(stats._filesTransferred, 1U);
  EXPECT_EQ(stats._filesSkipped, 1U);
  EXPECT_EQ(stats._filesInError, 1U);
  // The duration is the time difference divided by 1000, here 2000; the average is moved bytes
  // times 1000 over the duration: 400 * 1000 / 2000 = 200.
  EXPECT_EQ(stats._transferDuration, 2000U);
  EXPECT_EQ(stats._avgTransferRate, 200U);
  // The host IP comes from the registered provider, and the version is 1.1 without the build text.
  EXPECT_EQ(stats._hostIP, "198.51.100.7");
  EXPECT_EQ(stats._transferId, transfer.getTransferId());
  EXPECT_EQ(stats._version, "1.1");
}

TEST_F(TransferRunTest, DurationAndAverageRules) {
  struct Case {
    std::int64_t start;
    std::int64_t end;
    std::uint64_t movedBytes;
    std::uint64_t duration;
    std::uint64_t average;
  };
  // A missing or reversed time, or a span under 1000, gives 0 for both; no bytes moved keeps the
  // duration but gives an average of 0. In the last row a span of 1000 gives a duration of 1, and
  // the maximum byte count times 1000 would overflow, so the average is clamped to the maximum.
  const Case cases[] = {
      {1'000'000, 3'000'000, 4000, 2000, 2000},
      {0, 3'000'000, 4000, 0, 0},          // no start time
      {1'000'000, 0, 4000, 0, 0},          // no end time
      {3'000'000, 1'000'000, 4000, 0, 0},  // end before start
      {1'000'000, 1'000'500, 4000, 0, 0},  // under a millisecond
      {1'000'000, 3'000'000, 0, 2000, 0},  // nothing moved
      {1, 1'001, std::numeric_limits<std::uint64_t>::max(), 1,
       std::numeric_limits<std::uint64_t>::max()},  // clamped, never wrapped
  };
  TestTransfer transfer;
  for (const Case& c : cases) {
    cte_stats_record record{};
    record.csr_transferStartTime = c.start;
    record.csr_transferEndTime = c.end;
    record.csr_nwsent = c.movedBytes;
    // The same transfer is reused, and each record replaces the values worked out from the one
    // before.
    transfer.updateTransferStats(record);
    const TransferStats stats = transfer.getTransferStats();
    EXPECT_EQ(stats._transferDuration, c.duration) << c.start << " " << c.end;
    EXPECT_EQ(stats._avgTransferRate, c.average) << c.start << " " << c.end;
  }
}

TEST_F(TransferRunTest, EngineMessagesBecomeErrorsByTheCatalogue) {
  TestTransfer transfer;
  Recorder recorder;
  recorder.attach(transfer);
  char credentials[] = "engine text for 41027\n";
  // 41027 is in the catalogue: one INVALID_CREDENTIALS error with the catalogue's message, while
  // the engine's own text only goes to the log.
  transfer.processCoreErrorNotification(nullptr, 41027, 0, credentials,
                                        static_cast<int>(std::strlen(credentials)));
  char unknown[] = "not catalogued";
  // A code that is not in the catalogue only logs its text.
  transfer.processCoreErrorNotification(nullptr, 12345, 0, unknown,
                                        static_cast<int>(std::strlen(unknown)));
  transfer.processCoreErrorNotification(nullptr, 41001, 0, nullptr, -1);  // not CONNECTED
  transfer._transferEventSignal.waitForDelivery();
  ASSERT_EQ(recorder.errors.size(), 1U);
  EXPECT_EQ(recorder.errors[0]->getErrorType(), TransferErrorType::INVALID_CREDENTIALS);
  EXPECT_EQ(recorder.errors[0]->getErrorMessage(),
            "Transfer authentication error due to invalid credentials.");
  EXPECT_NE(transfer.log().find("engine text for 41027\n"), std::string::npos);
  EXPECT_NE(transfer.log().find("not catalogued\n"), std::string::npos);
}

}  // namespace
}  // namespace Halvoric::Qrv
