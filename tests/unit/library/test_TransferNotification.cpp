#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "library/TransferError.hpp"
#include "library/TransferEvent.hpp"
#include "library/TransferNotification.hpp"
#include "library/TransferProgress.hpp"
#include "library/TransferState.hpp"
#include "library/TransferStateEvent.hpp"

namespace Halvoric::Qrv {
namespace {

using S = TransferState;
using E = TransferEventType;

TEST(TransferNotification, PropertyAccessAndKinds) {
  TransferNotification n("t-1", TransferNotificationType::TRANSFER_EVENT_TYPE);
  n.setProperty("count", 42);
  n.setProperty("name", "abc");
  EXPECT_EQ(n.getTransferId(), "t-1");
  EXPECT_EQ(n.getPropertyString("count"), "42");
  EXPECT_EQ(n.getPropertyInteger("count"), 42u);
  EXPECT_EQ(n.getPropertyString("name"), "abc");
  EXPECT_THROW((void)n.getPropertyInteger("name"), std::bad_cast);

  try {
    (void)n.getPropertyValue("missing");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "INVALID KEY ENTRY: missing");
  }
  EXPECT_THROW((void)n.getPropertyString("missing"), std::out_of_range);
  EXPECT_THROW((void)n.getPropertyInteger("missing"), std::out_of_range);

  // Replacing may change the kind, both ways.
  n.setProperty("count", "many");
  EXPECT_THROW((void)n.getPropertyInteger("count"), std::bad_cast);
  n.setProperty("name", UINT64_MAX);
  EXPECT_EQ(n.getPropertyString("name"), "18446744073709551615");

  // A copy of a subclass keeps every property and the type.
  TransferError error(TransferErrorType::INVALID_API_KEY, "t-2", "bad key");
  TransferNotification sliced = error;
  EXPECT_EQ(sliced.getNotificationType(), TransferNotificationType::TRANSFER_ERROR_TYPE);
  EXPECT_EQ(sliced.getPropertyInteger("error_type"), 39u);
  EXPECT_EQ(sliced.getPropertyString("error_message"), "bad key");
  EXPECT_EQ(sliced.getTransferId(), "t-2");
}

TEST(TransferNotification, ProgressRecord) {
  TransferProgress p("t-3", 500, 1000, 50, 7, 8000000);
  EXPECT_EQ(p.getNotificationType(), TransferNotificationType::TRANSFER_PROGRESS_TYPE);
  EXPECT_EQ(p.getBytesTransferred(), 500u);
  EXPECT_EQ(p.getTotalBytes(), 1000u);
  EXPECT_EQ(p.getPercentComplete(), 50);
  EXPECT_EQ(p.getEstimatedTimeRemaining(), 7u);
  EXPECT_EQ(p.getTransferRate(), 8000000u);
  EXPECT_EQ(p.getPropertyInteger("formattedRate"), 8000000u);
  EXPECT_EQ(p.getPropertyInteger("ETA"), 7u);
  EXPECT_EQ(p.getPropertyInteger("percentComplete"), 50u);
  // A percentage above 100 is never shown.
  EXPECT_EQ(TransferProgress("t", 0, 0, 250, 0, 0).getPercentComplete(), 100);
}

TEST(TransferNotification, StateTexts) {
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "IDLE"},       {1, "STARTED"},      {2, "CONNECTING"},    {3, "CONNECTED"},
      {4, "QUEUED"},     {5, "TRANSFERRING"}, {6, "DISCONNECTING"}, {7, "DISCONNECTED"},
      {8, "FAILURE"},    {9, "CANCELING"},    {10, "FAILED"},       {11, "CANCELED"},
      {12, "COMPLETED"}, {13, "UNKNOWN"},     {42, "UNKNOWN"},      {-1, "UNKNOWN"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(TransferStateEvent::getTransferStateString(static_cast<TransferState>(value)), text)
        << value;
  }
  TransferStateEvent record("t-4", S::CANCELLED);
  EXPECT_EQ(record.getNotificationType(), TransferNotificationType::TRANSFER_STATUS_TYPE);
  EXPECT_EQ(record.getTransferState(), S::CANCELLED);
  EXPECT_EQ(record.getPropertyInteger("TransferState"), 11u);
}

TEST(TransferNotification, EventRecordAndTexts) {
  TransferEvent event(E::BANDWIDTH_THROTTLE_EVENT, "t-5",
                      {{"SOURCE", "REMOTE"},
                       {"BANDWIDTH_THROTTLE", "8000"},
                       {"event_type", "spoofed"},
                       {"event_message", "spoofed"}},
                      "throttled");
  EXPECT_EQ(event.getNotificationType(), TransferNotificationType::TRANSFER_EVENT_TYPE);
  EXPECT_EQ(event.getEventType(), E::BANDWIDTH_THROTTLE_EVENT);
  EXPECT_EQ(event.getEventMessage(), "throttled");
  EXPECT_EQ(event.getSource(), "REMOTE");
  EXPECT_EQ(event.getEventData("BANDWIDTH_THROTTLE"), "8000");
  EXPECT_EQ(event.getEventData("event_type"), "4");
  EXPECT_THROW((void)event.getPropertyInteger("event_message"), std::bad_cast);
  EXPECT_THROW((void)event.getEventData("WAIT_TIME_ESTIMATE"), std::out_of_range);

  TransferEvent local(E::RESTART_EVENT, "t-6", {{"currentRetry", "2"}}, "Waiting for restart");
  EXPECT_EQ(local.getSource(), "LOCAL");
  EXPECT_EQ(local.getEventData(TransferEvent::RestartCount_KeyName), "2");

  const std::vector<std::pair<int, const char*>> texts = {{0, "PRE_TRANSFER_EVENT"},
                                                          {1, "TRANSFER_QUEUED"},
                                                          {2, "PRE_FILE_EVENT"},
                                                          {3, "TRANSFER_CANCELLED_EVENT"},
                                                          {4, "BANDWIDTH_THROTTLE_EVENT"},
                                                          {5, "RESTART_EVENT"},
                                                          {6, "POST_TRANSFER_EVENT"},
                                                          {7, "UNKNOWN"},
                                                          {-1, "UNKNOWN"}};
  for (const auto& [value, text] : texts) {
    EXPECT_EQ(TransferEvent::getTransferEventString(static_cast<TransferEventType>(value)), text)
        << value;
  }
}

TEST(TransferNotification, ErrorRecordAndTypeNames) {
  TransferError plain(TransferErrorType::CONNECTION_FAILURE, "t-7", "no route");
  EXPECT_EQ(plain.getErrorType(), TransferErrorType::CONNECTION_FAILURE);
  EXPECT_EQ(plain.getErrorMessage(), "no route");
  EXPECT_EQ(plain.getErrorProperty(), "");
  plain.setErrorProperty("servers");
  EXPECT_EQ(plain.getErrorProperty(), "servers");

  TransferError withProperty(TransferErrorType::INVALID_TRANSFERCONFIG_PROPERTY, "t-8",
                             "destination_dir", "Missing destination directory");
  EXPECT_EQ(withProperty.getErrorProperty(), "destination_dir");
  EXPECT_EQ(withProperty.getErrorMessage(), "Missing destination directory");

  TransferError unknown;
  EXPECT_EQ(unknown.getErrorType(), TransferErrorType::UNKNOWN_ERROR);
  EXPECT_EQ(unknown.getErrorMessage(), "");
  EXPECT_EQ(unknown.getNotificationType(), TransferNotificationType::TRANSFER_ERROR_TYPE);

  const std::vector<std::pair<int, const char*>> names = {
      {1, "INCOMPLETE_USER_CREDENTIALS"},
      {5, "NO_FOLDER_CHOSEN_FOR_DOWNLOAD"},
      {6, ""},  // has never had a name
      {7, "CONNECTION_FAILURE"},
      {21, "INVALID_DESTINATION_DIR"},
      {38, "ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT"},
      {39, "INVALID_API_KEY"},
      {42, "INVALID_TRANSFERCONFIG_PROPERTY"},
      {44, "UNKNOWN_ERROR"},
      {0, ""},
      {45, ""},
      {-3, ""}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(TransferError::getErrorTypeAsString(static_cast<TransferErrorType>(value)), name)
        << value;
  }
  // Every defined type other than 6 has a name equal to its enumerator.
  for (int value = 1; value <= 44; ++value) {
    EXPECT_EQ(TransferError::getErrorTypeAsString(static_cast<TransferErrorType>(value)).empty(),
              value == 6)
        << value;
  }
}

TEST(TransferNotification, StateChangeRules) {
  struct Case {
    S current;
    S next;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {S::IDLE, S::STARTED, true},
      {S::STARTED, S::STARTED, false},  // no change, no record
      {S::TRANSFERRING, S::FAILURE, true},
      {S::FAILURE, S::CONNECTING, true},  // a restart after a failed attempt
      {S::CANCELLING, S::FAILURE, false},
      {S::CANCELLING, S::TRANSFERRING, false},
      {S::CANCELLING, S::CANCELLED, true},
      {S::CANCELLING, S::FAILED, true},
      {S::TRANSFERRING, S::COMPLETED, true},
      // Final states are final.
      {S::COMPLETED, S::CANCELLED, false},
      {S::CANCELLED, S::COMPLETED, false},
      {S::CANCELLED, S::FAILED, false},
      {S::FAILED, S::STARTED, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTransferStateChangeAllowed(c.current, c.next), c.allowed)
        << static_cast<int>(c.current) << " -> " << static_cast<int>(c.next);
    std::atomic<TransferState> state{c.current};
    EXPECT_EQ(updateTransferState(state, c.next), c.allowed);
    EXPECT_EQ(state.load(), c.allowed ? c.next : c.current);
  }
}

TEST(TransferNotification, ConcurrentFinalStatesLeaveExactlyOneWinner) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<TransferState> state{S::CANCELLING};
    std::atomic<int> stored{0};
    std::thread a([&] { stored += updateTransferState(state, S::COMPLETED) ? 1 : 0; });
    std::thread b([&] { stored += updateTransferState(state, S::CANCELLED) ? 1 : 0; });
    a.join();
    b.join();
    ASSERT_EQ(stored.load(), 1);
    ASSERT_TRUE(isFinalTransferState(state.load()));
  }
}

TEST(TransferNotification, EventsDroppedOnceCancelling) {
  struct Case {
    E type;
    S state;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {E::PRE_FILE_EVENT, S::TRANSFERRING, true},
      {E::PRE_FILE_EVENT, S::CANCELLING, false},
      {E::PRE_TRANSFER_EVENT, S::CANCELLED, false},
      {E::TRANSFER_QUEUED, S::COMPLETED, false},
      {E::TRANSFER_QUEUED, S::QUEUED, true},
      {E::RESTART_EVENT, S::CANCELLING, true},
      {E::POST_TRANSFER_EVENT, S::CANCELLED, true},
      {E::TRANSFER_CANCELLED_EVENT, S::CANCELLING, true},
      {E::BANDWIDTH_THROTTLE_EVENT, S::FAILED, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferEvent::isDeliveredInState(c.type, c.state), c.delivered)
        << TransferEvent::getTransferEventString(c.type) << " in "
        << TransferStateEvent::getTransferStateString(c.state);
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
