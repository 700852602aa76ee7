// Engine notifications: posting, delivery on the notification thread, purge and termination.
#include "engine/notifications.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

namespace {

// Indexed by notification code; charNotifyCode checks the range, so only 0..NOTIFY_CODE_MAX ever
// reach this table.
const char* const kNotifyNames[NOTIFY_CODE_MAX + 1] = {
    "session status update",
    "control channel status update",
    "data channel status update",
    "transfer statistics update",
    "remote command (client notification)",
    "remote command",
    "pre-file",
    "connection protocol fallback",
    "protocol connection",
    "file name collision",
};

// Stands in whenever no broker processor is installed: the command is only traced. The text is not
// freed here; dispatch frees it afterwards if its code owns its data.
void droppingBrokerProcessor(void* /*session*/, char* /*commandText*/, MIOB* miobp) {
  MIOB_TRACE(miobp, "Broker command dropped: no processor installed\n");
}

// Atomic because notifications_set_broker_processor may replace it while the notification thread
// reads it in defaultNotifyRtn. It is never null, since the setter puts the dropper in place of
// null.
std::atomic<BROKER_PROCESSOR_RTN> gBrokerProcessor{&droppingBrokerProcessor};

// Codes from CLNT_STATISTICS up to NOTIFY_CODE_MAX carry heap data that the notification code
// releases with free. Data of lower codes stays the poster's.
bool codeFreesData(int code) {
  return code >= CLNT_STATISTICS && code <= NOTIFY_CODE_MAX;
}

void freeData(int code, void* data) {
  if (codeFreesData(code))
    std::free(data);
}

// Calls the engine routine; nothing thrown by it may leave the notification thread.
void callEngine(notificationsContext* ctx, void* owner, void* data, int code, int id) {
  if (ctx->notifyRtn == nullptr)
    return;
  // A throwing engine routine is only traced, so the client call and the freeing of the data still
  // happen.
  try {
    ctx->notifyRtn(&ctx->miobp, owner, data, code, id);
  } catch (...) {
    MIOB_TRACE(ctx->miobp, "The %s notification routine failed (%d)\n", charNotifyCode(code), id);
  }
}

void callClient(notificationsContext* ctx, void* data, int code, int id) {
  client_context* client = ctx->clientContext;
  // No client context or no client routine means the notification is silently skipped for the
  // client.
  if (client == nullptr || client->clientEventRtn == nullptr)
    return;
  try {
    client->clientEventRtn(client->clientDataCtx, code, data);
  } catch (...) {
    MIOB_TRACE(ctx->miobp, "The %s client notification failed (%d)\n", charNotifyCode(code), id);
  }
}

// Hands one notification to the routines its code calls, then frees its data.
void dispatch(notificationsContext* ctx, void* owner, void* data, int code, int id) {
  // The status codes go to the engine first, then to the client. XFER_REMOTE_COMMAND goes only to
  // the engine, and every other code only to the client. Data of freeing codes is released once
  // both calls return, so no routine may keep that pointer.
  switch (code) {
    case CLNT_SESSION_STATUS:
    case CLNT_CONTROL_CHANNEL_STATUS:
    case CLNT_DATA_CHANNEL_STATUS:
    case CLNT_STATISTICS:
    case CLNT_PROTOCONNECTION:
      callEngine(ctx, owner, data, code, id);
      callClient(ctx, data, code, id);
      break;
    case XFER_REMOTE_COMMAND:
      callEngine(ctx, owner, data, code, id);
      break;
    default:  // 4, 6, 7, 9
      callClient(ctx, data, code, id);
      break;
  }
  freeData(code, data);
}

// Unlinks `block` (whose predecessor is `prev`, null for the head) from the pending list and
// returns it to the free list. Requires ntfy_lock.
void unlinkBlock(notificationsContext* ctx, cte_notify_block* prev, cte_notify_block* block) {
  // The tail pointer follows the list: removing the tail makes prev the new tail, which is null
  // once the list is empty. Owner and data are cleared so that a later purge by owner cannot match
  // a recycled block.
  if (prev == nullptr)
    ctx->notifyList = block->ntfyNext;
  else
    prev->ntfyNext = block->ntfyNext;
  if (ctx->notifyListEnd == block)
    ctx->notifyListEnd = prev;
  block->ntfyNext = ctx->freeNotifyBlocks;
  block->ntfyOwner = nullptr;
  block->ntfyCtx = nullptr;
  ctx->freeNotifyBlocks = block;
}

// Notify event handler, on the notification thread.
void deliverRtn(contextPointer context, int notifyCode, void* notifyContext, int /*sequence*/,
                notifyEventId /*id*/, sevContextId /*sevId*/) {
  auto* ctx = static_cast<notificationsContext*>(context);
  // The block id travels as a pointer-sized integer in the event context, the reverse of the cast
  // in post_notification.
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(notifyContext));
  if (notifyCode < 0 || notifyCode > NOTIFY_CODE_MAX)
    return;
  MIOB_TRACE(ctx->miobp, "The %s notification event (%d)\n", charNotifyCode(notifyCode), id);

  // If the lock cannot be taken, the block stays queued until a purge or the final freeContext
  // releases it.
  if (wait_for_lock(ctx->ntfy_lock, -1) != THREAD_WAIT_DONE)
    return;
  // Once termination has begun nothing is delivered; freeContext's purge frees what is left.
  if (ctx->terminating) {
    release_lock(ctx->ntfy_lock);
    return;
  }
  cte_notify_block* prev = nullptr;
  cte_notify_block* block = ctx->notifyList;
  // The block is searched for by id rather than taken from the head, because purges can remove
  // blocks whose events are still queued. Ids wrap, so a duplicate could only appear after INT_MAX
  // + 1 posts.
  while (block != nullptr && block->ntfyId != id) {
    prev = block;
    block = block->ntfyNext;
  }
  if (block == nullptr) {
    release_lock(ctx->ntfy_lock);
    // The notification was purged: there is nothing to deliver (a call without its data would
    // hand the client a null record or a false state).
    MIOB_TRACE(ctx->miobp, "The %s notification event (%d) not found\n", charNotifyCode(notifyCode),
               id);
    return;
  }
  // Copy out before the block is reused by another poster.
  void* const owner = block->ntfyOwner;
  void* const data = block->ntfyCtx;
  const int code = block->ntfyCode;
  // The block is unlinked under the lock and the routines run after it is released. Posters on
  // other threads are therefore not held up while a routine runs.
  unlinkBlock(ctx, prev, block);
  release_lock(ctx->ntfy_lock);

  dispatch(ctx, owner, data, code, id);
}

// Frees everything the context holds. The notification thread has ended (or is the caller,
// past its event loop).
void freeContext(notificationsContext* ctx) {
  // A null owner purges every pending notification, freeing the data of the codes that own theirs.
  purge_notifications(ctx, nullptr);
  ctx->miobp = nullptr;
  while (ctx->freeNotifyBlocks != nullptr) {
    cte_notify_block* next = ctx->freeNotifyBlocks->ntfyNext;
    std::free(ctx->freeNotifyBlocks);
    ctx->freeNotifyBlocks = next;
  }
  // These checks let freeContext also clean up a context that notifications_init built only in
  // part.
  if (ctx->sevContext != nullptr)
    sevTerm(ctx->sevContext);
  if (ctx->startupEvent != THREADS_NONE)
    destroy_event(ctx->startupEvent);
  if (ctx->ntfy_lock != THREADS_NONE)
    destroy_lock(ctx->ntfy_lock);
  delete ctx;
}

// Sets up the event context while holding ntfy_lock. Every startup path posts startupEvent, so
// notifications_init's wait always returns, and startupFailed tells it which way startup went.
int notifyThreadRtn(void* arg) {
  auto* ctx = static_cast<notificationsContext*>(arg);
  MIOB_TRACE(ctx->miobp, "The notifications I/O thread (tid=%d) starts\n", get_num_thread());
  if (wait_for_lock(ctx->ntfy_lock, -1) != THREAD_WAIT_DONE) {
    ctx->startupFailed = 1;
    post_event(ctx->startupEvent);
    return 1;
  }
  ctx->sevContext = sevInit(1);
  if (ctx->sevContext != nullptr)
    ctx->notificationEvent = sevRegisterNotifyEvent(ctx->sevContext, &deliverRtn, ctx);
  if (ctx->sevContext == nullptr || ctx->notificationEvent == nullptr) {
    MIOB_TRACE(ctx->miobp, "Unable to initialize the notifications context\n");
    if (ctx->sevContext != nullptr)
      sevTerm(ctx->sevContext);
    ctx->sevContext = nullptr;
    ctx->startupFailed = 1;
    release_lock(ctx->ntfy_lock);
    post_event(ctx->startupEvent);
    return 1;
  }
  release_lock(ctx->ntfy_lock);
  post_event(ctx->startupEvent);

  int self = 0;
  for (;;) {
    // sevMainloop returns after sevAbort or on error. The loop goes round again only when rc is 0
    // and no termination was requested.
    const int rc = sevMainloop(ctx->sevContext);
    if (wait_for_lock(ctx->ntfy_lock, -1) != THREAD_WAIT_DONE)
      return 1;
    const int stop = ctx->terminating;
    self = ctx->selfTerminating;
    release_lock(ctx->ntfy_lock);
    if (stop)
      break;
    // On a loop failure without termination the thread ends and leaves the context for
    // notification_term to free.
    if (rc != 0) {
      MIOB_TRACE(ctx->miobp, "The notifications event loop failed\n");
      return 1;
    }
  }
  // The context is freed here only when notification_term ran on this thread. Nobody joins the
  // thread in that case, so it detaches itself.
  if (self) {
    // notification_term ran on this thread and left the clean-up to us: nobody waits for us.
    MIOB_TRACE(ctx->miobp, "The notifications thread terminates\n");
    detach_thread(get_object_id_thread());
    freeContext(ctx);
  }
  return 0;
}

}  // namespace

const char* charNotifyCode(int code) {
  if (code < 0 || code > NOTIFY_CODE_MAX)
    return "unknown";
  return kNotifyNames[code];
}

void notifications_set_broker_processor(BROKER_PROCESSOR_RTN processor) {
  // Passing null restores the dropping processor.
  gBrokerProcessor.store(processor != nullptr ? processor : &droppingBrokerProcessor);
}

// Only remote commands with text reach the broker processor, with the owner as the session and the
// context's trace block.
void defaultNotifyRtn(MIOB** miobpp, void* owner, void* data, int code, int /*notifyId*/) {
  if (code != XFER_REMOTE_COMMAND || data == nullptr)
    return;
  gBrokerProcessor.load()(owner, static_cast<char*>(data), miobpp != nullptr ? *miobpp : nullptr);
}

notificationsContext* notifications_init(client_context* clientContext, MIOB* miobp,
                                         NOTIFY_RTN notifyRtn) {
  auto* ctx = new (std::nothrow) notificationsContext{};
  if (ctx == nullptr) {
    MIOB_TRACE(miobp, "Failed to initialize notifications context\n");
    return nullptr;
  }
  ctx->miobp = miobp;
  ctx->clientContext = clientContext;
  ctx->notifyRtn = notifyRtn != nullptr ? notifyRtn : &defaultNotifyRtn;
  ctx->notify_thread = THREADS_NONE;
  ctx->ntfy_lock = create_lock(0);
  ctx->startupEvent = create_event();
  ctx->waiting_thread = get_object_id_thread();
  // The thread is started only when both the lock and the startup event exist; otherwise
  // freeContext undoes the partial setup.
  if (ctx->ntfy_lock != THREADS_NONE && ctx->startupEvent != THREADS_NONE)
    ctx->notify_thread = start_thread(&notifyThreadRtn, ctx);
  if (ctx->notify_thread == THREADS_NONE) {
    freeContext(ctx);
    MIOB_TRACE(miobp, "Failed to initialize notifications context\n");
    return nullptr;
  }
  // Blocks until the thread reports the outcome of its startup.
  wait_for_event(ctx->startupEvent, -1);
  if (ctx->startupFailed) {
    // The failed thread is joined before its context is freed, because it has already returned.
    wait_for_thread_termination(ctx->notify_thread, nullptr, -1);
    freeContext(ctx);
    MIOB_TRACE(miobp, "Failed to initialize notifications context\n");
    return nullptr;
  }
  // The event is needed only for startup. Setting it to THREADS_NONE keeps freeContext from
  // destroying it a second time.
  destroy_event(ctx->startupEvent);
  ctx->startupEvent = THREADS_NONE;
  ctx->waiting_thread = THREADS_NONE;
  return ctx;
}

// Returns 1 once the notification is queued. On 0 the data remains the caller's to release.
int post_notification(notificationsContext* ctx, void* owner, void* data, int code) {
  if (ctx == nullptr || code < 0 || code > NOTIFY_CODE_MAX)
    return 0;
  if (wait_for_lock(ctx->ntfy_lock, -1) != THREAD_WAIT_DONE)
    return 0;
  if (ctx->terminating) {
    release_lock(ctx->ntfy_lock);
    return 0;
  }
  cte_notify_block* block = ctx->freeNotifyBlocks;
  if (block != nullptr)
    ctx->freeNotifyBlocks = block->ntfyNext;
  else
    block = static_cast<cte_notify_block*>(std::calloc(1, sizeof(cte_notify_block)));
  if (block == nullptr) {
    release_lock(ctx->ntfy_lock);
    return 0;
  }
  block->ntfyNext = nullptr;
  block->ntfyId = ctx->notifySequence;
  // Ids wrap to avoid overflow: after INT_MAX the next id is 0.
  ctx->notifySequence = ctx->notifySequence == INT_MAX ? 0 : ctx->notifySequence + 1;
  block->ntfyOwner = owner;
  block->ntfyCtx = data;
  block->ntfyCode = code;
  // The old tail is kept so that a failed post can unlink the new block with it as the
  // predecessor.
  cte_notify_block* const prevEnd = ctx->notifyListEnd;
  if (prevEnd == nullptr)
    ctx->notifyList = block;
  else
    prevEnd->ntfyNext = block;
  ctx->notifyListEnd = block;
  MIOB_TRACE(ctx->miobp, "Posted %s notification (%d)\n", charNotifyCode(code), block->ntfyId);
  // Posting happens under the lock, so deliverRtn cannot search for this id before the outcome is
  // settled and a failed block taken back.
  if (sevPostNotifyEvent(ctx->sevContext, ctx->notificationEvent, code,
                         reinterpret_cast<void*>(static_cast<intptr_t>(block->ntfyId))) < 0) {
    // Not queued for delivery: take it back, the data stays the caller's.
    unlinkBlock(ctx, prevEnd, block);
    release_lock(ctx->ntfy_lock);
    return 0;
  }
  release_lock(ctx->ntfy_lock);
  return 1;
}

void purge_notifications(notificationsContext* ctx, void* owner) {
  if (ctx == nullptr || wait_for_lock(ctx->ntfy_lock, -1) != THREAD_WAIT_DONE)
    return;
  cte_notify_block* prev = nullptr;
  cte_notify_block* block = ctx->notifyList;
  while (block != nullptr) {
    cte_notify_block* const next = block->ntfyNext;
    // A null owner matches every block. prev moves on only past blocks that are kept, so it stays
    // the true predecessor.
    if (owner == nullptr || block->ntfyOwner == owner) {
      MIOB_TRACE(ctx->miobp, "Purging the %s notification (%d)\n", charNotifyCode(block->ntfyCode),
                 block->ntfyId);
      freeData(block->ntfyCode, block->ntfyCtx);
      unlinkBlock(ctx, prev, block);
    } else {
      prev = block;
    }
    block = next;
  }
  release_lock(ctx->ntfy_lock);
}

void notification_term(notificationsContext* ctx) {
  if (ctx == nullptr || wait_for_lock(ctx->ntfy_lock, -1) != THREAD_WAIT_DONE)
    return;
  // The terminating flag also stops new posts and deliveries. A second call returns at once.
  if (ctx->terminating) {  // a termination is already under way
    release_lock(ctx->ntfy_lock);
    return;
  }
  ctx->terminating = 1;
  const bool onOwnThread = get_object_id_thread() == ctx->notify_thread;
  ctx->selfTerminating = onOwnThread ? 1 : 0;
  if (onOwnThread)
    ctx->miobp = nullptr;  // the caller's block may be gone before the thread has cleaned up
  release_lock(ctx->ntfy_lock);
  // Makes sevMainloop return so the thread sees the terminating flag.
  sevAbort(ctx->sevContext);
  // On the notification thread the running routine returns into the loop, which then frees the
  // context; the caller must not touch ctx afterwards.
  if (onOwnThread)
    return;  // the thread frees the context once the running routine has returned
  wait_for_thread_termination(ctx->notify_thread, nullptr, -1);
  MIOB_TRACE(ctx->miobp, "The notifications thread terminates\n");
  freeContext(ctx);
}

// Calls the client routine synchronously on the caller's thread with id -1. The data is not freed.
void notify_client(notificationsContext* ctx, int code, void* data) {
  if (ctx == nullptr)
    return;
  callClient(ctx, data, code, -1);
}
