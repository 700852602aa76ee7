#pragma once

// Scripted faults of the transfer server's session handler (--fault session:KIND[=ARG] and
// --fault data:KIND[=ARG]), their parser, and the pure helpers the faults need: the
// percent-decoding of names given on the command line and the raw error message line.
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_script.hpp"

namespace ferrybox::testpeer {

// A raw error message the control channel sends when the transfer reaches a point.
struct RawMessageFault {
  int id = 0;       // message id (1..65535)
  BrokerStep when;  // point (as for scripted broker commands); `text` holds the line to send
};

struct SessionFaults {
  bool dropAfterManifest = false;            // session:drop-after-manifest
  std::optional<int> completeCode;           // session:complete=<code>
  bool noHeartbeat = false;                  // session:no-heartbeat
  bool slaveDoneOnUpload = false;            // session:slave-done-on-upload
  bool noComplete = false;                   // session:no-complete: postpackage is never answered
  int delayMs = 0;                           // session:delay=<ms>: every response waits this long
  int paceMs = 0;                            // data:pace=<ms>: a pause after each file data batch
  std::vector<RawMessageFault> rawMessages;  // session:raw=<id>@<point>
  std::optional<int> abortFile;              // data:abort-file=<seq>
  std::optional<int64_t> resumeOffset;       // data:resume=<offset>
  std::optional<int64_t> dropAfterBytes;     // data:drop-after=<bytes>: once per peer process
  std::vector<std::string> skipNames;        // data:skip=<name>: upload answer SKIPFILE
  std::vector<std::string> skipErrorNames;   // data:skip-error=<name>: upload answer SKIPFILE_ERROR
  std::vector<std::string> extraNames;       // data:extra-name=<name>: download describes it too
  // --fault-sessions N: only control sessions 1..N (numbered per peer process, as their data
  // channel ports) and their data channels play the faults above; 0 = every session.
  int onlyFirstSessions = 0;
};

// The faults control session `session` (numbered from 1 per peer process) and its data channel
// play: all of `faults` without a session limit or within it, none past it. Pure.
[[nodiscard]] SessionFaults faultsForSession(const SessionFaults& faults, int session);

// Whether `text` names a session or data fault ("session:" or "data:" prefix).
[[nodiscard]] bool isSessionFault(std::string_view text);
// Parses one such fault into `faults`. Returns "" or the reason it is refused (unknown kind,
// bad number or name, the same fault twice). Names are percent-decoded.
[[nodiscard]] std::string parseSessionFault(std::string_view text, SessionFaults& faults);

// Decodes %XX sequences (hex digits of either case); any other byte stands for itself.
// Returns nullopt for a '%' not followed by two hex digits. Pure.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

// The raw message line (without line end) of an error with message id `id`, as a transfer
// server sends it on the control channel: fields separated by 0xFE, "_ms", "_si", "_mid",
// "_sev" (0, an error), date, time and package fields, and a "text" field. Pure.
[[nodiscard]] std::string rawMessageLine(int id);

}  // namespace ferrybox::testpeer
