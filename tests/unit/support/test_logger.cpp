// The diagnostic logging facade: level names, the flags of new and existing loggers, line
// composition, delivery to the signal callback and output policies, and -- most important --
// that nothing is written anywhere while no output is attached.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempDir.hpp"
#include "support/logger/level.hpp"
#include "support/logger/logger.hpp"

namespace {

using logger::level;

// Ordered from error (0) to trace (4). A logger set to a level enables that level and every level
// with a lower number.
constexpr level kAllLevels[] = {level::error, level::warning, level::info, level::debug,
                                level::trace};

// Collects what the signal callback receives; disconnects on destruction so that no test
// leaks its callback into the next one.
struct captured_lines {
  // Guards lines because the callback can be called from several printing threads at once, as in
  // ConcurrentPrintsDeliverWholeLines.
  std::mutex mutex;
  std::vector<std::pair<level, std::string>> lines;

  captured_lines() {
    // Installs the process-wide callback; each delivered line arrives with its level.
    logger::connect([this](level l, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l, line);
    });
  }
  ~captured_lines() { logger::connect(nullptr); }
};

// A policy attached through logger::start. write is noexcept, and here it only stores each line.
struct recording_policy : logger::output_policy {
  std::vector<std::string> lines;
  void write(level, std::string_view line) noexcept override { lines.emplace_back(line); }
};

// Restores the process-wide level for new loggers after a test changed it.
struct logging_level_guard {
  // Read when the guard is created, before the test changes the level.
  level saved = logger::get_logging_level();
  ~logging_level_guard() { logger::set_logging_level(saved); }
};

// Prints one line per level, mixing text and number parts. With only error enabled, just the first
// line reaches any output.
void print_at_every_level(logger::logger& log, const std::string& text) {
  log.print<level::error>(text, " error ", 1);
  log.print<level::warning>(text, " warning ", 2);
  log.print<level::info>(text, " info ", 3);
  log.print<level::debug>(text, " debug ", 4);
  log.print<level::trace>(text, " trace ", 5);
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoggerLevel, NamesAndValuesRoundTrip) {
  const struct {
    level value;
    int number;
    const char* name;
  } cases[] = {{level::error, 0, "error"},
               {level::warning, 1, "warning"},
               {level::info, 2, "info"},
               {level::debug, 3, "debug"},
               {level::trace, 4, "trace"}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.value), c.number);
    EXPECT_EQ(logger::get_level_name(c.value), c.name);
    EXPECT_EQ(logger::get_level_by_name(c.name), c.value) << c.name;
  }
  // Name lookup is exact: other case, abbreviations and trailing spaces all fail.
  for (const char* unknown : {"", "ERROR", "warn", "fatal", "trace "}) {
    EXPECT_FALSE(logger::get_level_by_name(unknown).has_value()) << unknown;
  }
  // A value outside the five levels is named unknown.
  EXPECT_EQ(logger::get_level_name(static_cast<level>(7)), "unknown");
}

TEST(Logger, NewLoggerHasOnlyErrorOnByDefault) {
  // Relies on the process level still being the default error, which is why tests that change it
  // restore it with logging_level_guard.
  ASSERT_EQ(logger::get_logging_level(), level::error);
  const auto log = logger::logger::get("fresh-default");
  EXPECT_TRUE(log->is_enabled(level::error));
  for (level l : {level::warning, level::info, level::debug, level::trace}) {
    EXPECT_FALSE(log->is_enabled(l)) << logger::get_level_name(l);
  }
}

TEST(Logger, NewLoggersTakeTheLevelAndEveryLowerOne) {
  logging_level_guard guard;
  for (level set : kAllLevels) {
    logger::set_logging_level(set);
    // A new name per level, because get returns an existing logger with the flags it was created
    // with.
    const std::string name = "fresh-" + std::string(logger::get_level_name(set));
    const auto log = logger::logger::get(name);
    for (level l : kAllLevels) {
      // For example, with info (2) set, error, warning and info are enabled, while debug (3) and
      // trace (4) are not.
      EXPECT_EQ(log->is_enabled(l), static_cast<int>(l) <= static_cast<int>(set))
          << name << " / " << logger::get_level_name(l);
    }
  }
}

// Flags are fixed when a logger is first created. Raising the process level to trace afterwards
// leaves kept-flags at error, while a logger created later gets trace.
TEST(Logger, LoggerFoundAgainIsTheSameAndKeepsItsFlags) {
  logging_level_guard guard;
  const auto first = logger::logger::get("kept-flags");
  logger::set_logging_level(level::trace);
  const auto again = logger::logger::get("kept-flags");
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(again->name(), "kept-flags");
  EXPECT_FALSE(again->is_enabled(level::warning));
  EXPECT_TRUE(logger::logger::get("kept-flags-other")->is_enabled(level::trace));
}

TEST(Logger, ResetLevelChangesOneLoggerAndResetForAllChangesEvery) {
  const auto a = logger::logger::get("reset-a");
  const auto b = logger::logger::get("reset-b");
  // reset_level changes only the named logger: reset-a enables up to info, and reset-b stays at
  // error.
  logger::reset_level("reset-a", level::info);
  EXPECT_TRUE(a->is_enabled(level::info));
  EXPECT_FALSE(a->is_enabled(level::debug));
  EXPECT_FALSE(b->is_enabled(level::warning));

  logger::reset_level("reset-never-created", level::trace);  // creates nothing
  // Since the earlier reset created nothing, this logger is new and takes the process level,
  // error.
  EXPECT_FALSE(logger::logger::get("reset-never-created")->is_enabled(level::trace));

  // reset_level_for_all reaches every existing logger; the second call puts both back to error for
  // later tests.
  logger::reset_level_for_all(level::debug);
  EXPECT_TRUE(b->is_enabled(level::debug));
  EXPECT_FALSE(b->is_enabled(level::trace));
  logger::reset_level_for_all(level::error);
  EXPECT_FALSE(a->is_enabled(level::warning));
}

TEST(Logger, OnlyEnabledLevelsReachTheCallback) {
  captured_lines captured;
  const auto log = logger::logger::get("delivery");
  print_at_every_level(*log, "x");
  // At the default level only the error line reaches the callback.
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0].first, level::error);

  // debug enables four of the five levels; trace stays off.
  log->set_level(level::debug);
  captured.lines.clear();
  print_at_every_level(*log, "x");
  std::vector<level> seen;
  for (const auto& line : captured.lines) {
    seen.push_back(line.first);
  }
  EXPECT_EQ(seen, (std::vector<level>{level::error, level::warning, level::info, level::debug}));
  // Loggers persist between tests, so the level is put back.
  log->set_level(level::error);
}

// A line is a millisecond timestamp, then the prefix, then the parts written back to back. A bool
// prints as true, a double as 2.5, the largest unsigned 64-bit value in full, and a null char
// pointer as (null).
TEST(Logger, LineIsTimeStampPrefixAndPartsAsText) {
  captured_lines captured;
  const auto log = logger::logger::get("compose");
  log->set_prefix("[compose] ");
  const std::string owned = "owned";
  const char* null_text = nullptr;
  log->print<level::error>("text ", owned, ' ', 42, ' ', -7, ' ', 18446744073709551615ull, ' ',
                           true, ' ', 2.5, ' ', null_text);
  ASSERT_EQ(captured.lines.size(), 1u);
  const std::regex expected(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[compose\] text owned 42 -7 )"
      R"(18446744073709551615 true 2\.5 \(null\))");
  EXPECT_TRUE(std::regex_match(captured.lines[0].second, expected)) << captured.lines[0].second;
  log->set_prefix("");
}

TEST(Logger, StartAttachesPoliciesToExistingAndNewLoggersAndDetaches) {
  const auto existing = logger::logger::get("policy-existing");
  auto policy = std::make_shared<recording_policy>();
  // start attaches the policy to loggers that already exist and to ones created later. start({})
  // detaches it again, so the print after that is not recorded.
  logger::start({policy});
  const auto created = logger::logger::get("policy-created");
  existing->print<level::error>("one");
  created->print<level::error>("two");
  // warning is not enabled, so the policy sees only two lines.
  created->print<level::warning>("not enabled");
  logger::start({});
  existing->print<level::error>("after detach");
  ASSERT_EQ(policy->lines.size(), 2u);
  // The text comes after the timestamp, hence ends_with.
  EXPECT_TRUE(policy->lines[0].ends_with(" one"));
  EXPECT_TRUE(policy->lines[1].ends_with(" two"));
}

// Redirects file descriptors 1 and 2 to files and works in an empty directory, so any output the
// logger writes, to the terminal or to a file, would be detected.
TEST(Logger, WritesNothingAnywhereByDefault) {
  ferrybox::test::TempDir sink_dir;
  ferrybox::test::TempDir work_dir;
  const auto out_path = sink_dir.path() / "stdout";
  const auto err_path = sink_dir.path() / "stderr";
  {
    ferrybox::test::ScopedChdir chdir(work_dir.path());
    // Flushed before the redirect so earlier buffered output does not land in the files. Flushed
    // again before restoring so anything buffered during the prints does land there.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    ASSERT_GE(saved_out, 0);
    ASSERT_GE(saved_err, 0);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);

    const auto fresh = logger::logger::get("silent-fresh");
    print_at_every_level(*fresh, "fresh");
    const auto loud = logger::logger::get("silent-all-levels");
    loud->set_level(level::trace);
    print_at_every_level(*loud, "all levels");

    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(out_fd);
    close(err_fd);
    close(saved_out);
    close(saved_err);
    loud->set_level(level::error);
  }
  EXPECT_EQ(read_file(out_path), "");
  EXPECT_EQ(read_file(err_path), "");
  // No file was created in the working directory either.
  EXPECT_TRUE(std::filesystem::is_empty(work_dir.path()));
}

TEST(Logger, ConcurrentPrintsDeliverWholeLines) {
  captured_lines captured;
  const auto log = logger::logger::get("concurrent");
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log->print<level::error>("thread ", t, " line ", i, " end");
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // 4 threads times 500 lines gives 2000 callback calls, none lost.
  ASSERT_EQ(captured.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // .* covers the timestamp; a line mixed with another thread's line would not match.
  const std::regex whole(R"(.* thread \d line \d+ end)");
  for (const auto& line : captured.lines) {
    ASSERT_TRUE(std::regex_match(line.second, whole)) << line.second;
  }
}

}  // namespace
