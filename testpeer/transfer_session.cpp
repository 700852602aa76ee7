/*
 * Plays the server's side of a transfer session after log-on, on two channels that share one
 * SharedSession. A control channel, whose first line starts "VUZ_", registers that state under a
 * number taken from `nextPort_` and drives ControlSessionCore through Launch, Job and Active to
 * Complete or Failed. A data channel, whose first line is "agent_portconnect N" or which is a UDP
 * channel whose id maps to N, attaches to the same state and waits until the job is published. It
 * then runs ElementLoop over a DataChannelCore. The data thread writes progress into the shared
 * state under its lock and wakes the control thread through a pipe. The control thread polls its
 * socket and that pipe and answers with broker script steps, raw fault lines and "slave_done".
 */
#include "transfer_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <thread>

#include "channel_conversation.hpp"
#include "http_server.hpp"
#include "send_pacer.hpp"

namespace ferrybox::testpeer {

namespace {

// Drops a data channel the way a broken path does, but without losing what was already sent:
// the write side ends (no close_notify), and what the client still sends is read and thrown away
// until it closes (at most two seconds). Closing at once with unread input would reset the
// connection, and a reset can discard bytes the client has received but not yet read.
void dropConnection(PeerConnection& conn) {
  // A data channel is drained only when the write side was actually shut down; otherwise it is
  // simply closed.
  const int fd = conn.fd();
  if (fd >= 0 && ::shutdown(fd, SHUT_WR) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16384];
    for (;;) {
      // The remaining time is recomputed on every pass, so EINTR retries never stretch the wait
      // past the two-second deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      // A timeout or poll error stops the draining; a read of 0 bytes below means the client has
      // closed.
      if (ready <= 0)
        break;
      const ssize_t n = ::read(fd, sink, sizeof sink);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
    }
  }
  conn.close();
}

// Logged text longer than this is cut to this many bytes and flagged "truncated".
constexpr std::size_t kMaxLogged = 4096;

// `substr` clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Splits on single spaces and drops empty pieces, so "a  b " gives {"a", "b"}. The results are
// views into `s`, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t blank = s.find(' ', at);
    const std::size_t end = blank == std::string_view::npos ? s.size() : blank;
    if (end > at)
      out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Counts above one billion are refused, so the result always fits an int.
std::optional<int> parseInt(std::string_view s) {
  const auto n = parseCount(s);
  if (!n || *n > 1000000000)
    return std::nullopt;
  return static_cast<int>(*n);
}

// Every one of these settings must have arrived before the "execute" line, or onLaunchLine fails
// the session.
const char* const kVuzNames[] = {"VUZ_LOGBASE",
                                 "VUZ_AGENT_PROTOCOL",
                                 "VUZ_MASTER_HOST",
                                 "VUZ_MASTER_USER",
                                 "VUZ_MASTER_SYSTEM_TYPE",
                                 "VUZ_USE_DATACHANNEL",
                                 "VUZ_STREAM_TERM_MSG_SUPPORT",
                                 "VUZ_STATISTICS_PERIOD",
                                 "VUZ_HEARTBEATS"};

// The session:delay fault: every response waits this long.
void delayResponse(int ms) {
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Builds a Send action carrying one line of text.
ControlAction send(std::string text) {
  return ControlAction{ControlAction::Kind::Send, std::move(text)};
}

// loggableLine runs first, and the length cap applies to its result, not to the raw line.
void logText(EventLog& log, const char* event, std::string_view text) {
  std::string shown = loggableLine(text);
  JsonObject o;
  o.str("event", event);
  if (shown.size() > kMaxLogged) {
    shown.resize(kMaxLogged);
    o.str("text", shown).flag("truncated", true);
  } else {
    o.str("text", shown);
  }
  log.write(o);
}

// The element loop of one data channel: what the core hands out is sent, what arrives is fed to
// the core, and a download is pumped whenever the core has something to send and the client's
// bandwidth limit allows it.
//
// Sending: the elements of one step go out in a single write (one TLS record when they fit), so
// a file's activation, data and terminator never wait on each other. A download is pumped in
// batches of up to kBatchBytes between looks at the input; paced (by the client's bandwidth or
// the pace fault), one element at a time.
// Receiving: under TLS each read takes exactly what the element being read still needs,
// straight into it, and reading goes on while TLS holds more (up to kReadBytes a step); in clear
// one read of up to kReadBytes is cut into elements. With nothing to send the loop simply blocks
// in the read.
class ElementLoop {
 public:
  // Closed: the connection ended or failed. DropManifest: the core asked to drop after the
  // manifest, and the control thread was told through `shared_.drop`. DropBytes: the
  // drop-after-bytes fault is due.
  enum class End { Closed, DropManifest, DropBytes };

  // `wakeOnFiles`: the control thread wants to hear of every finished file (it plays scripted
  // steps counted in files); otherwise it is woken only for the manifest's end and the end.
  ElementLoop(PeerConnection& conn, SharedSession& shared, DataChannelCore& core,
              const SessionFaults& faults, EventLog& log, bool wakeOnFiles)
      : conn_(conn),
        shared_(shared),
        core_(core),
        faults_(faults),
        log_(log),
        wakeOnFiles_(wakeOnFiles) {}

  // Each turn sends what the last step produced and publishes progress only after that send
  // succeeded. It then checks for drops and waits for input, with a timeout only when pumping is
  // allowed. Ready input is read first and the loop restarts, so answers to the client go out
  // before more download data.
  End run() {
    for (;;) {
      const bool sent = sendOut();
      publishProgress(sent);
      if (!sent)
        return End::Closed;
      if (core_.dropRequested()) {
        {
          std::lock_guard<std::mutex> g(shared_.lock);
          shared_.drop = true;
        }
        shared_.wakeControl();
        return End::DropManifest;
      }
      if (core_.dropDue())
        return End::DropBytes;
      // While the core waits on the client there is nothing to pump, so the wait is unbounded and
      // the read itself blocks.
      const bool canPump = !core_.waiting();
      const auto now = SendPacer::Clock::now();
      pacer_.setRate(shared_.bandwidthLimit.load(), now);
      const Input input =
          waitForInput(canPump ? std::min(pacer_.wait(now), kLongestPause) : kForever);
      if (input == Input::Failed)
        return End::Closed;
      if (input == Input::Ready) {
        if (!readIn())
          return End::Closed;
        continue;
      }
      // The pacer is asked again because a quiet wait may have ended early at `kLongestPause`. If
      // the pacer still says wait, the loop simply waits again.
      if (canPump && pacer_.wait(SendPacer::Clock::now()) == SendPacer::Clock::duration::zero() &&
          !pumpBatch())
        return End::Closed;
    }
  }

  [[nodiscard]] uint64_t received() const { return received_; }

 private:
  static constexpr std::size_t kReadBytes = 256 * 1024;
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  // With the pace fault every read and every pumped element is a step of its own (and is
  // followed by the pause when it carries file data), so a read takes what it always took.
  static constexpr std::size_t kPacedReadBytes = 64 * 1024;
  static constexpr SendPacer::Clock::duration kForever = SendPacer::Clock::duration::max();
  // A paced pause is cut into waits of at most this, so a new bandwidth from the control
  // channel applies soon even when the old one was very low.
  static constexpr SendPacer::Clock::duration kLongestPause = std::chrono::milliseconds(100);

  enum class Input { Ready, Quiet, Failed };

  // Whether input is ready within `limit` (kForever: nothing to send, so wait for input
  // however long it takes: the read itself waits).
  Input waitForInput(SendPacer::Clock::duration limit) {
    if (conn_.hasBufferedInput() || limit == kForever)
      return Input::Ready;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{conn_.fd(), POLLIN, 0};
    const int r = ::ppoll(&pfd, 1, &ts, nullptr);
    if (r < 0)
      return errno == EINTR ? Input::Quiet : Input::Failed;
    return pfd.revents != 0 ? Input::Ready : Input::Quiet;
  }

  // Sends what the last step produced, after the delay and pace faults. False when the
  // connection failed.
  bool sendOut() {
    // The delay fault applies only when the outgoing elements answer elements just received, not
    // to pumped download data.
    if (answering_ && !out_.empty())
      delayResponse(faults_.delayMs);
    answering_ = false;
    // The pace fault: a pause after every batch that carries file data, either way.
    auto carriesData = [](const std::vector<Element>& v) {
      return std::any_of(v.begin(), v.end(), [](const Element& e) { return e.type == DE_DATA; });
    };
    // Either direction's file data triggers the pause. `in_` is cleared so the same received batch
    // cannot trigger it twice.
    if (faults_.paceMs > 0 && (carriesData(out_) || carriesData(in_))) {
      in_.clear();
      delayResponse(faults_.paceMs);
    }
    wire_.clear();
    // Data payloads are handed back to the core once they have been copied into `wire_`.
    for (Element& e : out_) {
      appendElement(wire_, e);
      if (e.type == DE_DATA)
        core_.recycle(std::move(e.payload));
    }
    out_.clear();
    // With nothing to send there is no write, and the connection counts as still working.
    if (wire_.empty())
      return true;
    const bool ok = conn_.writeAll(wire_);
    // The pacer is charged for the whole batch, so its next wait accounts for these bytes.
    pacer_.sent(wire_.size(), SendPacer::Clock::now());
    return ok;
  }

  // Progress for the control channel (broker script, "slave_done"), published once what it
  // counts has been sent, and the core's notes for the log.
  void publishProgress(bool sent) {
    // Progress is published only after a successful send, so the control thread never reports work
    // the client has not been sent. A changed file count wakes the control thread only when
    // `wakeOnFiles_` is set.
    const int files = core_.counts().filesStored + core_.counts().filesSent;
    if (sent && (core_.manifestDone() != manifestSeen_ || files != filesSeen_)) {
      const bool wake = core_.manifestDone() != manifestSeen_ || wakeOnFiles_;
      manifestSeen_ = core_.manifestDone();
      filesSeen_ = files;
      {
        std::lock_guard<std::mutex> g(shared_.lock);
        shared_.manifestDone = manifestSeen_;
        shared_.filesDone = filesSeen_;
      }
      if (wake)
        shared_.wakeControl();
    }
    // Core notes are logged on every call, even when the send failed.
    for (const std::string& n : core_.takeNotes())
      logText(log_, "data", n);
    // Finishing is published once, with the number of items described, so the control thread can
    // send "slave_done".
    if (sent && core_.finished() && !notifiedFinished_) {
      notifiedFinished_ = true;
      {
        std::lock_guard<std::mutex> g(shared_.lock);
        shared_.finishedItems = core_.counts().itemsDescribed;
      }
      shared_.wakeControl();
    }
  }

  // Reads what has arrived (at least one read, which may wait) and hands every complete element
  // to the core. False when the channel ends (closed, failed, or a protocol error, which is
  // logged).
  bool readIn() {
    // Payloads of the previous batch go back to the reader for reuse.
    for (Element& e : in_)
      reader_.recycle(std::move(e.payload));
    in_.clear();
    if (conn_.tlsActive()) {
      // TLS hands out decrypted records: read exactly what the current element still needs,
      // straight into place, as long as TLS holds more (a batch's answers go out together).
      std::size_t got = 0;
      // Each read fills only what the current element still needs. Reading continues while TLS
      // holds more, up to 256 KiB, with a single read per step under the pace fault. For example,
      // with 300 KiB buffered, reading stops at the first read that brings the total to 256 KiB or
      // more.
      do {
        const std::span<char> to = reader_.space();
        const ssize_t n = conn_.readSome(to.data(), to.size());
        if (n <= 0)
          return false;
        got += static_cast<std::size_t>(n);
        if (!reader_.commit(static_cast<std::size_t>(n), in_))
          return readerFailed();
      } while (faults_.paceMs == 0 && got < kReadBytes && conn_.hasBufferedInput());
      received_ += got;
    } else {
      // In clear, one read of up to 256 KiB (64 KiB when paced) is cut into elements by the
      // reader.
      buf_.resize(faults_.paceMs == 0 ? kReadBytes : kPacedReadBytes);
      const ssize_t n = conn_.readSome(buf_.data(), buf_.size());
      if (n <= 0)
        return false;
      received_ += static_cast<uint64_t>(n);
      if (!reader_.feed(std::string_view(buf_.data(), static_cast<std::size_t>(n)), in_))
        return readerFailed();
    }
    for (Element& e : in_) {
      // The first element the core rejects ends the channel after its error and notes are logged;
      // elements after it are not handed over.
      if (!core_.onElement(e, out_)) {
        log_.write(JsonObject().str("event", "error").str("text", core_.error()));
        for (const std::string& note : core_.takeNotes())
          logText(log_, "data", note);
        return false;
      }
    }
    // Marks `out_` as answers, so the next sendOut() applies the delay fault.
    answering_ = true;
    std::lock_guard<std::mutex> g(shared_.lock);
    // Publishes the bytes received so far, which the control thread reports in its "stats_update"
    // answers.
    shared_.uploadBytes = core_.counts().bytesReceived;
    return true;
  }

  bool readerFailed() {
    log_.write(JsonObject().str("event", "error").str("text", reader_.error()));
    return false;
  }

  // Lets a download's core produce what it sends on its own: up to kBatchBytes, one element
  // when paced. False on a core error (logged).
  bool pumpBatch() {
    std::size_t bytes = 0;
    do {
      const std::size_t before = out_.size();
      // A false result with no error means nothing more to send just now; the batch ends normally.
      if (!core_.pump(out_)) {
        if (!core_.error().empty()) {
          log_.write(JsonObject().str("event", "error").str("text", core_.error()));
          return false;
        }
        break;
      }
      for (std::size_t i = before; i < out_.size(); ++i)
        bytes += out_[i].payload.size();
    } while (pacer_.rate() == 0 && faults_.paceMs == 0 && bytes < kBatchBytes && !core_.waiting() &&
             !core_.dropDue());
    return true;
  }

  PeerConnection& conn_;
  SharedSession& shared_;
  DataChannelCore& core_;
  const SessionFaults& faults_;
  EventLog& log_;
  const bool wakeOnFiles_;
  SendPacer pacer_;
  ElementReader reader_;
  std::vector<Element> in_;
  std::vector<Element> out_;
  std::string buf_;
  std::string wire_;
  uint64_t received_ = 0;
  bool answering_ = false;  // `out_` answers received elements (the delay fault applies)
  bool notifiedFinished_ = false;
  bool manifestSeen_ = false;
  int filesSeen_ = 0;
};

}  // namespace

// ---- Files value ----------------------------------------------------------------------------

std::vector<std::string> splitFilesValue(std::string_view value) {
  // The separator is chosen by what the value holds. A backslash, backslash, n sequence is checked
  // first, because testing for backslash-n first would match inside it and leave a stray backslash
  // on each name. Otherwise backslash-n is used, and failing that a real newline. Empty pieces are
  // dropped, so a real-newline value "a\n\nb" gives {"a", "b"}.
  std::string_view sep = "\n";
  if (value.find("\\\\n") != std::string_view::npos)
    sep = "\\\\n";
  else if (value.find("\\n") != std::string_view::npos)
    sep = "\\n";
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = value.find(sep, at);
    const std::string_view piece =
        value.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (!piece.empty())
      out.emplace_back(piece);
    if (next == std::string_view::npos)
      break;
    at = next + sep.size();
  }
  return out;
}

// Accepts "command: " and digits, then "setbwlimits " with no space between them, then a value
// before a colon. For example, "command: 7setbwlimits 1048576:0" gives 1048576. A negative value
// such as "-5:" gives 0.
std::optional<int64_t> parseBandwidthLimit(std::string_view line) {
  constexpr std::string_view kCommand = "command: ";
  constexpr std::string_view kWord = "setbwlimits ";
  if (!startsWith(line, kCommand))
    return std::nullopt;
  line.remove_prefix(kCommand.size());
  const std::size_t digits = line.find_first_not_of("0123456789");
  // No digits at all, or nothing after them, means the line is not a bandwidth command.
  if (digits == 0 || digits == std::string_view::npos)
    return std::nullopt;
  line.remove_prefix(digits);
  if (!startsWith(line, kWord))
    return std::nullopt;
  line.remove_prefix(kWord.size());
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos)
    return std::nullopt;  // the thresholds form, or no fields at all
  std::string_view value = line.substr(0, colon);
  const bool negative = !value.empty() && value.front() == '-';
  if (negative)
    value.remove_prefix(1);
  const auto n = parseCount(value);
  // A leading space is refused explicitly, and so is a lone "-", which leaves the value empty.
  if (!n || value.empty() || value.front() == ' ')
    return std::nullopt;
  return negative ? 0 : *n;
}

// ---- Control core ---------------------------------------------------------------------------

ControlSessionCore::ControlSessionCore(int dataPort, std::string dataHost, bool tls,
                                       std::string encryption, SessionFaults faults)
    : dataPort_(dataPort),
      dataHost_(std::move(dataHost)),
      tls_(tls),
      encryption_(std::move(encryption)),
      faults_(faults) {}

// Moving to Failed makes onLine ignore every later line. The Close action carries the reason,
// which the caller logs.
std::vector<ControlAction> ControlSessionCore::failed(std::string why) {
  phase_ = Phase::Failed;
  error_ = why;
  return {ControlAction{ControlAction::Kind::Close, std::move(why)}};
}

std::vector<ControlAction> ControlSessionCore::onLine(std::string_view line, uint64_t uploadBytes) {
  switch (phase_) {
    case Phase::Launch:
      return onLaunchLine(line);
    case Phase::Job:
      return onJobLine(line);
    case Phase::Active:
      return onActiveLine(line, uploadBytes);
    case Phase::Complete:
    case Phase::Failed:
      return {};
  }
  // Reached only with a phase value outside the enumeration.
  return {};
}

std::vector<ControlAction> ControlSessionCore::onLaunchLine(std::string_view line) {
  // Agent settings are stored by name; a repeated name keeps its last value.
  if (startsWith(line, "VUZ_")) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return failed("agent setting without '=': " + std::string(line));
    vuz_[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    return {};
  }
  if (!startsWith(line, "execute "))
    return failed("unexpected line before execute: " + std::string(line));
  for (const char* name : kVuzNames)
    if (vuz_.count(name) == 0)
      return failed(std::string("execute without ") + name);
  const std::vector<std::string_view> w = words(line);
  // The line must be exactly eleven words, or twelve ending in "-trace". For example: execute
  // vuz_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 -cleanlogs. Word
  // 2 is the role and word 6 the encryption word.
  const bool shapeOk = (w.size() == 11 || (w.size() == 12 && w[11] == "-trace")) &&
                       (w[1] == "vuz_file_agnt" || w[1] == "vuz_object_agnt") &&
                       w[3] == "-sslauth" && w[4] == "serveronly" && w[5] == "-encryption" &&
                       w[7] == "-slave" && w[8] == "-streams" && w[9] == "2" &&
                       w[10] == "-cleanlogs";
  if (!shapeOk)
    return failed("malformed execute line: " + std::string(line));
  if (w[2] == "-target")
    role_ = TransferRole::Upload;
  else if (w[2] == "-source")
    role_ = TransferRole::Download;
  else
    return failed("unknown agent role " + std::string(w[2]));
  // The execute line's encryption word must match the channel's own encryption word.
  if (w[6] != encryption_)
    return failed("execute names encryption " + std::string(w[6]) + ", the channel " + encryption_);
  phase_ = Phase::Job;
  std::vector<ControlAction> out;
  // TLS is restarted before "#get_package" is sent, so the package request already goes over the
  // new session.
  if (tls_)
    out.push_back(ControlAction{ControlAction::Kind::RestartTls, {}});
  out.push_back(send("#get_package"));
  return out;
}

std::vector<ControlAction> ControlSessionCore::onJobLine(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  // The job ends with this line and must have named a transfer type. JobReady comes first, so the
  // job is published before the data port or host is announced.
  if (line == "End_Of_Transaction") {
    if (job_.transferType.empty())
      return failed("job description without file_transfer_type");
    phase_ = Phase::Active;
    std::vector<ControlAction> out{ControlAction{ControlAction::Kind::JobReady, {}}};
    if (!dataHost_.empty())
      out.push_back(send("hostname: " + dataHost_));
    out.push_back(send("data_channel_port: " + std::to_string(dataPort_)));
    out.push_back(send("#agent_started"));
    return out;
  }
  // Blank lines and unknown keys are ignored during the job description.
  if (w.empty())
    return {};
  if (w[0] == "file_transfer_type" && w.size() == 2) {
    const bool push = w[1] == "push" || w[1] == "file_to_obj_push";
    const bool pull = w[1] == "pull" || w[1] == "obj_to_file_pull";
    // `-target` (Upload) wants push or file_to_obj_push. `-source` (Download) wants pull or
    // obj_to_file_pull.
    if ((role_ == TransferRole::Upload && !push) || (role_ == TransferRole::Download && !pull))
      return failed("file_transfer_type " + std::string(w[1]) + " does not fit the agent role");
    job_.transferType = std::string(w[1]);
  } else if (w[0] == "retries" && w.size() == 2) {
    // An unparseable retry count is ignored, and the job keeps its previous value.
    if (const auto n = parseInt(w[1]))
      job_.retries = *n;
  } else if (w[0] == "varvalue" && w.size() >= 3) {
    const std::string_view key = w[1];
    // The value lies between the first and the last double quote on the whole line. A single quote
    // gives open == close, and the line is ignored.
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (open == std::string_view::npos || close == open)
      return {};
    const std::string value(line.substr(open + 1, close - open - 1));
    auto endsWith = [&](std::string_view suffix) {
      return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
    };
    if (key == "target_directory")
      job_.targetDirectory = value;
    else if (key == "source_directory")
      job_.sourceDirectory = value;
    else if ((key == "files" || endsWith(".files") || key == "sdk_files" ||
              endsWith(".sdk_files")) &&
             job_.files.empty())
      job_.files = value;
  }
  return {};
}

std::vector<ControlAction> ControlSessionCore::onActiveLine(std::string_view line,
                                                            uint64_t uploadBytes) {
  std::vector<ControlAction> out;
  if (line == "command: heartbeat") {
    // The no-heartbeat fault leaves heartbeats unanswered.
    if (!faults_.noHeartbeat)
      out.push_back(send("#agent_heartbeat"));
  } else if (const auto limit = parseBandwidthLimit(line)) {
    out.push_back(ControlAction{ControlAction::Kind::BandwidthLimit, std::to_string(*limit)});
  } else if (startsWith(line, "stats_update:")) {
    // Only an upload's target answers. It reports the bytes received so far for both counters, so
    // 4096 gives "stats_update: tgtflbytes=4096 tgtrecvflbytes=4096".
    if (role_ == TransferRole::Upload) {
      const std::string n = std::to_string(uploadBytes);
      out.push_back(send("stats_update: tgtflbytes=" + n + " tgtrecvflbytes=" + n));
    }
  } else if (startsWith(line, "command: postpackage ")) {
    const std::string_view how = line.substr(std::string_view("command: postpackage ").size());
    if (how != "normal" && how != "error")
      return failed("unknown postpackage " + std::string(how));
    // "normal" gives 0 and "error" gives 5, unless the complete-code fault sets the code.
    const int code = faults_.completeCode ? *faults_.completeCode : (how == "normal" ? 0 : 5);
    // The phase moves to Complete even when the no-complete fault then withholds the answer.
    phase_ = Phase::Complete;
    if (faults_.noComplete)
      return out;  // scripted: the client waits for an answer that never comes
    out.push_back(send("command: complete " + std::to_string(code)));
  }
  return out;
}

std::vector<ControlAction> ControlSessionCore::onDataFinished(int items) {
  // "slave_done" is sent for downloads, and for uploads only under the slave-done-on-upload fault.
  // It is sent only while Active, and at most once.
  const bool wanted = role_ == TransferRole::Download ||
                      (role_ == TransferRole::Upload && faults_.slaveDoneOnUpload);
  if (!wanted || phase_ != Phase::Active || slaveDoneSent_)
    return {};
  slaveDoneSent_ = true;
  return {send("slave_done: " + std::to_string(items))};
}

// ---- Shared state ---------------------------------------------------------------------------

SharedSession::SharedSession() {
  // Both ends are non-blocking: when the pipe is full, wakeControl's write fails instead of
  // blocking, and drainWake stops at empty. If the pipe cannot be made, waking does nothing.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    wake_[0] = wake_[1] = -1;
}

SharedSession::~SharedSession() {
  for (int fd : wake_)
    if (fd >= 0)
      ::close(fd);
}

void SharedSession::wakeControl() {
  const char c = 'w';
  if (wake_[1] >= 0)
    (void)!::write(wake_[1], &c, 1);
}

void SharedSession::drainWake() {
  char buf[64];
  // Reads until the pipe is empty, so several wakes become one.
  while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
  }
}

// ---- The handler ----------------------------------------------------------------------------

TransferSessionHandler::TransferSessionHandler(const TlsServerContexts& tls, EventLog& log,
                                               std::string bucketDir, SessionFaults faults)
    : tls_(tls), log_(log), bucket_(std::move(bucketDir)), faults_(faults) {}

// The order is fixed. The announcement line goes over the old session, close_notify ends that
// session, and "reinitializeSSL" follows in clear on the raw socket. Then a new handshake starts
// with the context matching the channel's encryption.
bool TransferSessionHandler::restartTls(PeerConnection& conn, const LogonInfo& info) {
  if (!conn.writeLine("launching execution interface") || !conn.sendCloseNotify() ||
      !conn.writeClear("reinitializeSSL\n")) {
    logLine("transfer " + conn.peer() + ": launch failed: " + conn.lastError());
    return false;
  }
  if (!conn.acceptTls(tls_.context(info.encryption))) {
    log_.write(JsonObject().str("event", "tls_error").str("text", conn.lastError()));
    logLine("transfer " + conn.peer() + ": TLS restart failed: " + conn.lastError());
    return false;
  }
  return true;
}

uint64_t TransferSessionHandler::run(PeerConnection& conn, const LogonInfo& info) {
  std::string first;
  // A connection that ends before its first line is finished with nothing counted.
  if (conn.readLine(first) != PeerConnection::ReadResult::Line) {
    conn.finish();
    return 0;
  }
  if (startsWith(first, "VUZ_"))
    return runControl(conn, info, first);
  if (startsWith(first, "agent_portconnect ")) {
    const auto port = parseInt(first.substr(std::string_view("agent_portconnect ").size()));
    // An "agent_portconnect" whose number does not parse falls through to the refusal below.
    if (port)
      return runData(conn, info, *port);
  }
  logText(log_, "line", first);
  log_.write(JsonObject().str("event", "error").str("text", "not a control or data channel"));
  conn.close();
  // The refused first line's length is returned as the channel's byte count.
  return first.size();
}

uint64_t TransferSessionHandler::runControl(PeerConnection& conn, const LogonInfo& info,
                                            const std::string& first) {
  auto shared = std::make_shared<SharedSession>();
  shared->encryption = info.encryption;
  shared->udpAggressiveness = udpAggressiveness(info.itc);
  int port = 0;
  {
    std::lock_guard<std::mutex> g(registryLock_);
    // The session is registered under its number before anything is sent, so a data channel naming
    // that number can find it.
    port = nextPort_++;
    sessions_[port] = shared;
  }
  // Over UDP the announced number is the connection id the data session connects to.
  const int udpId = info.udp ? claimUdpDataId(port) : 0;
  // Without a free UDP data-channel id the control session is refused and its registration
  // removed.
  if (info.udp && udpId == 0)
    return refuseUdpControl(conn, port);
  const SessionFaults faults = faultsForSession(faults_, port);
  ControlSessionCore core(info.udp ? udpId : port, info.host, conn.tlsActive(),
                          std::string(encryptionWord(info.encryption)), faults);
  JsonObject opened;
  opened.str("event", "control_session").num("port", port);
  if (info.udp)
    opened.num("udp_id", udpId);
  if (faults.onlyFirstSessions > 0)
    opened.flag("faults", port <= faults.onlyFirstSessions);
  log_.write(opened);
  uint64_t total = 0;
  bool open = true;

  // Performs actions in order and stops at the first one that closes the channel.
  auto perform = [&](const std::vector<ControlAction>& actions) {
    for (const ControlAction& a : actions) {
      switch (a.kind) {
        case ControlAction::Kind::Send:
          delayResponse(faults.delayMs);
          logText(log_, "sent", a.text);
          if (!conn.writeLine(a.text))
            open = false;
          break;
        case ControlAction::Kind::RestartTls:
          delayResponse(faults.delayMs);
          if (!restartTls(conn, info))
            open = false;
          break;
        case ControlAction::Kind::JobReady: {
          std::lock_guard<std::mutex> g(shared->lock);
          shared->job = core.job();
          shared->role = core.role();
          shared->jobReady = true;
          // Wakes a data channel waiting in attachData for the job.
          shared->changed.notify_all();
          break;
        }
        case ControlAction::Kind::BandwidthLimit: {
          // The limit travels as text, and it is stored atomically for ElementLoop to read on
          // every turn.
          const int64_t limit = parseCount(a.text).value_or(0);
          shared->bandwidthLimit.store(limit);
          log_.write(JsonObject().str("event", "bandwidth").num("bytes_per_second", limit));
          break;
        }
        case ControlAction::Kind::Close:
          if (!a.text.empty())
            log_.write(JsonObject().str("event", "error").str("text", a.text));
          open = false;
          break;
      }
      if (!open)
        return;
    }
  };

  // Scripted broker commands and raw error messages: sent once the transfer reaches their
  // point, while active.
  BrokerScript broker(brokerSteps_);
  // Raw fault messages reuse the broker script's timing, each with its own step.
  std::vector<BrokerStep> rawSteps;
  for (const RawMessageFault& f : faults.rawMessages)
    rawSteps.push_back(f.when);
  BrokerScript rawMessages(std::move(rawSteps));
  bool statsSeen = false;
  auto sendDueBroker = [&] {
    // Steps are sent only while the channel is open and the session Active. `jobDone` is always
    // true here, because Active follows the job's end.
    if ((broker.empty() && rawMessages.empty()) || !open ||
        core.phase() != ControlSessionCore::Phase::Active)
      return;
    BrokerProgress progress;
    progress.jobDone = true;
    progress.statsSeen = statsSeen;
    {
      std::lock_guard<std::mutex> g(shared->lock);
      progress.manifestDone = shared->manifestDone;
      progress.filesDone = shared->filesDone;
    }
    for (const auto& [step, text] : broker.due(progress)) {
      log_.write(JsonObject()
                     .str("event", "broker_sent")
                     .str("at", brokerPointText(*step))
                     .str("file", step->file));
      logText(log_, "sent", text);
      if (!conn.writeLine(text)) {
        open = false;
        return;
      }
    }
    for (const auto& [step, unused] : rawMessages.due(progress)) {
      (void)unused;
      log_.write(JsonObject()
                     .str("event", "fault")
                     .str("stage", "session")
                     .str("kind", "raw")
                     .str("at", brokerPointText(*step)));
      delayResponse(faults.delayMs);
      logText(log_, "sent", step->text);
      if (!conn.writeLine(step->text)) {
        open = false;
        return;
      }
    }
  };

  auto takeLine = [&](const std::string& line) {
    // Counts each line plus its newline.
    total += line.size() + 1;
    logText(log_, "control", line);
    if (const auto report = readClientBrokerLine(line)) {
      JsonObject o;
      o.str("event", "broker").num("seq", report->seq).str("kind", report->kind);
      if (!report->name.empty())
        o.str("name", report->name);
      if (report->code)
        o.num("code", *report->code);
      if (!report->text.empty())
        o.str("text", report->text);
      if (!report->complete.empty())
        o.str("complete", report->complete);
      if (!report->throttle.empty())
        o.str("throttle", report->throttle);
      if (!report->error.empty())
        o.str("error", report->error);
      log_.write(o);
    }
    if (startsWith(line, "stats_update:"))
      statsSeen = true;
    uint64_t bytes = 0;
    {
      std::lock_guard<std::mutex> g(shared->lock);
      bytes = shared->uploadBytes;
    }
    perform(core.onLine(line, bytes));
    sendDueBroker();
  };

  takeLine(first);
  bool finishedSeen = false;
  bool dropped = false;
  while (open) {
    // The socket is polled only when the connection holds no buffered input, because poll cannot
    // see bytes that are already buffered.
    if (!conn.hasBufferedInput()) {
      pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {shared->wakeFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        break;
      if (fds[1].revents != 0) {
        shared->drainWake();
        int finished = -1;
        {
          std::lock_guard<std::mutex> g(shared->lock);
          dropped = shared->drop;
          finished = shared->finishedItems;
        }
        // The data side dropped after the manifest, so the control channel ends too and is closed
        // below.
        if (dropped) {
          log_.write(JsonObject()
                         .str("event", "fault")
                         .str("stage", "session")
                         .str("kind", "drop-after-manifest"));
          break;
        }
        sendDueBroker();
        // The core is told of the data side's end only once, with the number of items described.
        if (finished >= 0 && !finishedSeen) {
          finishedSeen = true;
          perform(core.onDataFinished(finished));
        }
      }
      if (fds[0].revents == 0)
        continue;
    }
    std::string line;
    const PeerConnection::ReadResult r = conn.readLine(line);
    if (r != PeerConnection::ReadResult::Line) {
      if (r == PeerConnection::ReadResult::TooLong)
        log_.write(JsonObject().str("event", "error").str("text", "control line too long"));
      break;
    }
    takeLine(line);
  }
  {
    std::lock_guard<std::mutex> g(registryLock_);
    // Deregistered before closing, so no later data channel can attach to this session.
    sessions_.erase(port);
  }
  if (udpId != 0)
    releaseUdpDataId(udpId);
  // A drop or a failed session closes the connection; a normal end uses finish() instead.
  if (dropped || core.phase() == ControlSessionCore::Phase::Failed)
    conn.close();
  else
    conn.finish();
  return total;
}

std::shared_ptr<SharedSession> TransferSessionHandler::attachData(PeerConnection& conn, int port) {
  std::shared_ptr<SharedSession> shared;
  {
    std::lock_guard<std::mutex> g(registryLock_);
    auto it = sessions_.find(port);
    if (it != sessions_.end())
      shared = it->second;
  }
  auto refuse = [&](const std::string& why) {
    log_.write(JsonObject().str("event", "error").str("text", why));
    conn.close();
    return std::shared_ptr<SharedSession>();
  };
  if (!shared)
    return refuse("data channel names no control session: " + std::to_string(port));
  // Only one data channel per session. The flag stays set even if the job never arrives, so a
  // second attempt is also refused.
  std::unique_lock<std::mutex> g(shared->lock);
  if (shared->dataAttached)
    return refuse("a second data channel for session " + std::to_string(port));
  shared->dataAttached = true;
  // The job is published before its port is announced, so this does not wait in practice.
  shared->changed.wait_for(g, std::chrono::seconds(10), [&] { return shared->jobReady; });
  if (!shared->jobReady)
    return refuse("data channel before the job description");
  return shared;
}

uint64_t TransferSessionHandler::runData(PeerConnection& conn, const LogonInfo& info, int port) {
  const std::shared_ptr<SharedSession> shared = attachData(conn, port);
  if (!shared)
    return 0;
  // The delay fault applies before the data channel's TLS restart.
  delayResponse(faultsForSession(faults_, port).delayMs);
  if (conn.tlsActive() && !restartTls(conn, info)) {
    conn.close();
    return 0;
  }
  return serveData(conn, *shared, port);
}

// Undoes the registration made by runControl.
uint64_t TransferSessionHandler::refuseUdpControl(PeerConnection& conn, int port) {
  log_.write(JsonObject().str("event", "error").str("text", "no free UDP data channel id"));
  {
    std::lock_guard<std::mutex> g(registryLock_);
    sessions_.erase(port);
  }
  conn.close();
  return 0;
}

int TransferSessionHandler::claimUdpDataId(int port) {
  std::lock_guard<std::mutex> g(registryLock_);
  // Takes the lowest free id from 1 to `udpDataIds_`. With ids 1 and 3 taken and four ids, it
  // returns 2. It returns 0 when all are taken or none are configured.
  for (int id = 1; id <= udpDataIds_; ++id) {
    if (udpDataIdPorts_.emplace(id, port).second)
      return id;
  }
  return 0;
}

void TransferSessionHandler::releaseUdpDataId(int id) {
  std::lock_guard<std::mutex> g(registryLock_);
  udpDataIdPorts_.erase(id);
}

uint64_t TransferSessionHandler::runUdpData(PeerConnection& conn, int id,
                                            const std::function<void(int)>& setAggressiveness) {
  int port = 0;
  {
    std::lock_guard<std::mutex> g(registryLock_);
    if (auto it = udpDataIdPorts_.find(id); it != udpDataIdPorts_.end())
      port = it->second;
  }
  // A port of 0 is taken to mean no control session holds this id.
  if (port == 0) {
    log_.write(
        JsonObject()
            .str("event", "error")
            .str("text", "UDP data channel " + std::to_string(id) + " names no control session"));
    conn.close();
    return 0;
  }
  const std::shared_ptr<SharedSession> shared = attachData(conn, port);
  if (!shared)
    return 0;
  // The aggressiveness chosen by the control session's log-on applies to this data channel as
  // well.
  if (shared->udpAggressiveness >= 0 && setAggressiveness)
    setAggressiveness(shared->udpAggressiveness);
  // No connect line and no log-on: the peer announces the channel, and the client starts its
  // TLS handshake at once unless the session runs in clear.
  if (!conn.writeLine("#data_channel_connected")) {
    conn.close();
    return 0;
  }
  // With encryption "off" the data channel stays in clear and no handshake takes place.
  if (shared->encryption != ChannelEncryption::Off &&
      !conn.acceptTls(tls_.context(shared->encryption))) {
    log_.write(JsonObject().str("event", "tls_error").str("text", conn.lastError()));
    logLine("transfer " + conn.peer() + ": data channel TLS failed: " + conn.lastError());
    conn.close();
    return 0;
  }
  return serveData(conn, *shared, port);
}

uint64_t TransferSessionHandler::serveData(PeerConnection& conn, SharedSession& sharedRef,
                                           int port) {
  SharedSession* shared = &sharedRef;
  auto refuse = [&](const std::string& why) {
    log_.write(JsonObject().str("event", "error").str("text", why));
    conn.close();
    return uint64_t{0};
  };
  const SessionFaults faults = faultsForSession(faults_, port);
  delayResponse(faults.delayMs);
  if (!conn.writeLine("#data_channel_started")) {
    conn.close();
    return 0;
  }
  // Only elements follow, so TLS may read as much as has arrived.
  conn.readAhead();
  log_.write(JsonObject().str("event", "data_channel").num("port", port));

  DataChannelSetup setup;
  JobDescription job;
  {
    std::lock_guard<std::mutex> g(shared->lock);
    job = shared->job;
    setup.role = shared->role;
  }
  std::string why;
  // An upload stores into the target directory and a download reads from the source directory.
  const auto folder = splitBucketFolder(
      setup.role == TransferRole::Upload ? job.targetDirectory : job.sourceDirectory, why);
  if (!folder)
    return refuse("job folder refused: " + why);
  setup.folder = *folder;
  setup.requested = splitFilesValue(job.files);
  setup.abortFile = faults.abortFile;
  setup.resumeOffset = faults.resumeOffset;
  setup.dropAfterManifest = faults.dropAfterManifest;
  // A parsed retry count of 2 gives 3 attempts; the floor of 1 guards against a negative count.
  setup.retries = std::max(1, job.retries + 1);
  // Played once per process, or on every session within a --fault-sessions limit.
  if (faults.dropAfterBytes && (faults.onlyFirstSessions > 0 || !dataDropPlayed_.load()))
    setup.dropAfterBytes = faults.dropAfterBytes;
  setup.skipNames = faults.skipNames;
  setup.skipErrorNames = faults.skipErrorNames;
  setup.extraNames = faults.extraNames;
  DataChannelCore core(bucket_, setup);

  ElementLoop loop(conn, *shared, core, faults, log_,
                   !brokerSteps_.empty() || !faults.rawMessages.empty());
  const ElementLoop::End end = loop.run();
  // After a manifest drop, the connection is closed at once; the control thread has already been
  // told through the shared flag.
  if (end == ElementLoop::End::DropManifest) {
    conn.close();
    return loop.received();
  }
  if (end == ElementLoop::End::DropBytes) {
    // Marks the drop as played, so sessions outside a `--fault-sessions` limit do not play it
    // again.
    dataDropPlayed_ = true;
    log_.write(JsonObject()
                   .str("event", "fault")
                   .str("stage", "data")
                   .str("kind", "drop-after")
                   .num("bytes", static_cast<int64_t>(setup.role == TransferRole::Upload
                                                          ? core.counts().bytesReceived
                                                          : core.counts().bytesSent)));
    logFileBytes(core, port);
    // A half-close that drains the client's input first, so bytes already sent reach the client.
    dropConnection(conn);
    return loop.received();
  }
  const uint64_t total = loop.received();
  logFileBytes(core, port);
  const DataChannelCounts& c = core.counts();
  log_.write(JsonObject()
                 .str("event", "data_done")
                 .num("received", static_cast<int64_t>(c.bytesReceived))
                 .num("sent", static_cast<int64_t>(c.bytesSent))
                 .num("stored", c.filesStored)
                 .num("folders", c.foldersMade)
                 .num("described", c.itemsDescribed)
                 .num("failed", c.itemsFailed));
  conn.finish();
  return total;
}

// Logs one "file_bytes" event per file, with its direction, byte count and offset.
void TransferSessionHandler::logFileBytes(const DataChannelCore& core, int port) {
  for (const DataChannelCore::FileBytes& f : core.fileBytes())
    log_.write(JsonObject()
                   .str("event", "file_bytes")
                   .num("port", port)
                   .num("seq", f.seq)
                   .str("name", f.name)
                   .str("direction", f.received ? "received" : "sent")
                   .num("bytes", f.bytes)
                   .num("offset", f.offset));
}

}  // namespace ferrybox::testpeer
