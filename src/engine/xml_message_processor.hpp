// Broker commands received from the server ("command: BROKERCMD <xml>") and the session's
// bandwidth: the command processor (setbandwidth, setudpthreshold, cancel, componentwait,
// componentrun, unknown methods), the forwarding of broadcast requests, and applying a
// bandwidth or UDP thresholds to the session.
//
// Threads: the processor runs on the session's notification thread, one command at a time.
// set_bandwidth and set_udp_thresholds may be called from any thread (the library's throttle
// call); they take the session's control lock, under which every bandwidth manager call is made.
#ifndef FERRYBOX_ENGINE_XML_MESSAGE_PROCESSOR_HPP
#define FERRYBOX_ENGINE_XML_MESSAGE_PROCESSOR_HPP
#include "engine/bandwidth_manager.hpp"
#include "engine/cte_session.hpp"
#include "engine/msgbrkr_cmds.hpp"
#include "messages/miob.hpp"

// Handles one received command text (the XML after "BROKERCMD "; bytes 0xFF stand for line
// feeds and are turned back in place). session is a CTE_SESSION. Installed as the
// notification module's broker processor.
void broker_message_processor(void* session, char* text, MIOB* miobp);
// Forwards a broadcast request (a <ddsbroadcastgenerate> document) to the server for the
// command ids 0, 1, 4, 5, 6, 7 and 9; other ids are only traced.
void broker_broadcast_processor(CTE_SESSION session, MIOB* miobp, const char* requestText,
                                int commandId);

// Applies a bandwidth record (command ids 0 and 4; others go to set_udp_thresholds): the entry
// in force after prioritising the session's bandwidth manager, else the record's throttle,
// becomes the session's throttle (and the upload data channel's limit), "setbwlimits %d::" is
// sent and notification 4 posted. A record without a throttle and without an entry keeps the
// current throttle. A record that names no manager and no command source is a local change
// (the library's throttle call): it replaces the local host's own entry first, so it takes
// effect even when the transfer began with an initial throttle. *applied (may be null) receives
// the entry in force (malloc'd; the caller frees it) or null. Returns the throttle in force.
int set_bandwidth(CTE_SESSION session, const msgbrkr_cmdbroadcast* record,
                  managerResourceBandwidth** applied);
// Applies the floor and ceiling of a "setudpthreshold" record (id 1, a value of 0 or more):
// stored in the session, "setbwlimits :<floor>:<ceiling>" sent, notification 4 posted (its
// throttle the applied entry's bandwidth when one is given). Returns 1 when applied.
int set_udp_thresholds(CTE_SESSION session, const msgbrkr_cmdbroadcast* record,
                       const managerResourceBandwidth* applied);
// The throttle in force (bytes per second, 0 none).
int get_bandwidth(CTE_SESSION session);
// The transfer's initial bandwidth, right after the job description: the local host's
// manual-job entry (or its removal for a throttle <= 0), set_bandwidth, and the record sent as
// "BROKERCMD <ddsbroadcastgenerate>...\n".
void session_send_initial_bandwidth(CTE_SESSION session);

#endif  // FERRYBOX_ENGINE_XML_MESSAGE_PROCESSOR_HPP
