// The cause a failed run reports: engine messages and completion codes turned into one error
// that names what went wrong, where.

#include "library/TransferFailureCause.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messages/miob.hpp"

namespace Halvoric::Qrv {
namespace {

using T = TransferErrorType;
using D = TransferDirection;

TEST(TransferFailureCause, MessageBodyDropsTheNumberAndLineBreaks) {
  struct Case {
    int id;
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {41301, "41301 Unable to connect\n", "Unable to connect"},
      {6163, " 6163 No memory\r\n", "No memory"},  // padded on the left to five digits
      {41301, "Unable to connect", "Unable to connect"},
      {41301, "41302 other number", "41302 other number"},
      {41301, "41301", "41301"},
      {41301, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferFailureCause::messageBody(c.id, c.text), c.body) << c.text;
  }
}

TEST(TransferFailureCause, EndpointsOfAUrlList) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mxtcp://127.0.0.1", "127.0.0.1:49221"},
      {"mxwan://Host.Example:4000", "host.example:4000"},
      {"http://h", "h:80"},
      {"mxtcp://srv@relay:7000", "srv via relay:7000"},
      {"mxtcp://a|mxtcp://b:1\r\nmxwan://a", "a:49221, b:1"},
      {"", "the transfer server"},
      {"not a url", "the transfer server"},
  };
  for (const auto& [list, text] : cases) {
    EXPECT_EQ(TransferFailureCause::describeEndpoints(list), text) << list;
  }
}

TEST(TransferFailureCause, MessagesThatNameACause) {
  struct Case {
    int id;
    std::string text;
    D direction;
    std::optional<FailureCause> cause;
    int weight;
  };
  const std::vector<std::string> one = {"dir/nosuch.bin"};
  const Case cases[] = {
      {41301, "41301 Unable to establish a TCP connection with 'h:1': Connection refused",
       D::UPLOAD,
       FailureCause{T::CONNECTION_FAILURE,
                    "Unable to establish a TCP connection with 'h:1': Connection refused"},
       3},
      {41300, "41300 Unable to create a TCP socket for communication with 'x': Host not found",
       D::UPLOAD,
       FailureCause{T::HOST_NOT_FOUND_ERROR,
                    "Unable to create a TCP socket for communication with 'x': Host not found"},
       3},
      // The certificate's rejection keeps its reason (the catalogue's own text has none).
      {41015, "41015 The server 'h' certificate  presented ... rejected: expired", D::UPLOAD,
       FailureCause{T::CERTIFICATE_REJECTED,
                    "The server 'h' certificate  presented ... rejected: expired"},
       3},
      {41148, "41148 The load-balancer probe of 'h:1' failed: no usable answer", D::UPLOAD,
       FailureCause{T::CONNECTION_FAILURE,
                    "The load-balancer probe of 'h:1' failed: no usable answer"},
       3},
      {41112, "41112 Error reading from the data channel to h: reset", D::DOWNLOAD,
       FailureCause{T::READ_CHANNEL_ERROR, "Error reading from the data channel to h: reset"}, 3},
      {41135, "41135 The control channel connection to 'h:1' has timed out.", D::UPLOAD,
       FailureCause{T::CONNECTION_FAILURE,
                    "The control channel connection to 'h:1' has timed out."},
       2},
      // Nothing found: named from what the run asked for, never as a missing property.
      {41029, "41029 None of the files specified were found", D::DOWNLOAD,
       FailureCause{T::DOWNLOAD_FILES_DO_NOT_EXIST,
                    "The remote object 'dir/nosuch.bin' was not found on the transfer server"},
       3},
      {41029, "41029 None of the files specified were found", D::UPLOAD,
       FailureCause{T::SPECIFIED_FILE_DOES_NOT_EXIST, "The file 'dir/nosuch.bin' was not found"},
       3},
      {41028, "41028 File 'a' could not be located", D::DOWNLOAD,
       FailureCause{T::DOWNLOAD_FILES_DO_NOT_EXIST, "File 'a' could not be located"}, 3},
      // The rest of the catalogue as it stands; its empty texts give the engine's.
      {41027, "41027 Invalid credentials: login rejected", D::UPLOAD,
       FailureCause{T::INVALID_CREDENTIALS,
                    "Transfer authentication error due to invalid credentials."},
       3},
      {30151, "30151 Unable to open source file 'f': denied", D::UPLOAD,
       FailureCause{T::FILE_ENTRY_CANNOT_BE_OPENED, "Unable to open source file 'f': denied"}, 3},
      {12345, "12345 not catalogued", D::UPLOAD, std::nullopt, 0},
      {41140, "41140 The session is being canceled", D::UPLOAD, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto found = TransferFailureCause::causeOfMessage(c.id, c.text, c.direction, one);
    ASSERT_EQ(found.has_value(), c.cause.has_value()) << c.id;
    if (!found) {
      continue;
    }
    EXPECT_EQ(found->cause.type, c.cause->type) << c.id;
    EXPECT_EQ(found->cause.text, c.cause->text) << c.id;
    EXPECT_EQ(found->weight, c.weight) << c.id;
  }
}

TEST(TransferFailureCause, NothingFoundNamesWhatWasAskedFor) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "None of the remote objects named was found on the transfer server"},
      {{"a"}, "The remote object 'a' was not found on the transfer server"},
      {{"a", "b", "c"},
       "None of the 3 remote objects named was found on the transfer server; the first: 'a'"},
  };
  for (const auto& [names, text] : cases) {
    const FailureCause cause =
        TransferFailureCause::causeOfExitCode(58, "h:1", "", D::DOWNLOAD, names);
    EXPECT_EQ(cause.type, T::DOWNLOAD_FILES_DO_NOT_EXIST);
    EXPECT_EQ(cause.text, text);
  }
}

TEST(TransferFailureCause, CompletionCodesWithoutAMessage) {
  struct Case {
    int code;
    std::string detail;
    FailureCause cause;
  };
  const Case cases[] = {
      {61, "", {T::CONNECTION_FAILURE, "Unable to connect to h:1"}},
      {15,
       "",
       {T::CONNECTION_FAILURE,
        "The secure connection to h:1 could not be established (TLS handshake or log-on failed)"}},
      {41, "", {T::READ_CHANNEL_ERROR, "The connection to h:1 was dropped during the transfer"}},
      {38, "", {T::READ_CHANNEL_ERROR, "The control channel to h:1 failed"}},
      {45, "", {T::LOST_HEART_BEAT, "The transfer server at h:1 stopped answering"}},
      {33, "", {T::INVALID_CREDENTIALS, "The transfer server at h:1 refused the user"}},
      {5, "", {T::UNEXPECTED_ERROR, "The transfer failed with completion code 5"}},
      // A code that says little is told by the attempt's own message when it had one.
      {5,
       "Error message from the 'h' agent: disk full",
       {T::UNEXPECTED_ERROR, "Error message from the 'h' agent: disk full"}},
      {41,
       "ignored",
       {T::READ_CHANNEL_ERROR, "The connection to h:1 was dropped during the transfer"}},
      {64, "", {T::FILE_ENTRY_CANNOT_BE_OPENED, "Items failed for lack of permission"}},
      {64,
       "Unable to read the folder 'src/locked': Permission denied",
       {T::FILE_ENTRY_CANNOT_BE_OPENED,
        "Items failed for lack of permission; the first: Unable to read the folder "
        "'src/locked': Permission denied"}},
  };
  for (const Case& c : cases) {
    const FailureCause cause =
        TransferFailureCause::causeOfExitCode(c.code, "h:1", c.detail, D::UPLOAD, {});
    EXPECT_EQ(cause, c.cause) << c.code << " " << cause.text;
  }
}

// A run as the library drives it: messages from engine threads, attempts ended by the worker.
TEST(TransferFailureCause, TheLastFailedAttemptNamesTheRunsError) {
  TransferFailureCause run;
  // Outside a run nothing is collected: the caller raises the message's error itself.
  EXPECT_FALSE(run.noteEngineMessage(41301, SEV_ERROR, "41301 refused"));
  EXPECT_EQ(run.finalError("t"), nullptr);

  run.beginRun(D::UPLOAD, {"a"});
  // Attempt 1: the session's summary, then the socket's own message, which is more telling;
  // warnings and information never explain a failure.
  EXPECT_TRUE(run.noteEngineMessage(41135, SEV_ERROR, "41135 connect to 'h:1' timed out."));
  EXPECT_TRUE(run.noteEngineMessage(41125, 1, "41125 bad retry count"));
  EXPECT_TRUE(run.noteEngineMessage(41301, SEV_ERROR, "41301 with 'h:1': timed out"));
  EXPECT_TRUE(run.noteEngineMessage(41300, SEV_ERROR, "41300 later, same weight"));
  const auto first = run.endAttempt(61, "mxtcp://h:1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (FailureCause{T::CONNECTION_FAILURE, "with 'h:1': timed out"}));
  EXPECT_EQ(run.lastCauseText(), "with 'h:1': timed out");

  // Attempt 2: no message at all; the code and the URL list tell it.
  const auto second = run.endAttempt(41, "mxtcp://h:1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "The connection to h:1 was dropped during the transfer");

  // Attempt 3 connects and drops again: several items reported missing are counted.
  run.noteEngineMessage(41028, SEV_ERROR, "41028 File 'x' could not be located");
  run.noteEngineMessage(41028, SEV_ERROR, "41028 File 'y' could not be located");
  const auto third = run.endAttempt(17, "mxtcp://h:1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "2 items were not found; the first: File 'x' could not be located");
  EXPECT_EQ(third->type, T::SPECIFIED_FILE_DOES_NOT_EXIST);

  run.endAttempt(41, "mxtcp://h:1");
  run.endRun();
  EXPECT_FALSE(run.noteEngineMessage(41301, SEV_ERROR, "after the run"));
  const auto error = run.finalError("t-1");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->getTransferId(), "t-1");
  EXPECT_EQ(error->getErrorType(), T::READ_CHANNEL_ERROR);
  EXPECT_EQ(error->getErrorMessage(),
            "The connection to h:1 was dropped during the transfer; the transfer gave up after 4 "
            "attempts");

  // A new run starts afresh; a successful attempt leaves no cause.
  run.beginRun(D::DOWNLOAD, {});
  run.noteEngineMessage(41301, SEV_ERROR, "41301 refused");
  EXPECT_FALSE(run.endAttempt(0, "mxtcp://h"));
  EXPECT_EQ(run.finalError("t-2"), nullptr);
  EXPECT_EQ(run.lastCauseText(), "unknown cause");
  // One failed attempt: no count.
  run.noteEngineMessage(41301, SEV_ERROR, "41301 refused");
  run.endAttempt(61, "");
  ASSERT_NE(run.finalError("t-2"), nullptr);
  EXPECT_EQ(run.finalError("t-2")->getErrorMessage(), "refused");
}

// A connection lost while the control channel was set up (the attempt could not connect):
// what happened, during which step and where, from the messages the engine reported; a refusal
// keeps its own cause.
TEST(TransferFailureCause, ConnectionLostDuringHandshakeOrLogOn) {
  using Msg = std::pair<int, std::string>;
  const Msg reset{41006,
                  "41006 The SSL handshake with 'h' fails: Transport layer error: Connection reset "
                  "by peer\n"};
  const Msg closed{41005,
                   "41005 The SSL handshake with 'h' fails: Transport layer connection lost"};
  const Msg handshakeTimedOut{41008, "41008 The SSL handshake with 'h' has timed out."};
  const Msg limit{41135, "41135 The control channel connection to 'h:7' has timed out."};
  const Msg readError{41001, "41001 Error reading from the control channel to 'h': Broken pipe"};
  const Msg ended{41021,
                  "41021 Unexpected failure of the the control channel transport wait "
                  "for events loop."};
  const Msg logon{41110, "41110 The creation of the control channel to 'h' failed."};
  const Msg refused{41027, "41027 Invalid credentials: login rejected"};
  struct Case {
    std::vector<Msg> messages;
    int exitCode;
    T type;
    std::string text;
  };
  const Case cases[] = {
      {{reset},
       61,
       T::CONNECTION_FAILURE,
       "The connection to h:7 failed during the secure (TLS) handshake: Connection reset by peer"},
      {{closed},
       61,
       T::CONNECTION_FAILURE,
       "The connection to h:7 was closed by the server during the secure (TLS) handshake"},
      {{handshakeTimedOut},
       61,
       T::CONNECTION_FAILURE,
       "The secure (TLS) handshake with h:7 timed out"},
      // The connect limit cut the handshake short: it timed out, whatever the channel then said.
      {{limit, reset}, 61, T::CONNECTION_FAILURE, "The secure (TLS) handshake with h:7 timed out"},
      {{readError, ended, logon},
       61,
       T::CONNECTION_FAILURE,
       "The connection to h:7 failed during the log-on: Broken pipe"},
      {{logon},
       61,
       T::CONNECTION_FAILURE,
       "The connection to h:7 was closed by the server during the log-on"},
      {{logon, limit}, 61, T::CONNECTION_FAILURE, "The log-on at h:7 got no answer in time"},
      // Not a lost connection: the refusal, and a connect that timed out before any handshake.
      {{refused, logon}, 15, T::INVALID_CREDENTIALS, ""},
      {{limit},
       61,
       T::CONNECTION_FAILURE,
       "The control channel connection to 'h:7' has timed out."},
  };
  TransferFailureCause run;
  run.beginRun(D::UPLOAD, {"a"});
  for (const Case& c : cases) {
    for (const Msg& m : c.messages)
      run.noteEngineMessage(m.first, SEV_ERROR, m.second);
    const auto cause = run.endAttempt(c.exitCode, "mxtcp://h:7");
    ASSERT_TRUE(cause.has_value()) << c.text;
    EXPECT_EQ(cause->type, c.type) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(cause->text, c.text);
    }
  }
  // Nothing of an attempt carries over to the next one.
  run.noteEngineMessage(41301, SEV_ERROR, "41301 refused");
  EXPECT_EQ(run.endAttempt(61, "mxtcp://h:7")->text, "refused");
}

}  // namespace
}  // namespace Halvoric::Qrv
