// The six plain functions the engine calls back into the library through. Each one finds the
// VUZTransferEngine (or, for the legacy log routines, the transfer logger) behind the context
// the engine passes and forwards to it.
//
// Every function may be called on any engine thread. None of them lets an exception out: a
// failure is written to standard error and the neutral value is returned. A null context (or
// a null object behind it) writes "Client context is NULL" (no newline) to standard error and
// returns the neutral value: 2 (transfer the item) for the comparator, 1 (include the path) for
// the upload filter.
#ifndef FERRYBOX_BRIDGE_DUROCCALLBACKBRIDGE_HPP
#define FERRYBOX_BRIDGE_DUROCCALLBACKBRIDGE_HPP

#include <cstdint>

#include "engine/cte_session.hpp"
#include "engine/manifest_rtns.hpp"
#include "runtime/vuz_runtime.hpp"

namespace Halvoric::Qrv {

// Engine notifications (CLIENT_EVENT_RTN): clientContext is the VUZTransferEngine.
void ddsapi_core_notify(void* clientContext, int eventCode, void* eventData);
// Download comparator (CTE_MANIFEST_COMPARE_RTN): the engine object is the clientDataCtx of
// the session's client context.
int manifest_comparator(CTE_SESSION sess, file_trans_block* ftbp, const vuz_stat* statbf,
                        int prefilterFileDisposition);
// Upload filter (CTE_UPLOAD_FILTER_RTN): non-zero includes the path.
int uploadFilterComparator(CTE_SESSION sess, const char* fileName);
// Raw message output (MSG_RAW_OUTPUT_RTN): context is the engine object's notify client
// context. Passes the message on, then writes it to the engine log's trace as text.
void ddsapi_rawOutputRtn(void* context, int msg_id, int severity, const char* msg, int msglen);
// Display output (MSG_DISP_OUTPUT_RTN): context is the engine object's notify client context;
// the text (msgLen bytes) goes to the legacy logger's logNormal.
void legacy_print_msg_display(void* context, const char* msg, int msgLen);
// Trace line routine (CLIENT_LOG_RTN): clientContext is the transfer's DuroLogger; channel
// lines go to logDiagnose, others to logAlways.
void legacy_clientLogFn(void* clientContext, int isDiagnose, const char* msg);

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_BRIDGE_DUROCCALLBACKBRIDGE_HPP
