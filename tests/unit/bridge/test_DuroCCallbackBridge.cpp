// The callbacks the engine calls: null contexts, forwarding to the engine object and the
// transfer logger, and exceptions that must never reach the engine.
#include "bridge/DuroCCallbackBridge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "bridge/VUZTransferEngine.hpp"
#include "bridge_session_test_util.hpp"
#include "library/DuroLogger.hpp"

namespace {

using ferrybox::test::TempDir;
using ferrybox::test::bridge::OpenEngine;
using ferrybox::test::bridge::uploadTable;
using Halvoric::Qrv::DuroLogger;
using Halvoric::Qrv::FileManifestEntry;
using Halvoric::Qrv::VUZTransferEngine;
namespace bridge = Halvoric::Qrv;

// Each case calls one callback with a null or empty context. The case passes only if stderr holds
// exactly that message, with nothing before or after it, and the callback returns the case's
// neutral value.
TEST(DuroCCallbackBridge, NullContextsSayItAndGiveTheNeutralAnswer) {
  client_context empty{};  // a context with no object behind it
  // Callbacks that return void are wrapped in lambdas that return 0, so every case fits
  // std::function<int()>. For those cases the neutral value of 0 only checks the message. For the
  // two comparators it checks the real fallback answer: 2 for the manifest comparator and 1 for
  // the filter comparator.
  struct Case {
    const char* name;
    std::function<int()> call;
    int neutral;
  } const cases[] = {
      {"ddsapi_core_notify",
       [] {
         bridge::ddsapi_core_notify(nullptr, 3, nullptr);
         return 0;
       },
       0},
      {"manifest_comparator",
       [] { return bridge::manifest_comparator(nullptr, nullptr, nullptr, 1); }, 2},
      {"uploadFilterComparator", [] { return bridge::uploadFilterComparator(nullptr, "f"); }, 1},
      {"ddsapi_rawOutputRtn",
       [] {
         bridge::ddsapi_rawOutputRtn(nullptr, 41108, 0, "m", 1);
         return 0;
       },
       0},
      {"ddsapi_rawOutputRtn (empty context)",
       [&empty] {
         // A non-null pointer to a context with no object behind it must be caught the same way as
         // a null pointer, with the same message.
         bridge::ddsapi_rawOutputRtn(&empty, 41108, 0, "m", 1);
         return 0;
       },
       0},
      {"legacy_print_msg_display",
       [] {
         bridge::legacy_print_msg_display(nullptr, "m", 1);
         return 0;
       },
       0},
      {"legacy_print_msg_display (empty context)",
       [&empty] {
         bridge::legacy_print_msg_display(&empty, "m", 1);
         return 0;
       },
       0},
      {"legacy_clientLogFn",
       [] {
         bridge::legacy_clientLogFn(nullptr, 1, "m\n");
         return 0;
       },
       0},
  };
  for (const Case& c : cases) {
    // Capturing stderr separately for each case ties each message to the call that printed it.
    testing::internal::CaptureStderr();
    const int result = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Client context is NULL") << c.name;
    EXPECT_EQ(result, c.neutral) << c.name;
  }
}

// The notify callback hands the engine's sink the code and data pointer unchanged, in call order.
// A null data pointer is passed through and not treated as an error.
TEST(DuroCCallbackBridge, NotificationsArePassedOnNullDataIncluded) {
  VUZTransferEngine engine;
  std::vector<std::pair<int, void*>> seen;
  // Only a notify sink is installed here; the second argument, nullptr, leaves the raw output
  // routine without one.
  engine.setUpCoreCallBacks([&](int code, void* data) { seen.emplace_back(code, data); }, nullptr);
  int payload = 0;
  bridge::ddsapi_core_notify(&engine, 3, &payload);
  bridge::ddsapi_core_notify(&engine, 8, nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<int, void*>>{{3, &payload}, {8, nullptr}}));
  // Without a sink nothing happens.
  VUZTransferEngine bare;
  testing::internal::CaptureStderr();
  bridge::ddsapi_core_notify(&bare, 3, &payload);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Both sinks throw. The callbacks must catch and print: a std exception shows its what() text, and
// a non-standard throw such as an int shows as "unknown exception".
TEST(DuroCCallbackBridge, ThrowingSinksAndLoggersNeverReachTheEngine) {
  VUZTransferEngine engine;
  engine.setUpCoreCallBacks([](int, void*) { throw std::runtime_error("notify broke"); },
                            [](void*, int, int, char*, int) { throw 7; });
  testing::internal::CaptureStderr();
  bridge::ddsapi_core_notify(&engine, 0, nullptr);
  // The raw output routine receives the engine's notify context, not the engine itself, and still
  // reaches the raw output sink installed above.
  bridge::ddsapi_rawOutputRtn(engine.getNotifyClientContext(), 41108, 0, "m", 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ddsapi_core_notify failed: notify broke"), std::string::npos) << err;
  EXPECT_NE(err.find("ddsapi_rawOutputRtn failed: unknown exception"), std::string::npos) << err;

  DuroLogger logger("t");
  logger.setLogFunction(
      [](const std::string&, const std::string&) { throw std::runtime_error("log broke"); });
  testing::internal::CaptureStderr();
  bridge::legacy_clientLogFn(&logger, 0, "line\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("legacy_clientLogFn failed: log broke"),
            std::string::npos);
}

// With verbose on, level 0 goes to the plain log function and level 1 to the diagnose function.
// Each message reaches its function unchanged, including the trailing newline.
TEST(DuroCCallbackBridge, LegacyLogRoutinesPickTheLoggerLevel) {
  std::vector<std::string> always;
  std::vector<std::string> diagnose;
  DuroLogger logger("t");
  logger.setVerbose(true);
  logger.setLogFunction([&](const std::string&, const std::string& m) { always.push_back(m); });
  logger.setLogFunctionDiagnose(
      [&](const std::string&, const std::string& m) { diagnose.push_back(m); });
  bridge::legacy_clientLogFn(&logger, 0, "plain\n");
  bridge::legacy_clientLogFn(&logger, 1, "channel\n");
  EXPECT_EQ(always, (std::vector<std::string>{"plain\n"}));
  EXPECT_EQ(diagnose, (std::vector<std::string>{"channel\n"}));

  // The display routine takes exactly msgLen bytes.
  VUZTransferEngine engine;
  // Linking the logger to the engine lets the display routine reach it through the engine's notify
  // context.
  engine.startLegacyLogger(&logger, "b");
  // msgLen of 5 limits the text to "shown", so the message need not end where the buffer does. The
  // plain log function receives it as its second entry.
  bridge::legacy_print_msg_display(engine.getNotifyClientContext(), "shown and not this", 5);
  ASSERT_EQ(always.size(), 2u);
  EXPECT_EQ(always[1], "shown");
}

TEST(DuroCCallbackBridge, DecisionCallbacksFindTheEngineThroughTheSession) {
  TempDir tmp;
  auto table = uploadTable(tmp);
  OpenEngine engine;
  engine.startLogger("", "unit");
  // "boom" makes the comparator throw; any other name gets the answer 1.
  engine.setManifestComparatorCallback([](const FileManifestEntry& e, unsigned int) -> unsigned {
    if (e.getFileName() == "boom")
      throw std::runtime_error("comparator broke");
    return 1u;
  });
  engine.setFilterComparatorCallback(
      VUZTransferEngine::FilterComparatorCallback([](const char* name) -> unsigned {
        if (std::string(name) == "boom")
          throw std::logic_error("filter broke");
        return std::string(name) == "skip" ? 0u : 1u;
      }));
  // The session handle, not the engine, is what the decision callbacks receive. They find the
  // engine through it, so the session must exist first.
  ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
  CTE_SESSION s = engine.sessionHandle();

  std::string ok = "ok";
  std::string boom = "boom";
  file_trans_block item{};
  item.ftb_header.file_mode = 0100644;
  item.ftb_header.file_name = ok.data();
  EXPECT_EQ(bridge::manifest_comparator(s, &item, nullptr, 2), 1);
  EXPECT_EQ(bridge::uploadFilterComparator(s, "keep"), 1);
  EXPECT_EQ(bridge::uploadFilterComparator(s, "skip"), 0);

  item.ftb_header.file_name = boom.data();
  testing::internal::CaptureStderr();
  // When the comparator throws, the answer is 2, the same as for a null context. A throwing filter
  // gives 1, as it does when the context is missing.
  EXPECT_EQ(bridge::manifest_comparator(s, &item, nullptr, 1), 2);
  EXPECT_EQ(bridge::uploadFilterComparator(s, "boom"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("manifest_comparator failed: comparator broke"), std::string::npos) << err;
  EXPECT_NE(err.find("uploadFilterComparator failed: filter broke"), std::string::npos) << err;
  engine.destroySession();
}

}  // namespace
