#pragma once

// The "session" after-log-on handler of the transfer-server mode: the server's side of a whole
// transfer. A logged-on connection whose first line is "VUZ_..." is a control channel; one
// whose first line is "agent_portconnect <n>" is the data channel of the control session that
// announced "data_channel_port: <n>".
//
// Control channel, in order: the VUZ_* lines and "execute" (the agent's role gives the
// direction), the TLS restart when TLS is in use, "#get_package", the job description up to
// "End_Of_Transaction", then "hostname: ", "data_channel_port: " and "#agent_started". While
// active: "command: heartbeat" is answered "#agent_heartbeat"; a client "stats_update:" on an
// upload is answered with "stats_update: tgtflbytes=<n> tgtrecvflbytes=<n>"; on a download
// "slave_done: <items>" follows once the data channel has finished every item (on an upload
// only when scripted); "command: <n>setbwlimits <bytes per second>::" sets the rate at which
// the data channel sends a download (0: unlimited);
// "command: postpackage normal|error" is answered "command: complete <code>" (0 after
// "normal", 5 after "error", or the scripted code).
//
// The data channel starts as soon as it is set up: a download's manifest and files go out
// without waiting for anything on the control channel.
//
// Scripted broker commands (broker_script.hpp) and scripted raw error messages
// (session_faults.hpp) are sent on the control channel when the transfer reaches their points,
// and the client's broker lines are summarised in the log.
//
// ControlSessionCore is that conversation without sockets (one line in, actions out); the
// handler runs it and the data channel (data_channel.hpp) on the connection threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_script.hpp"
#include "bucket.hpp"
#include "data_channel.hpp"
#include "event_log.hpp"
#include "session_faults.hpp"
#include "session_handlers.hpp"
#include "tls_server.hpp"

namespace ferrybox::testpeer {

// What the job description told the server.
struct JobDescription {
  std::string transferType;     // push, pull, file_to_obj_push, obj_to_file_pull
  std::string targetDirectory;  // "varvalue target_directory" (upload)
  std::string sourceDirectory;  // "varvalue source_directory" (download)
  std::string files;            // "varvalue files" / "sdk_files" (download)
  int retries = 3;
};

// Splits a files value into names: on the three characters backslash backslash n when they
// occur, else on backslash n, else on line feeds; empty names are dropped. Pure.
[[nodiscard]] std::vector<std::string> splitFilesValue(std::string_view value);

// The bandwidth of a client's "command: <seq>setbwlimits <bytes per second>::" line (a value of
// 0 or less means no limit and gives 0); nullopt for any other line, including the thresholds
// form "setbwlimits :<floor>:<ceiling>", which bounds only the UDP transport. Pure.
[[nodiscard]] std::optional<int64_t> parseBandwidthLimit(std::string_view line);

struct ControlAction {
  enum class Kind {
    Send,            // send `text` as one line
    RestartTls,      // "launching execution interface", close_notify, "reinitializeSSL", handshake
    JobReady,        // the job description is complete: publish it before the port is announced
    BandwidthLimit,  // the client set the bandwidth in force: `text` is bytes per second in
                     // decimal, "0" for no limit (the data channel paces a download by it)
    Close,           // the conversation is over or broken (`text` says why when broken)
  };
  Kind kind;
  std::string text;
};

class ControlSessionCore {
 public:
  enum class Phase { Launch, Job, Active, Complete, Failed };

  // `dataPort` is announced in "data_channel_port: ", `dataHost` in "hostname: " (empty: no
  // hostname line); `tls` says whether the channel runs over TLS (then the agent launch
  // restarts it); `encryption` is the word the client's connect line named.
  ControlSessionCore(int dataPort, std::string dataHost, bool tls, std::string encryption,
                     SessionFaults faults);

  // One line from the client (without its line end). `uploadBytes` is what the data channel
  // has received so far (for the statistics answer).
  [[nodiscard]] std::vector<ControlAction> onLine(std::string_view line, uint64_t uploadBytes);
  // The data channel finished every item (`items` in the manifest): "slave_done: <items>"
  // on a download, and on an upload only with the slave-done-on-upload fault.
  [[nodiscard]] std::vector<ControlAction> onDataFinished(int items);

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] TransferRole role() const { return role_; }
  [[nodiscard]] const JobDescription& job() const { return job_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::vector<ControlAction> failed(std::string why);
  std::vector<ControlAction> onLaunchLine(std::string_view line);
  std::vector<ControlAction> onJobLine(std::string_view line);
  std::vector<ControlAction> onActiveLine(std::string_view line, uint64_t uploadBytes);

  int dataPort_;
  std::string dataHost_;
  bool tls_;
  std::string encryption_;
  SessionFaults faults_;
  Phase phase_ = Phase::Launch;
  TransferRole role_ = TransferRole::Unknown;
  std::map<std::string, std::string> vuz_;
  JobDescription job_;
  bool slaveDoneSent_ = false;
  std::string error_;
};

// The state one control session shares with its data channel. Any thread.
class SharedSession {
 public:
  SharedSession();
  ~SharedSession();
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  std::mutex lock;
  std::condition_variable changed;
  bool jobReady = false;
  TransferRole role = TransferRole::Unknown;
  JobDescription job;
  bool dataAttached = false;
  uint64_t uploadBytes = 0;
  int finishedItems = -1;     // set by the data channel when a download is finished
  bool manifestDone = false;  // both manifest terminators exchanged (for the broker script)
  int filesDone = 0;          // files stored (upload) or acknowledged (download)
  bool drop = false;          // the drop-after-manifest fault: both channels close
  // The control channel's encryption (a UDP data channel has no connect line of its own) and
  // the "udp.aggressiveness" its parameters named (-1: none).
  ChannelEncryption encryption = ChannelEncryption::High;
  int udpAggressiveness = -1;
  // The bandwidth the client set with "setbwlimits" (bytes per second, 0: none); the data
  // channel reads it without the lock.
  std::atomic<int64_t> bandwidthLimit{0};

  // Wakes the control thread (a pipe it polls).
  void wakeControl();
  [[nodiscard]] int wakeFd() const { return wake_[0]; }
  void drainWake();

 private:
  int wake_[2] = {-1, -1};
};

// The "session" handler: shared by all connection threads of one server.
class TransferSessionHandler : public SessionHandler {
 public:
  // `tls` and `log` must outlive the handler. `bucketDir` is the bucket's root folder (the
  // option parser requires it; with an empty one every bucket access fails and is refused).
  // Any connection thread may call run(); the handler's own state is locked.
  TransferSessionHandler(const TlsServerContexts& tls, EventLog& log, std::string bucketDir,
                         SessionFaults faults);
  uint64_t run(PeerConnection& conn, const LogonInfo& info) override;
  // A UDP data channel: `id` is the number a UDP control session announced (its own data
  // channel port, 1..the count given to setUdpDataIds). Writes "#data_channel_connected", runs
  // the TLS handshake unless the control session runs in clear, then serves the data channel.
  uint64_t runUdpData(PeerConnection& conn, int id,
                      const std::function<void(int)>& setAggressiveness) override;
  // How many data channel ids a UDP front listens on (1..count). A UDP control session announces
  // a free one of them instead of its session number and holds it until it ends. Call before the
  // first run().
  void setUdpDataIds(int count) { udpDataIds_ = count; }
  // The scripted broker commands every control session plays (broker_script.hpp); each step's
  // text must be loaded. Call before the first run().
  void setBrokerSteps(std::vector<BrokerStep> steps) { brokerSteps_ = std::move(steps); }

 private:
  uint64_t runControl(PeerConnection& conn, const LogonInfo& info, const std::string& first);
  uint64_t runData(PeerConnection& conn, const LogonInfo& info, int port);
  // The data channel from "#data_channel_started" on, once set up (both transports).
  uint64_t serveData(PeerConnection& conn, SharedSession& shared, int port);
  // The session `port` and claims its data channel; null (after logging why and closing) when
  // there is none or it already has one, or its job never came.
  std::shared_ptr<SharedSession> attachData(PeerConnection& conn, int port);
  // A free UDP data channel id for session `port` (0 when none is free); released on its end.
  int claimUdpDataId(int port);
  void releaseUdpDataId(int id);
  // Ends a UDP control session `port` for which no data channel id is free.
  uint64_t refuseUdpControl(PeerConnection& conn, int port);
  bool restartTls(PeerConnection& conn, const LogonInfo& info);
  // One "file_bytes" event per file this data channel moved bytes of.
  void logFileBytes(const DataChannelCore& core, int port);

  const TlsServerContexts& tls_;
  EventLog& log_;
  Bucket bucket_;
  SessionFaults faults_;
  std::vector<BrokerStep> brokerSteps_;
  std::atomic<bool> dataDropPlayed_{false};  // the drop-after fault is played once per process
  std::mutex registryLock_;
  int nextPort_ = 1;
  std::map<int, std::shared_ptr<SharedSession>> sessions_;
  int udpDataIds_ = 0;
  std::map<int, int> udpDataIdPorts_;  // UDP data channel id -> session port
};

}  // namespace ferrybox::testpeer
