// Engine notifications: how engine threads report what happens (state changes, statistics, the
// file being opened, broker commands, protocol fallback and connection, name collisions)
// without calling the library on their own threads and without waiting for it.
//
// Each session owns one notification context. Any thread posts a notification (owner, data,
// code); posting only queues the notification and wakes the context's notification thread,
// which delivers the notifications one at a time, in posting order: first to the engine
// routine, then to the client event routine, as the table below says.
//
//   code  name                         engine routine  client routine  data after delivery
//   0     CLNT_SESSION_STATUS          yes             yes             (an integer, kept)
//   1     CLNT_CONTROL_CHANNEL_STATUS  yes             yes             (an integer, kept)
//   2     CLNT_DATA_CHANNEL_STATUS     yes             yes             (an integer, kept)
//   3     CLNT_STATISTICS              yes             yes             freed
//   4     CLNT_REMOTE_COMMAND          no              yes             freed
//   5     XFER_REMOTE_COMMAND          yes             no              freed
//   6     CLNT_PREFILE                 no              yes             freed
//   7     CLNT_PROTOFALLBACK           no              yes             freed
//   8     CLNT_PROTOCONNECTION         yes             yes             freed
//   9     CLNT_NAMECOLLISION           no              yes             freed
//
// Ownership. From a successful post_notification on, the data belongs to the notification. For
// codes 3 to 9 it must have been allocated with malloc (or calloc/realloc/strdup): it is
// released with free() after delivery, or when the notification is purged or the context
// terminated before delivery. Codes 0 to 2 carry an integer in place of the pointer (use
// NOTIFY_INT_DATA / NOTIFY_DATA_INT) and nothing is freed. The routines see the data only for
// the duration of their call and must copy what they keep.
//
// Threads. post_notification, purge_notifications and notify_client may be called from any
// thread, also from inside a routine on the notification thread (the context lock is never
// held while a routine runs). notification_term may be called from any thread, the
// notification thread included; the caller must hold no lock that a routine may want (the
// session's locks in particular), because termination waits for a delivery in progress.
// After notification_term has returned, nothing more is delivered and the context must not be
// used again.
#ifndef FERRYBOX_ENGINE_NOTIFICATIONS_HPP
#define FERRYBOX_ENGINE_NOTIFICATIONS_HPP

#include <cstdint>

#include "messages/miob.hpp"
#include "messages/trace_rtns.hpp"
#include "runtime/sockevents.hpp"
#include "runtime/threads.hpp"

typedef enum notifications_ids {
  CLNT_SESSION_STATUS = 0,
  CLNT_CONTROL_CHANNEL_STATUS = 1,
  CLNT_DATA_CHANNEL_STATUS = 2,
  CLNT_STATISTICS = 3,
  CLNT_REMOTE_COMMAND = 4,
  XFER_REMOTE_COMMAND = 5,
  CLNT_PREFILE = 6,
  CLNT_PROTOFALLBACK = 7,
  CLNT_PROTOCONNECTION = 8,
  CLNT_NAMECOLLISION = 9,
} notifications_ids;

// The highest code that is delivered.
#define NOTIFY_CODE_MAX 9

// Codes 0 to 2 carry an integer in place of the data pointer.
#define NOTIFY_INT_DATA(i) (reinterpret_cast<void*>(static_cast<intptr_t>(i)))
#define NOTIFY_DATA_INT(p) (static_cast<int>(reinterpret_cast<intptr_t>(p)))

// One pending notification.
typedef struct cte_notify_block {
  struct cte_notify_block* ntfyNext;
  int ntfyId;       // sequence number given at posting (0, 1, 2, ...)
  void* ntfyOwner;  // the posting session
  void* ntfyCtx;    // the data
  int ntfyCode;     // a notifications_ids value
} cte_notify_block;

// The engine routine: (address of the context's message block field, owner, data, code,
// notification id). Called on the notification thread for codes 0, 1, 2, 3, 5 and 8.
typedef void (*NOTIFY_RTN)(MIOB** miobpp, void* owner, void* data, int code, int notifyId);

// The broker command processor that the default engine routine hands code 5 to: (the owner
// session, the command text, the context's message block). The text may be modified; it is
// freed by the caller after the processor returns. Called on the notification thread.
typedef void (*BROKER_PROCESSOR_RTN)(void* session, char* commandText, MIOB* miobp);

typedef struct notificationsContext {
  MIOB* miobp;                    // traces; cleared at termination
  client_context* clientContext;  // the library's routines (not owned; must outlive us)
  NOTIFY_RTN notifyRtn;           // the engine routine
  sevContextId sevContext;        // the notification thread's event context
  THREAD_ID notify_thread;
  notifyEventId notificationEvent;  // notify event of sevContext
  THREAD_ID waiting_thread;         // the thread that waited for the start-up
  LOCK_ID ntfy_lock;                // guards the lists, the counter and the flags below
  int notifySequence;               // next notification id
  cte_notify_block* freeNotifyBlocks;
  cte_notify_block* notifyList;  // pending, oldest first
  cte_notify_block* notifyListEnd;
  // Start-up hand-shake and termination state (guarded by ntfy_lock).
  EVENT_ID startupEvent;
  int startupFailed;
  int terminating;      // no more posts or deliveries
  int selfTerminating;  // notification_term was called on the notification thread
} notificationsContext;

// Creates a context and starts its notification thread. clientContext may be null (then no
// client routine is called) and must otherwise outlive the context; miobp may be null (no
// traces); notifyRtn null installs defaultNotifyRtn. Returns the running context, or null
// after the trace "Failed to initialize notifications context\n" (nothing is left behind).
[[nodiscard]] notificationsContext* notifications_init(client_context* clientContext, MIOB* miobp,
                                                       NOTIFY_RTN notifyRtn);

// Queues a notification. Returns 1 when posted (the data now belongs to the notification), 0
// when it was not (no context, a code outside 0..9, the context is terminating, or no memory):
// the data then stays the caller's.
[[nodiscard]] int post_notification(notificationsContext* ctx, void* owner, void* data, int code);

// Drops the pending notifications of `owner` (all of them when owner is null), freeing their
// data as delivery would, tracing "Purging the %s notification (%d)\n" for each.
void purge_notifications(notificationsContext* ctx, void* owner);

// Stops the notification thread, drops every pending notification (freeing their data), and
// frees the blocks, the lock and the context. Nothing is delivered once it has returned. When
// called on the notification thread itself (from a routine), the context is marked
// terminating at once (and traces nothing more, since the message block may be freed as soon as
// this returns) and the thread frees everything after the routine has returned; no further
// notification is delivered in either case. Null is ignored.
void notification_term(notificationsContext* ctx);

// Calls the client event routine with (client data context, code, data) when there is one.
// The data stays the caller's. Meant for the notification thread (broker processor).
void notify_client(notificationsContext* ctx, int code, void* data);

// The trace name of a code ("unknown" for codes outside 0..9).
[[nodiscard]] const char* charNotifyCode(int code);

// The default engine routine: code 5 goes to the installed broker processor with the owner
// session, the command text and *miobpp; every other code is ignored.
void defaultNotifyRtn(MIOB** miobpp, void* owner, void* data, int code, int notifyId);

// Installs the broker command processor that defaultNotifyRtn calls (process-wide; null
// restores the default, which traces "Broker command dropped: no processor installed\n" and
// drops the command). The session installs its processor once it exists. Any thread.
void notifications_set_broker_processor(BROKER_PROCESSOR_RTN processor);

#endif  // FERRYBOX_ENGINE_NOTIFICATIONS_HPP
