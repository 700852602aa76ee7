/*
 * Adapts the engine's C callback routines to methods of a VUZTransferEngine or a DuroLogger. Each
 * function recovers its object from the context argument in one of three ways: directly for the
 * core notify and the trace-line routine, through a client_context's clientDataCtx for raw and
 * display output, or through retrieveContext on the session for the two comparators. Every call
 * into the object sits inside a try block, so nothing thrown there travels back into the engine's
 * C frames; the comparators then fall back to their neutral answers.
 */
#include "bridge/DuroCCallbackBridge.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "bridge/VUZTransferEngine.hpp"
#include "library/DuroLogger.hpp"
#include "messages/trace_rtns.hpp"

namespace Halvoric::Qrv {

namespace {

// Neutral answers of the two decision callbacks.
constexpr int kTransferItem = FTB_DISP_SEND;
// 1 is the same value uploadFilterComparator returns when the engine's filter answers true.
constexpr int kIncludePath = 1;

// No newline is written, so the next text on stderr continues on the same line.
void reportNullContext() noexcept {
  std::fputs("Client context is NULL", stderr);
}

// An exception must not unwind into engine frames: say what happened and go on.
void reportFailure(const char* where, const std::exception* e) noexcept {
  // Null comes from the catch (...) branches, where no exception object can be reached.
  if (e != nullptr)
    std::fprintf(stderr, "%s failed: %s\n", where, e->what());
  else
    std::fprintf(stderr, "%s failed: unknown exception\n", where);
}

// The engine object behind a notify client context (null when there is none).
VUZTransferEngine* engineOf(const client_context* client) noexcept {
  // clientDataCtx is read as a VUZTransferEngine pointer by static_cast; a null clientDataCtx
  // gives null as well.
  return client != nullptr ? static_cast<VUZTransferEngine*>(client->clientDataCtx) : nullptr;
}

// The text of a message of msgLen bytes (up to the first NUL when msgLen is not usable).
std::string messageText(const char* msg, int msgLen) {
  // For example, msg "hello world" with msgLen 5 gives "hello", and msgLen 0 gives an empty
  // string.
  if (msg == nullptr)
    return std::string();
  // A negative length means the text is read as NUL-terminated.
  if (msgLen < 0)
    return std::string(msg);
  return std::string(msg, static_cast<size_t>(msgLen));
}

}  // namespace

void ddsapi_core_notify(void* clientContext, int eventCode, void* eventData) {
  // Here the context is the engine itself, not a client_context as in the output routines.
  auto* engine = static_cast<VUZTransferEngine*>(clientContext);
  if (engine == nullptr) {
    reportNullContext();
    return;
  }
  try {
    engine->processCoreNotification(eventCode, eventData);
  } catch (const std::exception& e) {
    reportFailure("ddsapi_core_notify", &e);
  } catch (...) {
    reportFailure("ddsapi_core_notify", nullptr);
  }
}

int manifest_comparator(CTE_SESSION sess, file_trans_block* ftbp, const vuz_stat* /*statbf*/,
                        int prefilterFileDisposition) {
  try {
    // sess is tested first, so retrieveContext is never called with a null session.
    VUZTransferEngine* engine = sess != nullptr ? engineOf(retrieveContext(sess)) : nullptr;
    if (engine == nullptr) {
      reportNullContext();
      return kTransferItem;
    }
    // The engine decides the disposition from the entry and the prefilter answer, handed over as
    // an unsigned 32-bit value; statbf is not used.
    return static_cast<int>(
        engine->processManifestCompare(ftbp, static_cast<std::uint32_t>(prefilterFileDisposition)));
  } catch (const std::exception& e) {
    reportFailure("manifest_comparator", &e);
  } catch (...) {
    reportFailure("manifest_comparator", nullptr);
  }
  // Reached only after a caught exception: the item is transferred.
  return kTransferItem;
}

int uploadFilterComparator(CTE_SESSION sess, const char* fileName) {
  try {
    VUZTransferEngine* engine = sess != nullptr ? engineOf(retrieveContext(sess)) : nullptr;
    if (engine == nullptr) {
      reportNullContext();
      return kIncludePath;
    }
    // The bool is turned into exactly 1 or 0 for the C caller.
    return engine->processFilterCompare(fileName) ? 1 : 0;
  } catch (const std::exception& e) {
    reportFailure("uploadFilterComparator", &e);
  } catch (...) {
    reportFailure("uploadFilterComparator", nullptr);
  }
  // Reached only after a caught exception: the path is included.
  return kIncludePath;
}

void ddsapi_rawOutputRtn(void* context, int msg_id, int severity, const char* msg, int msglen) {
  // The context is a client_context whose clientDataCtx holds the engine.
  VUZTransferEngine* engine = engineOf(static_cast<const client_context*>(context));
  if (engine == nullptr) {
    reportNullContext();
    return;
  }
  try {
    // The sink may keep or change the text: it gets its own copy.
    std::string text = messageText(msg, msglen);
    // text.data() points into the local copy and is valid only during this call. The trace line
    // below is rebuilt from msg, not from text, because the sink may have changed its copy.
    engine->processCoreErrorNotification(context, msg_id, severity, text.data(),
                                         static_cast<int>(text.size()));
    // Engine text holds peer text: never a format.
    if (traceContext* traceCtx = engine->getTraceContext(); traceCtx != nullptr)
      trace(traceCtx, TRACE_FLAG_FORCE, "%s", messageText(msg, msglen).c_str());
  } catch (const std::exception& e) {
    reportFailure("ddsapi_rawOutputRtn", &e);
  } catch (...) {
    reportFailure("ddsapi_rawOutputRtn", nullptr);
  }
}

void legacy_print_msg_display(void* context, const char* msg, int msgLen) {
  VUZTransferEngine* engine = engineOf(static_cast<const client_context*>(context));
  // Only the legacy logger is used here, so an engine without one is reported like a null context.
  DuroLogger* logger = engine != nullptr ? engine->getLegacyLogger() : nullptr;
  if (logger == nullptr) {
    reportNullContext();
    return;
  }
  try {
    logger->logNormal(messageText(msg, msgLen));
  } catch (const std::exception& e) {
    reportFailure("legacy_print_msg_display", &e);
  } catch (...) {
    reportFailure("legacy_print_msg_display", nullptr);
  }
}

void legacy_clientLogFn(void* clientContext, int isDiagnose, const char* msg) {
  // Unlike the other routines, this context is the DuroLogger itself.
  auto* logger = static_cast<DuroLogger*>(clientContext);
  if (logger == nullptr) {
    reportNullContext();
    return;
  }
  try {
    // A null msg is logged as an empty line, since std::string cannot be built from a null
    // pointer.
    const std::string text = msg != nullptr ? msg : "";
    // Any non-zero isDiagnose selects logDiagnose.
    if (isDiagnose != 0)
      logger->logDiagnose(text);
    else
      logger->logAlways(text);
  } catch (const std::exception& e) {
    reportFailure("legacy_clientLogFn", &e);
  } catch (...) {
    reportFailure("legacy_clientLogFn", nullptr);
  }
}

}  // namespace Halvoric::Qrv
