/*
 * Exercises the notification queue: notifications_init starts a delivery thread, post_notification
 * queues a code with an owner and its data, and that thread hands each entry to the client
 * routine, the engine routine or both, depending on the code. A shared Recorder captures every
 * routine call, trace line and delivering thread under one mutex and condition variable, so tests
 * wait for deliveries instead of sleeping. A gate in the client routine can hold the first
 * delivery of a chosen code, which keeps later posts pending so that purge and termination meet a
 * known queue. Most tests end the context before reading what was recorded.
 */
#include "engine/notifications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Guard against a hang only; no test relies on this time.
constexpr auto kGuard = 20s;

// Returns a malloc copy of text, the form of data the text codes carry; the tests expect the queue
// to dispose of accepted copies and to leave refused ones with the caller.
char* dupText(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// What the routines saw: one entry per call, in call order.
struct Call {
  int code;
  std::string data;  // the text for codes 3..9, the integer for 0..2
  // Owner given to the engine routine; client entries keep nullptr because the client routine
  // receives no owner.
  void* owner;
  // Thread that made the call, used to check that all deliveries share one thread and that it is
  // not the poster's.
  std::thread::id thread;
};

// Shared record of both routines and the trace output; every field from client to gateOpen is read
// and written under mutex, and changed is signalled after each change.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> client;
  std::vector<Call> engine;
  std::vector<std::string> traces;
  // Message block whose trace routine and context point back at this recorder; onEngine also finds
  // the recorder through its traceCtx.
  MIOB miob{};
  // Client context handed to notifications_init; its data context is this recorder unless a test
  // replaces it with its own wrapper.
  client_context clientCtx{};

  // A gate that holds the first client call of code `gateCode` until opened.
  int gateCode = -1;
  // Set by the client routine on its first call of gateCode; tests wait on it to know that
  // delivery is now blocked.
  bool gateReached = false;
  // Set only by openGate, which releases the blocked client call.
  bool gateOpen = false;

  Recorder() {
    miob.traceRtn = &Recorder::onTrace;
    miob.traceCtx = this;
    clientCtx.clientDataCtx = this;
    clientCtx.clientEventRtn = &Recorder::onClient;
  }

  // Turns notification data into text: codes up to CLNT_DATA_CHANNEL_STATUS carry an integer
  // packed into the pointer and unpacked with NOTIFY_DATA_INT, and the others carry a C string,
  // shown as <null> when absent.
  static std::string describe(int code, void* data) {
    if (code <= CLNT_DATA_CHANNEL_STATUS)
      return std::to_string(NOTIFY_DATA_INT(data));
    return data != nullptr ? static_cast<const char*>(data) : "<null>";
  }
  // Formats into a 512 byte buffer, so longer trace lines are cut short by vsnprintf, then stores
  // the line under the mutex.
  static void onTrace(void* ctx, const char* fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    auto* self = static_cast<Recorder*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->traces.push_back(buffer);
  }
  // Records the call; on the first call of gateCode it flags gateReached and blocks the delivery
  // thread until openGate, and the wait releases the mutex so the test thread can keep reading and
  // posting meanwhile.
  static void onClient(void* ctx, int code, void* data) {
    auto* self = static_cast<Recorder*>(ctx);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->client.push_back({code, describe(code, data), nullptr, std::this_thread::get_id()});
    self->changed.notify_all();
    if (code == self->gateCode && !self->gateReached) {
      self->gateReached = true;
      self->changed.notify_all();
      self->changed.wait(lock, [self] { return self->gateOpen; });
    }
  }
  // The engine routine gets no context of its own, so the recorder is found through the traceCtx
  // of the message block that the queue passes in; the owner is recorded to check that it arrives
  // unchanged.
  static void onEngine(MIOB** miobpp, void* owner, void* data, int code, int /*id*/) {
    auto* self = static_cast<Recorder*>((*miobpp)->traceCtx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->engine.push_back({code, describe(code, data), owner, std::this_thread::get_id()});
    self->changed.notify_all();
  }

  // Blocks until pred holds, rechecking it after every notify; returns false after kGuard, so a
  // missing delivery fails the test instead of hanging it.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGuard, [&] { return pred(*this); });
  }
  // notify_all wakes both the gated client call and any waitFor in progress.
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = true;
    changed.notify_all();
  }
  // Matches only a whole formatted line, including its trailing newline.
  bool traced(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : traces) {
      if (t == line)
        return true;
    }
    return false;
  }
};

// Builds the post data for a row: integer codes get the number from text packed into the pointer,
// text codes a malloc copy. For CLNT_SESSION_STATUS with "3", 3 is packed and describe later
// prints it as "3", so the expectations can compare with the row text.
void* dataFor(int code, const char* text) {
  return code <= CLNT_DATA_CHANNEL_STATUS ? NOTIFY_INT_DATA(std::atoi(text)) : dupText(text);
}

TEST(Notifications, EveryCodeReachesTheRoutinesOfItsRowInPostingOrder) {
  Recorder rec;
  // Both routines are installed, so the engine and client columns of every row can be checked.
  notificationsContext* ctx = notifications_init(&rec.clientCtx, &rec.miob, &Recorder::onEngine);
  ASSERT_NE(ctx, nullptr);
  int owner = 0;
  struct Row {
    int code;
    const char* data;
    bool engine;
    bool client;
  };
  // engine and client tell which routines must receive the code; CLNT_REMOTE_COMMAND goes to the
  // client alone and XFER_REMOTE_COMMAND to the engine alone.
  const Row rows[] = {
      {CLNT_SESSION_STATUS, "3", true, true},
      {CLNT_CONTROL_CHANNEL_STATUS, "2", true, true},
      {CLNT_DATA_CHANNEL_STATUS, "5", true, true},
      {CLNT_STATISTICS, "stats", true, true},
      {CLNT_REMOTE_COMMAND, "record", false, true},
      {XFER_REMOTE_COMMAND, "<xml/>", true, false},
      {CLNT_PREFILE, "/tmp/a", false, true},
      {CLNT_PROTOFALLBACK, "fallback", false, true},
      {CLNT_PROTOCONNECTION, "connected", true, true},
      {CLNT_NAMECOLLISION, "a(1)", false, true},
      {CLNT_SESSION_STATUS, "7", true, true},
  };
  std::vector<Call> wantClient, wantEngine;
  for (const Row& r : rows) {
    // A return of 1 means the post was accepted and the data now belongs to the queue.
    ASSERT_EQ(post_notification(ctx, &owner, dataFor(r.code, r.data), r.code), 1);
    if (r.client)
      wantClient.push_back({r.code, r.data, nullptr, {}});
    if (r.engine)
      wantEngine.push_back({r.code, r.data, &owner, {}});
  }
  // Waits for both counts before terminating, since termination drops whatever is still pending.
  ASSERT_TRUE(rec.waitFor([&](Recorder& r) {
    return r.client.size() == wantClient.size() && r.engine.size() == wantEngine.size();
  }));
  notification_term(ctx);

  ASSERT_EQ(rec.client.size(), wantClient.size());
  for (size_t i = 0; i < wantClient.size(); ++i) {
    EXPECT_EQ(rec.client[i].code, wantClient[i].code) << i;
    EXPECT_EQ(rec.client[i].data, wantClient[i].data) << i;
  }
  ASSERT_EQ(rec.engine.size(), wantEngine.size());
  for (size_t i = 0; i < wantEngine.size(); ++i) {
    EXPECT_EQ(rec.engine[i].code, wantEngine[i].code) << i;
    EXPECT_EQ(rec.engine[i].data, wantEngine[i].data) << i;
    EXPECT_EQ(rec.engine[i].owner, &owner) << i;
  }
  // Every routine ran on one thread, the notification thread, never the poster's.
  const std::thread::id deliverer = rec.client.front().thread;
  EXPECT_NE(deliverer, std::this_thread::get_id());
  for (const auto& c : rec.client)
    EXPECT_EQ(c.thread, deliverer);
  for (const auto& c : rec.engine)
    EXPECT_EQ(c.thread, deliverer);
  // Trace lines name the code in parentheses; these two check the lines left by posting and by
  // delivering.
  EXPECT_TRUE(rec.traced("Posted transfer statistics update notification (3)\n"));
  EXPECT_TRUE(rec.traced("The remote command notification event (5)\n"));
}

// Each value encodes poster and sequence as t * 100000 + i; 200017, for example, is poster 2's
// eighteenth post.
TEST(Notifications, PostsFromSeveralThreadsKeepEachPostersOrder) {
  Recorder rec;
  rec.miob.traceRtn = nullptr;  // keep the recorder small
  // No message block and no engine routine: the queue is expected to work with the client routine
  // alone.
  notificationsContext* ctx = notifications_init(&rec.clientCtx, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  constexpr int kThreads = 3;
  constexpr int kPosts = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([ctx, t] {
      // An ASSERT here returns only from the lambda, so a refused post ends that poster's loop and
      // the count wait below then fails.
      for (int i = 0; i < kPosts; ++i)
        ASSERT_EQ(
            post_notification(ctx, nullptr, NOTIFY_INT_DATA(t * 100000 + i), CLNT_SESSION_STATUS),
            1);
    });
  }
  for (auto& p : posters)
    p.join();
  ASSERT_TRUE(rec.waitFor([&](Recorder& r) { return r.client.size() == kThreads * kPosts; }));
  notification_term(ctx);
  // next[t] is the sequence expected next from poster t; posters may interleave freely, but each
  // one's values must arrive as 0, 1, 2 and so on.
  int next[kThreads] = {};
  for (const auto& c : rec.client) {
    const int v = std::stoi(c.data);
    ASSERT_EQ(v % 100000, next[v / 100000]++) << "poster " << v / 100000;
  }
}

TEST(Notifications, PurgeDropsOneOwnersPendingNotificationsAndFreesThem) {
  Recorder rec;
  // Holding the first session status delivery keeps posts 1 to 6 queued behind it.
  rec.gateCode = CLNT_SESSION_STATUS;
  notificationsContext* ctx = notifications_init(&rec.clientCtx, &rec.miob, &Recorder::onEngine);
  ASSERT_NE(ctx, nullptr);
  int a = 0, b = 0;
  // The first delivery blocks in the client routine, so the rest stay pending.
  ASSERT_EQ(post_notification(ctx, &a, NOTIFY_INT_DATA(1), CLNT_SESSION_STATUS), 1);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.gateReached; }));
  ASSERT_EQ(post_notification(ctx, &a, dupText("a-file"), CLNT_PREFILE), 1);               // 1
  ASSERT_EQ(post_notification(ctx, &b, dupText("b-file"), CLNT_PREFILE), 1);               // 2
  ASSERT_EQ(post_notification(ctx, &a, dupText("a-stats"), CLNT_STATISTICS), 1);           // 3
  ASSERT_EQ(post_notification(ctx, &a, dupText("<cmd/>"), XFER_REMOTE_COMMAND), 1);        // 4
  ASSERT_EQ(post_notification(ctx, &a, NOTIFY_INT_DATA(4), CLNT_DATA_CHANNEL_STATUS), 1);  // 5
  // Drops a's pending entries 1, 3, 4 and 5, while b's entry 2 and the later post 6 stay.
  purge_notifications(ctx, &a);
  ASSERT_EQ(post_notification(ctx, &b, NOTIFY_INT_DATA(9), CLNT_SESSION_STATUS), 1);  // 6
  rec.openGate();
  // The client gets 1 (already in delivery), b-file and 9; the engine gets only the statuses 1 and
  // 9, because the purged statistics, remote command and data channel entries all belonged to a.
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.client.size() == 3; }));
  notification_term(ctx);

  ASSERT_EQ(rec.client.size(), 3u);
  EXPECT_EQ(rec.client[0].data, "1");
  EXPECT_EQ(rec.client[1].data, "b-file");
  EXPECT_EQ(rec.client[2].data, "9");
  // The purged notifications reached no routine, not even with null data.
  ASSERT_EQ(rec.engine.size(), 2u);
  EXPECT_EQ(rec.engine[0].data, "1");
  EXPECT_EQ(rec.engine[1].data, "9");
  // The test expects a purge line for each of a's removed entries, the not found lines for 3 and
  // 5, and no purge line for b's entry 2.
  EXPECT_TRUE(rec.traced("Purging the pre-file notification (1)\n"));
  EXPECT_TRUE(rec.traced("Purging the transfer statistics update notification (3)\n"));
  EXPECT_TRUE(rec.traced("The transfer statistics update notification event (3) not found\n"));
  EXPECT_TRUE(rec.traced("The data channel status update notification event (5) not found\n"));
  EXPECT_FALSE(rec.traced("Purging the pre-file notification (2)\n"));
}

// A null owner makes purge_notifications drop every pending entry, whoever owns it.
TEST(Notifications, PurgeWithoutOwnerDropsEverythingPending) {
  Recorder rec;
  rec.gateCode = CLNT_SESSION_STATUS;
  notificationsContext* ctx = notifications_init(&rec.clientCtx, &rec.miob, nullptr);
  ASSERT_NE(ctx, nullptr);
  int a = 0, b = 0;
  ASSERT_EQ(post_notification(ctx, &a, NOTIFY_INT_DATA(1), CLNT_SESSION_STATUS), 1);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.gateReached; }));
  ASSERT_EQ(post_notification(ctx, &a, dupText("x"), CLNT_NAMECOLLISION), 1);
  ASSERT_EQ(post_notification(ctx, &b, dupText("y"), CLNT_PROTOFALLBACK), 1);
  purge_notifications(ctx, nullptr);
  ASSERT_EQ(post_notification(ctx, &b, dupText("z"), CLNT_PREFILE), 1);
  rec.openGate();
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.client.size() == 2; }));
  notification_term(ctx);
  ASSERT_EQ(rec.client.size(), 2u);
  // Only the gated status and the post made after the purge arrive; x and y were dropped.
  EXPECT_EQ(rec.client[1].data, "z");
}

TEST(Notifications, TerminateDropsPendingNotificationsAndRefusesNewPosts) {
  Recorder rec;
  rec.gateCode = CLNT_SESSION_STATUS;
  notificationsContext* ctx = notifications_init(&rec.clientCtx, &rec.miob, &Recorder::onEngine);
  ASSERT_NE(ctx, nullptr);
  int owner = 0;
  ASSERT_EQ(post_notification(ctx, &owner, NOTIFY_INT_DATA(2), CLNT_SESSION_STATUS), 1);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.gateReached; }));
  // Queues one text post for each code from CLNT_STATISTICS to CLNT_NAMECOLLISION, all held behind
  // the gated delivery.
  for (int code = CLNT_STATISTICS; code <= CLNT_NAMECOLLISION; ++code)
    ASSERT_EQ(post_notification(ctx, &owner, dupText("pending"), code), 1);

  // notification_term runs on another thread because the test thread still has to post and then
  // open the gate; the join below waits for it to return.
  std::thread terminator([ctx] { notification_term(ctx); });
  // Once the termination has begun, posts are refused and the data stays the caller's.
  for (;;) {
    char* data = dupText("late");
    // A return of 0 shows termination has begun; until then each late post is accepted and its
    // data belongs to the queue.
    if (post_notification(ctx, &owner, data, CLNT_PREFILE) == 0) {
      std::free(data);
      break;
    }
    std::this_thread::yield();
  }
  rec.openGate();
  terminator.join();

  // Only the notification that was already being delivered arrived; the pending ones (and
  // their data) were dropped, which the leak checker of the sanitizer build confirms.
  ASSERT_EQ(rec.client.size(), 1u);
  EXPECT_EQ(rec.client[0].data, "2");
  ASSERT_EQ(rec.engine.size(), 1u);
  EXPECT_TRUE(rec.traced("The notifications thread terminates\n"));
}

// A routine may end the context from the notification thread: nothing more is delivered and
// the thread cleans up after the routine has returned.
struct SelfTerm {
  Recorder rec;
  notificationsContext* ctx = nullptr;
  // Records the call through the Recorder; on the pre-file code it ends the context from inside
  // the routine and notes how many trace lines existed at that moment.
  static void onClient(void* c, int code, void* data) {
    auto* self = static_cast<SelfTerm*>(c);
    Recorder::onClient(&self->rec, code, data);
    if (code == CLNT_PREFILE) {
      notification_term(self->ctx);
      std::lock_guard<std::mutex> lock(self->rec.mutex);
      self->tracesAtTerm = self->rec.traces.size();
    }
  }
  size_t tracesAtTerm = 0;
};

TEST(Notifications, TerminateFromARoutineStopsDeliveryAndEndsTheThread) {
  SelfTerm st;
  // The client context now points at the SelfTerm, so its routine reaches both the recorder and
  // ctx.
  st.rec.clientCtx.clientDataCtx = &st;
  st.rec.clientCtx.clientEventRtn = &SelfTerm::onClient;
  st.rec.gateCode = CLNT_SESSION_STATUS;  // hold delivery until every post is made
  st.ctx = notifications_init(&st.rec.clientCtx, &st.rec.miob, nullptr);
  ASSERT_NE(st.ctx, nullptr);
  // Copied before delivery starts, since the context must not be read once the thread may have
  // freed it.
  const THREAD_ID thread = st.ctx->notify_thread;
  ASSERT_EQ(post_notification(st.ctx, nullptr, NOTIFY_INT_DATA(1), CLNT_SESSION_STATUS), 1);
  ASSERT_EQ(post_notification(st.ctx, nullptr, dupText("file"), CLNT_PREFILE), 1);
  ASSERT_EQ(post_notification(st.ctx, nullptr, dupText("dropped"), CLNT_NAMECOLLISION), 1);
  ASSERT_EQ(post_notification(st.ctx, nullptr, dupText("dropped"), CLNT_STATISTICS), 1);
  st.rec.openGate();  // from here on the context may be gone: not touched again
  // The thread detaches and frees the context on its way out; wait until it has ended.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  // get_thread_wait_state is expected to return -1 once the thread has ended; polls with a yield
  // until then or until kGuard runs out.
  while (get_thread_wait_state(thread, nullptr) != -1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(get_thread_wait_state(thread, nullptr), -1);
  // Only the gated status and the pre-file arrive; the two posts queued after the pre-file are
  // dropped.
  ASSERT_EQ(st.rec.client.size(), 2u);
  EXPECT_EQ(st.rec.client[1].data, "file");
  // The caller's message block may be gone once the routine returned: nothing traced since.
  EXPECT_GT(st.tracesAtTerm, 0u);
  EXPECT_EQ(st.rec.traces.size(), st.tracesAtTerm);
}

// A routine may post again from the notification thread (the lock is not held during calls).
struct Reposter {
  Recorder rec;
  notificationsContext* ctx = nullptr;
  // Each session status below 3 posts the next value from inside the routine, so one post of 0
  // yields the chain 0, 1, 2, 3 and stops there.
  static void onClient(void* c, int code, void* data) {
    auto* self = static_cast<Reposter*>(c);
    Recorder::onClient(&self->rec, code, data);
    if (code == CLNT_SESSION_STATUS && NOTIFY_DATA_INT(data) < 3) {
      const int next = NOTIFY_DATA_INT(data) + 1;
      EXPECT_EQ(post_notification(self->ctx, nullptr, NOTIFY_INT_DATA(next), CLNT_SESSION_STATUS),
                1);
    }
  }
};

TEST(Notifications, ARoutineMayPostFurtherNotifications) {
  Reposter rp;
  rp.rec.clientCtx.clientDataCtx = &rp;
  rp.rec.clientCtx.clientEventRtn = &Reposter::onClient;
  rp.ctx = notifications_init(&rp.rec.clientCtx, nullptr, nullptr);
  ASSERT_NE(rp.ctx, nullptr);
  ASSERT_EQ(post_notification(rp.ctx, nullptr, NOTIFY_INT_DATA(0), CLNT_SESSION_STATUS), 1);
  ASSERT_TRUE(rp.rec.waitFor([](Recorder& r) { return r.client.size() == 4; }));
  notification_term(rp.ctx);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(rp.rec.client[i].data, std::to_string(i));
}

// The processor takes no context, so what it sees goes to statics guarded by their own mutex,
// because it is called from the delivery thread.
struct BrokerSeen {
  static std::mutex mutex;
  static std::vector<std::pair<void*, std::string>> seen;
  static void processor(void* session, char* text, MIOB* /*miobp*/) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(session, text);
  }
};
std::mutex BrokerSeen::mutex;
std::vector<std::pair<void*, std::string>> BrokerSeen::seen;

TEST(Notifications, DefaultRoutineHandsBrokerCommandsToTheInstalledProcessorOnly) {
  // Cleared first because the static vector outlives any single test.
  BrokerSeen::seen.clear();
  Recorder rec;
  notificationsContext* ctx = notifications_init(&rec.clientCtx, &rec.miob, nullptr);
  ASSERT_NE(ctx, nullptr);
  int session = 0;
  // Without a processor the command is traced and dropped (and its text freed).
  ASSERT_EQ(post_notification(ctx, &session, dupText("<first/>"), XFER_REMOTE_COMMAND), 1);
  // The session status after the command is a marker: once the client sees it, the earlier command
  // has been handled, since delivery keeps posting order.
  ASSERT_EQ(post_notification(ctx, &session, NOTIFY_INT_DATA(1), CLNT_SESSION_STATUS), 1);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.client.size() == 1; }));
  EXPECT_TRUE(rec.traced("Broker command dropped: no processor installed\n"));

  // The processor is set without any context, so it is reset to nullptr once this context has
  // ended.
  notifications_set_broker_processor(&BrokerSeen::processor);
  ASSERT_EQ(post_notification(ctx, &session, dupText("<second/>"), XFER_REMOTE_COMMAND), 1);
  ASSERT_EQ(post_notification(ctx, &session, NOTIFY_INT_DATA(2), CLNT_SESSION_STATUS), 1);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.client.size() == 2; }));
  notification_term(ctx);
  notifications_set_broker_processor(nullptr);

  // Only the command posted after installation reached the processor, with the post's owner as its
  // session, and no command reached the client routine.
  ASSERT_EQ(BrokerSeen::seen.size(), 1u);
  EXPECT_EQ(BrokerSeen::seen[0].first, &session);
  EXPECT_EQ(BrokerSeen::seen[0].second, "<second/>");
  for (const auto& c : rec.client)
    EXPECT_NE(c.code, XFER_REMOTE_COMMAND);
}

TEST(Notifications, RefusedPostsLeaveTheDataWithTheCaller) {
  Recorder rec;
  notificationsContext* ctx = notifications_init(&rec.clientCtx, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  char text[] = "stays mine";
  // Codes outside 0..9 are refused with 0, and the stack buffer must be left alone, since freeing
  // it would break the test.
  for (const int code : {-1, 10, 99})
    EXPECT_EQ(post_notification(ctx, nullptr, text, code), 0) << code;
  EXPECT_EQ(post_notification(nullptr, nullptr, text, CLNT_PREFILE), 0);
  // notify_client calls the client at once and leaves the data alone.
  notify_client(ctx, CLNT_REMOTE_COMMAND, text);
  notification_term(ctx);
  // Only the direct notify_client call is recorded.
  ASSERT_EQ(rec.client.size(), 1u);
  EXPECT_EQ(rec.client[0].data, "stays mine");
  EXPECT_STREQ(text, "stays mine");
}

// Out-of-range codes on both sides give unknown, and codes 4 and 5 have distinct names.
TEST(Notifications, CodeNames) {
  const struct {
    int code;
    const char* name;
  } rows[] = {{0, "session status update"},
              {3, "transfer statistics update"},
              {4, "remote command (client notification)"},
              {5, "remote command"},
              {9, "file name collision"},
              {10, "unknown"},
              {-1, "unknown"}};
  for (const auto& r : rows)
    EXPECT_STREQ(charNotifyCode(r.code), r.name) << r.code;
}

}  // namespace
