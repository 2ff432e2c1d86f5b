#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/process_testing.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/scratch_dir.h"
#include "test_support/stub_tool_encoding.h"
#include "test_support/tool_run.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process_stat_posix.h"
#endif

namespace support {
namespace {

namespace fs = std::filesystem;
using test_support::run_ok;
using test_support::stub_tool;
using test_support::stub::escaped;
using test_support::stub::pattern;

ToolCommand stub(std::initializer_list<std::string_view> actions) {
  ToolCommand command;
  command.program = stub_tool();
  command.args(actions);
  return command;
}

// Whether bytes are exactly what pattern() gives, checked block by block so that no second
// copy of a large output is needed.
bool follows_pattern(std::string_view bytes, char first, std::size_t period) {
  const std::string block = pattern(first, period, period * 4096);
  for (std::size_t at = 0; at < bytes.size(); at += block.size()) {
    if (bytes.substr(at, block.size()) != std::string_view(block).substr(0, bytes.size() - at))
      return false;
  }
  return true;
}

// Under ThreadSanitizer every byte also costs four bytes of shadow memory; the smaller size
// still exceeds a pipe's capacity a hundred times over.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SUPPORT_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(SUPPORT_TEST_TSAN)
constexpr std::size_t large_output = 8 * 1024 * 1024;
#else
constexpr std::size_t large_output = 64 * 1024 * 1024;
#endif

#ifndef _WIN32
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// True when no child of the suite is left, running or unreaped.
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
#endif

using test_support::ScratchDir;

TEST(Run, ArgumentsArriveOneByOneUnchanged) {
  const std::vector<std::string> arguments = {
      "",           "a b",         "C:/Program Files/Git/gsd-plan-phase 19",
      "a\"b",       "tail\\",      "x\\\\\"y",
      "--",         "$HOME",       "*",
      "'quoted'",   "line\nbreak", "tab\there",
      "\xC3\xBC",
#ifndef _WIN32
      "\xFF bytes",
#endif
      ";echo hi",   "  "};
  ToolCommand command = stub({"args"});
  std::string expected;
  for (const std::string& argument : arguments) {
    command.arg(argument);
    expected += escaped(argument) + "\n";
  }
  const ToolOutput output = run_ok(command);
  EXPECT_EQ(output.stdout_bytes, expected);
  EXPECT_EQ(output.status, 0u);
}

TEST(Run, StatusIsTheExitCodeOrSignalPlus128) {
  const struct {
    std::vector<std::string_view> actions;
    std::uint32_t status;
  } cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "1"}, 1},
      {{"exit", "2"}, 2},
      {{"exit", "255"}, 255},
#ifndef _WIN32
      {{"kill", "9"}, 128 + SIGKILL},
      {{"kill", "15"}, 128 + SIGTERM},
      {{"kill", "6"}, 128 + SIGABRT},
#endif
  };
  for (const auto& c : cases) {
    ToolCommand command = stub({});
    for (const std::string_view action : c.actions)
      command.arg(std::string(action));
    const ToolOutput output = run_ok(command);
    EXPECT_EQ(output.status, c.status) << c.actions[0] << " " << c.actions[1];
    EXPECT_EQ(output.success(), c.status == 0) << c.actions[0] << " " << c.actions[1];
  }
}

TEST(Run, OutputComesBackByteExact) {
  const ToolOutput output =
      run_ok(stub({"out-hex", "0d0a0a001a41ff", "err-hex", "e282", "err-hex", "ac00c0"}));
  EXPECT_EQ(output.stdout_bytes, std::string("\r\n\n\0\x1a"
                                             "A\xff",
                                             7));
  EXPECT_EQ(output.stderr_bytes, std::string("\xe2\x82\xac\0\xc0", 5));
}

TEST(Run, MoreThanAPipeHoldsOnBothStreams) {
  const ToolOutput output = run_ok(stub({"both", std::to_string(large_output)}));
  EXPECT_EQ(output.stdout_bytes.size(), large_output);
  EXPECT_EQ(output.stderr_bytes.size(), large_output);
  EXPECT_TRUE(follows_pattern(output.stdout_bytes, 'a', 23));
  EXPECT_TRUE(follows_pattern(output.stderr_bytes, 'A', 19));
}

// Out of memory while capturing: that stream comes back empty, and the pipe is still drained,
// or the tool, blocked on a full pipe, would never end.
TEST(Run, OutputThatFindsNoMemoryIsEmptyAndStillDrained) {
  const std::string body = pattern('0', 10, 4 * 1024 * 1024 + 7);
  struct Case {
    std::size_t limit;
    bool kept;
  };
  for (const Case c : {Case{1024 * 1024, false}, Case{SIZE_MAX, true}}) {
    testing::limit_output_capacity(c.limit);
    Result<ToolOutput> result = run(stub({"echo", "err", "after"}).set_body(body));
    testing::limit_output_capacity(SIZE_MAX);
    ASSERT_TRUE(result) << describe(result.error());
    EXPECT_EQ(result.value().status, 0u) << c.limit;
    EXPECT_TRUE(result.value().stdout_bytes == (c.kept ? body : ""))
        << c.limit << ": " << result.value().stdout_bytes.size() << " bytes";
    EXPECT_EQ(result.value().stderr_bytes, "after") << c.limit;
  }
}

TEST(Run, LargeBodyIsWrittenWhileOutputIsRead) {
  const std::string body = pattern('0', 10, 4 * 1024 * 1024 + 7);
  const ToolOutput output = run_ok(stub({"echo"}).set_body(body));
  EXPECT_TRUE(output.stdout_bytes == body) << "echoed " << output.stdout_bytes.size() << " bytes";
}

TEST(Run, NoBodyMeansEndOfInputAtOnce) {
  const ToolOutput output = run_ok(stub({"echo", "out", "end"}));
  EXPECT_EQ(output.stdout_bytes, "end");
  EXPECT_EQ(output.status, 0u);
}

TEST(Run, ChildThatExitsWithoutReadingItsBodyIsANormalResult) {
#ifndef _WIN32
  // Default SIGPIPE here: a write to the closed pipe must not end the suite.
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
#endif
  for (const std::size_t size : {std::size_t{19}, std::size_t{8 * 1024 * 1024}}) {
    const ToolOutput output =
        run_ok(stub({"out", "done", "exit", "3"}).set_body(std::string(size, 'b')));
    EXPECT_EQ(output.status, 3u) << size;
    EXPECT_EQ(output.stdout_bytes, "done") << size;
  }
#ifndef _WIN32
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
#endif
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without a limit the run waits for the end of output, and says once that it is waiting.
TEST(Run, GrandchildHoldingThePipesDelaysTheEndWithOneNotice) {
  std::vector<milliseconds> notices;
  ToolCommand command = stub({"grandchild", "1800", "late", "out", "early"});
  command.on_output_held = [&](milliseconds since_exit) { notices.push_back(since_exit); };
  const ToolOutput output = run_ok(command);
  EXPECT_EQ(output.stdout_bytes, "earlylate");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_GE(notices[0], kOutputHeldNotice);
  EXPECT_FALSE(output.timed_out);
  EXPECT_FALSE(output.stopped_leftovers);
}

// Each run must come back soon after its limit, with everything it started stopped.
TEST(Run, TimeLimitStopsTheToolAndWhatItStarted) {
  const struct {
    const char* label;
    std::initializer_list<std::string_view> actions;
    const char* expected_output;
    bool exited_before_limit;
  } cases[] = {
      {"tool sleeps", {"out", "early", "sleep", "60000"}, "early", false},
      {"tool and grandchild sleep", {"grandchild", "60000", "late", "sleep", "60000"}, "", false},
      {"grandchild holds the output",
       {"grandchild", "60000", "late", "out", "early"},
       "early",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolCommand command = stub(c.actions);
    // Long enough for a loaded machine (or wine) to start the grandchild and write first.
    command.limits.time_limit = milliseconds(1500);
    const auto started = Clock::now();
    const ToolOutput output = run_ok(command);
    EXPECT_LT(Clock::now() - started, *command.limits.time_limit + std::chrono::seconds(3));
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.exited_before_limit, c.exited_before_limit);
    if (c.exited_before_limit) {
      EXPECT_EQ(output.status, 0u) << "the tool's own status, not that of a stop";
    }
    EXPECT_FALSE(output.output_abandoned);
    EXPECT_EQ(output.stdout_bytes, c.expected_output);
  }
}

// Past the limit exactly the first bytes are kept, and the tool, stuck on a full pipe or not,
// is stopped at once.
TEST(Run, OutputPastTheLimitStopsTheRun) {
  using enum OutputStream;
  constexpr std::size_t mib = 1024 * 1024;
  const struct {
    const char* label;
    std::initializer_list<std::string_view> actions;
    std::size_t limit;
    std::optional<OutputStream> overflowed;
    std::string stdout_bytes;
    std::string stderr_bytes;
  } cases[] = {
      {"flood on stdout",
       {"flood", "out"},
       mib + 5,
       standard_output,
       pattern('a', 23, mib + 5),
       ""},
      {"flood on stderr",
       {"out", "x", "flood", "err"},
       100000,
       standard_error,
       "x",
       pattern('a', 23, 100000)},
      {"exactly the limit",
       {"out", "abcdef", "err", "uvwxyz"},
       6,
       std::nullopt,
       "abcdef",
       "uvwxyz"},
      {"one byte past it",
       {"err", "uvwxyz", "sleep", "100", "out", "abcdefg"},
       6,
       standard_output,
       "abcdef",
       "uvwxyz"},
      {"more than a pipe holds, within the limit",
       {"both", "2097152"},
       2 * mib,
       std::nullopt,
       pattern('a', 23, 2 * mib),
       pattern('A', 19, 2 * mib)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolCommand command = stub(c.actions);
    command.limits.output_limit = c.limit;
    command.limits.time_limit = std::chrono::seconds(20);  // a safety net only
    const auto started = Clock::now();
    const ToolOutput output = run_ok(command);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(output.overflowed, c.overflowed);
    EXPECT_FALSE(output.timed_out);
    EXPECT_TRUE(output.stdout_bytes == c.stdout_bytes)
        << output.stdout_bytes.size() << " bytes: " << output.stdout_bytes.substr(0, 40);
    EXPECT_TRUE(output.stderr_bytes == c.stderr_bytes)
        << output.stderr_bytes.size() << " bytes: " << output.stderr_bytes.substr(0, 40);
    EXPECT_FALSE(output.stopped_leftovers);
  }
}

// Output the run gives up on after the stop comes back as far as it had arrived, on every
// platform; output that is closed but not yet read to its end then is not blamed on a process
// holding it.
TEST(Run, AbandonedOutputKeepsWhatArrivedAndIsNotBlamedOnAHolderOnceClosed) {
  const struct {
    const char* label;
    std::initializer_list<std::string_view> actions;
    milliseconds read_delay;
    milliseconds limit;
    std::optional<std::string> stdout_bytes;  // none: whatever a loaded machine let arrive
  } cases[] = {
      {"closed, still being read",
       {"both", "8388608"},
       milliseconds(1000),
       milliseconds(300),
       std::nullopt},
      // The reader takes "early" at 2 s and would read next at 4 s; the stop comes at 2.5 s,
      // and the run gives up on the output half a second later, between the two.
      {"read in part",
       {"out", "early", "sleep", "60000"},
       milliseconds(2000),
       milliseconds(2500),
       "early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::delay_reads(c.read_delay);
    ToolCommand command = stub(c.actions);
    command.limits.time_limit = c.limit;
    const Result<ToolOutput> output = run(command);
    testing::delay_reads(milliseconds(0));
    ASSERT_TRUE(output) << describe(output.error());
    EXPECT_TRUE(output.value().timed_out);
    EXPECT_TRUE(output.value().output_abandoned);
    EXPECT_FALSE(output.value().output_held_outside);
    if (c.stdout_bytes) {
      EXPECT_EQ(output.value().stdout_bytes, *c.stdout_bytes);
      EXPECT_EQ(output.value().stderr_bytes, "");
    }
  }
}

TEST(Run, ToolThatEndsInTimeIsNotStopped) {
  ToolCommand command = stub({"out", "done"});
  command.limits.time_limit = milliseconds(5000);
  const ToolOutput output = run_ok(command);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.stdout_bytes, "done");
  EXPECT_EQ(output.status, 0u);
}

// A process that has let go of the output but still writes into the tool's files is stopped
// when the run ends: afterwards the file no longer grows.
TEST(Run, ProcessLeftBehindIsStoppedWhenTheRunEnds) {
  const ScratchDir scratch;
  const fs::path trace = scratch.path() / "trace";
  const ToolOutput output =
      run_ok(stub({"detached", "20000", path_to_text(trace), "wait-for", path_to_text(trace)}));
  EXPECT_TRUE(output.stopped_leftovers);
  std::this_thread::sleep_for(milliseconds(100));
  const auto size = fs::file_size(trace);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(fs::file_size(trace), size) << "the process left behind is still writing";
}

TEST(Run, StopAllRunsStopsRunningToolsAndLaterOnes) {
  const ScratchDir scratch;
  std::vector<std::future<ToolOutput>> runs;
  for (int i = 0; i < 2; ++i) {
    const fs::path started = scratch.path() / std::to_string(i);
    runs.push_back(std::async(std::launch::async, [started] {
      return run_ok(
          stub({"grandchild", "60000", "late", "touch", path_to_text(started), "sleep", "60000"}));
    }));
    while (!fs::exists(started) &&
           runs.back().wait_for(milliseconds(5)) != std::future_status::ready) {
    }
  }
  const auto stopping = Clock::now();
  EXPECT_EQ(stop_all_runs(), 2u);
  for (auto& pending : runs) {
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_NE(pending.get().status, 0u);
  }
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
  // A run that starts after the stop is stopped at once.
  EXPECT_NE(run_ok(stub({"sleep", "60000"})).status, 0u);
  testing::allow_runs_again();
  EXPECT_EQ(run_ok(stub({"out", "again"})).stdout_bytes, "again");
}

// A run whose thread is held back between its program's start and its registration still
// exists for an interrupt: it is counted and stopped with the rest, not missed or left running.
TEST(Run, StopAllRunsCountsARunStillBeingRegistered) {
  const ScratchDir scratch;
  const fs::path started = scratch.path() / "started";
  struct Restore {
    ~Restore() {
      testing::delay_registration(milliseconds(0));
      testing::allow_runs_again();
    }
  } const restore;
  testing::delay_registration(milliseconds(300));
  auto pending = std::async(std::launch::async, [&] {
    return run_ok(stub({"touch", path_to_text(started), "sleep", "60000"}));
  });
  while (!fs::exists(started) && pending.wait_for(milliseconds(1)) != std::future_status::ready) {
  }
  EXPECT_EQ(stop_all_runs(), 1u);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_NE(pending.get().status, 0u);
}

// A run ends when its own child exits, not when an unrelated child started during the run
// does; assertions go by order of events, the long limit only guards against a hang.
TEST(Run, ConcurrentRunsEndWithTheirOwnChild) {
  ScratchDir scratch;
  const fs::path go_fast = scratch.path() / "go-fast";
  const fs::path go_slow = scratch.path() / "go-slow";
  const auto wait_for_file = [](const fs::path& path) {
    while (!fs::exists(path))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  const auto touch = [](const fs::path& path) { std::ofstream(path).put('x'); };

  constexpr int fast_count = 4;
  std::vector<std::future<ToolOutput>> fast;
  std::future<ToolOutput> slow;
  // Runs before the futures are destroyed: whatever failed, every child gets to finish.
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release{[&] {
    touch(go_fast);
    touch(go_slow);
  }};

  // Each fast run's body is more than its pipe holds, so its writer is still holding the
  // input pipe when the slow child starts; a copy inherited there would keep it open.
  const std::string body = pattern('0', 10, 256 * 1024);
  for (int i = 0; i < fast_count; ++i) {
    const fs::path started = scratch.path() / ("fast-" + std::to_string(i));
    ToolCommand command = stub({"touch", path_to_text(started), "wait-for", path_to_text(go_fast),
                                "echo", "env", "SUPPORT_TEST_RUN"});
    command.env("SUPPORT_TEST_RUN", std::to_string(i)).set_body(body);
    fast.push_back(std::async(std::launch::async, [command] { return run_ok(command); }));
    wait_for_file(started);
  }
  // The slow child starts while every fast run is in the middle of its run.
  const fs::path slow_started = scratch.path() / "slow";
  slow = std::async(std::launch::async, [&] {
    return run_ok(stub(
        {"touch", path_to_text(slow_started), "wait-for", path_to_text(go_slow), "out", "slow"}));
  });
  wait_for_file(slow_started);

  touch(go_fast);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < fast_count; ++i) {
    ASSERT_EQ(fast[i].wait_until(limit), std::future_status::ready)
        << "run " << i << " waited for an unrelated child";
    EXPECT_TRUE(fast[i].get().stdout_bytes == body + "SUPPORT_TEST_RUN=" + std::to_string(i) + "\n")
        << "run " << i;
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  touch(go_slow);
  EXPECT_EQ(slow.get().stdout_bytes, "slow");
}

TEST(Run, RefusedThreadStopsAndReapsTheChild) {
#ifndef _WIN32
  const std::size_t descriptors = open_descriptor_count();
#endif
  // Two readers, then the writer: refuse each of them in turn.
  for (int refused = 0; refused < 3; ++refused) {
    testing::fail_thread_creation_after(refused);
    try {
      (void)run(stub({"echo"}).set_body("never read"));
      ADD_FAILURE() << "thread " << refused << " was refused but run returned";
    } catch (const std::system_error& error) {
      EXPECT_EQ(std::string_view(error.what()).substr(0, 23), "failed to spawn thread:")
          << error.what();
    }
#ifndef _WIN32
    EXPECT_TRUE(no_children_left()) << "thread " << refused;
    EXPECT_EQ(open_descriptor_count(), descriptors) << "thread " << refused;
#endif
  }
  testing::fail_thread_creation_after(-1);
  EXPECT_EQ(run_ok(stub({"echo"}).set_body("after")).stdout_bytes, "after");
}

#ifndef _WIN32

// Installs a signal disposition for one test and puts the old one back.
class ScopedSignal {
 public:
  ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
    ::sigaction(signal_, &action, &old_);
  }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;
  // Ignoring first discards a signal still pending, for a thread that was in the handler when
  // another came: delivered after the handler returns, it would meet the old disposition.
  ~ScopedSignal() {
    (void)::signal(signal_, SIG_IGN);
    ::sigaction(signal_, &old_, nullptr);
  }

 private:
  int signal_;
  struct sigaction old_ {};
};

TEST(Run, StartFailureIsAnErrorAndLeaksNothing) {
  ScratchDir scratch;
  const fs::path missing = scratch.path() / "missing";
  const fs::path plain = scratch.path() / "plain";
  const fs::path junk = scratch.path() / "junk";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::ofstream(junk) << "\x01\x02 not a program";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(junk, fs::perms::owner_all);

  const struct {
    fs::path program;
    std::vector<int> errnos;  // a noexec mount reports EACCES for the junk file
  } cases[] = {
      {missing, {ENOENT}},
      {plain, {EACCES}},
      {junk, {ENOEXEC, EACCES}},
      {scratch.path(), {EACCES}},
  };
  const std::size_t descriptors = open_descriptor_count();
  for (const auto& c : cases) {
    ToolCommand command;
    command.program = c.program;
    const Result<ToolOutput> result = run(command);
    ASSERT_FALSE(result) << c.program << " ran with status " << result.value().status;
    EXPECT_EQ(result.error().operation, "spawn");
    EXPECT_EQ(result.error().path, c.program);
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), result.error().code.value()),
              c.errnos.end())
        << describe(result.error());
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_TRUE(no_children_left());
}

TEST(Run, ValuesThatCannotReachAChildAreRejectedInTheSameWordsEverywhere) {
  const std::string nul("a\0b", 3);
  const struct {
    ToolCommand command;
    std::string reason;
  } cases[] = {
      {stub({"exit", "0"}).arg(nul), "argument 3 holds NUL"},
      {stub({"exit", "0"}).env("A=B", "1"),
       "environment variable name is empty or holds '=' or NUL: \"A=B\""},
      {stub({"exit", "0"}).env("", "1"),
       "environment variable name is empty or holds '=' or NUL: \"\""},
      {stub({"exit", "0"}).env("NAME", nul), "value of environment variable NAME holds NUL"},
      {stub({"exit", "0"}).unset_env("A=B"),
       "environment variable name is empty or holds '=' or NUL: \"A=B\""},
  };
  for (const auto& c : cases) {
    const Result<ToolOutput> result = run(c.command);
    ASSERT_FALSE(result) << c.reason;
    EXPECT_EQ(result.error().code, std::errc::invalid_argument) << describe(result.error());
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_EQ(result.error().path, stub_tool());
  }
}

TEST(Run, EnvironmentOverridesReplaceInheritedEntries) {
  const std::string path_before = environment_text("PATH").value_or("");
  const std::optional<std::string> home = environment_text("HOME");
  ToolCommand command = stub({"env", "PATH", "env", "SUPPORT_TEST_NEW", "env", "HOME"});
  command.env("PATH", "/first").env("SUPPORT_TEST_NEW", "a b=c").env("PATH", "/replaced");
  const ToolOutput output = run_ok(command);
  std::string expected =
      escaped("PATH=/replaced") + "\n" + escaped("SUPPORT_TEST_NEW=a b=c") + "\n";
  if (home)
    expected += escaped("HOME=" + *home) + "\n";
  EXPECT_EQ(output.stdout_bytes, expected);
  EXPECT_EQ(environment_text("PATH").value_or(""), path_before);
  EXPECT_FALSE(environment_text("SUPPORT_TEST_NEW"));
}

TEST(Run, RemovedVariablesAreNotInherited) {
  ToolCommand command = stub({"env", "PATH", "env", "SUPPORT_TEST_GONE"});
  command.unset_env("PATH").unset_env("SUPPORT_TEST_GONE").env("SUPPORT_TEST_GONE", "back");
  const ToolOutput output = run_ok(command);
  EXPECT_EQ(output.stdout_bytes, escaped("SUPPORT_TEST_GONE=back") + "\n");
}

TEST(Run, ChildStartsWithOnlyItsStandardDescriptors) {
  // Neither a descriptor the suite holds without close-on-exec nor the pipes of runs going
  // on at the same time reach a child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [] {
      std::vector<std::string> listings;
      for (int i = 0; i < 2; ++i)
        listings.push_back(run_ok(stub({"fds"})).stdout_bytes.str());
      return listings;
    }));
  }
  for (auto& r : runs) {
    for (const std::string& listing : r.get())
      EXPECT_EQ(listing, "0 1 2\n");
  }
  ::close(stray);
}

TEST(Run, ChildStartsWithDefaultSignalState) {
  const ScopedSignal ignored_pipe(SIGPIPE, SIG_IGN);
  const ScopedSignal ignored_interrupt(SIGINT, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  const Result<ToolOutput> result = run(stub({"signals"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(result) << describe(result.error());
  // Lines "SigBlk:\t<hex>" and "SigIgn:\t<hex>", bit N-1 standing for signal N.
  const ByteBuffer& lines = result.value().stdout_bytes;
  ASSERT_EQ(lines.size(), 50u) << lines;
  const unsigned long long blocked_now = std::stoull(lines.substr(8, 16), nullptr, 16);
  const unsigned long long ignored_now = std::stoull(lines.substr(33, 16), nullptr, 16);
  // Only the standard signals: glibc itself ignores its internal real-time ones in a child.
  constexpr unsigned long long standard = (1ull << 31) - 1;
  EXPECT_EQ(blocked_now & standard, 0u) << lines;
  EXPECT_EQ(ignored_now & standard, 0u) << lines;
}

std::atomic<int> interruptions{0};

// A signal that arrives in a thread while it runs the handler stays pending until it returns;
// the scope may have ended by then. With SIGUSR1's default, that killed this test program.
TEST(ScopedSignalTest, EndingDiscardsASignalStillPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        {
          const ScopedSignal handler(SIGUSR1, [](int) {});
          ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
          (void)::raise(SIGUSR1);
        }
        ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Run, InterruptedSystemCallsAreRetried) {
  const ScopedSignal handler(SIGUSR1, [](int) { interruptions.fetch_add(1); });
  interruptions = 0;
  constexpr std::size_t size = 2 * 1024 * 1024;
  const std::string body = pattern('0', 10, 1024 * 1024);
  // The stub signals every thread of the suite after each chunk it writes and every
  // millisecond of its sleep, while the run reads, writes and waits.
  const ToolOutput output =
      run_ok(stub({"storm", "both", std::to_string(size), "echo", "sleep", "50"}).set_body(body));
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_TRUE(output.stdout_bytes == pattern('a', 23, size) + body);
  EXPECT_TRUE(output.stderr_bytes == pattern('A', 19, size));
  EXPECT_EQ(output.status, 0u);
}

TEST(Run, LostChildIsAnErrorNeverSuccess) {
  // With SIGCHLD ignored the kernel reaps the child itself and waitpid reports ECHILD.
  const ScopedSignal auto_reap(SIGCHLD, SIG_IGN);
  const Result<ToolOutput> result = run(stub({"exit", "0"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "wait for");
  EXPECT_EQ(result.error().code, std::errc::no_child_process);
}

// A process that left the tool's group can hold its output forever; past the limit the run
// stops waiting for it.
TEST(Run, OutputHeldOutsideTheGroupIsAbandonedAfterTheLimit) {
  ToolCommand command = stub({"out", "early", "escape", "3000", "sleep", "60000"});
  command.limits.time_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const ToolOutput output = run_ok(command);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(output.timed_out);
  EXPECT_TRUE(output.output_abandoned);
  EXPECT_TRUE(output.output_held_outside);
  EXPECT_EQ(output.stdout_bytes, "early");
  EXPECT_EQ(output.status, 128u + SIGTERM);
}

// Whether a process runs; a zombie counts as gone, as its reaping is its parent's business.
bool running(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char stat[512];
  const ssize_t count = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (count <= 0)
    return false;
  const std::string_view text(stat, static_cast<std::size_t>(count));
  const std::size_t close = text.rfind(") ");
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// The processes a stub announced in a folder (its own and those it left behind). Whatever is
// still running when the test ends is killed, so that a run the code could not stop fails
// the test instead of hanging it.
class Announced {
 public:
  Announced() = default;
  Announced(const Announced&) = delete;
  Announced& operator=(const Announced&) = delete;
  ~Announced() { kill_all(); }
  void kill_all() const {
    for (const pid_t pid : pids())
      ::kill(pid, SIGKILL);
  }
  std::string folder() const { return path_to_text(scratch_.path()); }
  fs::path file(const char* name) const { return scratch_.path() / name; }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos)
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
  }
  std::vector<pid_t> still_running() const {
    std::vector<pid_t> left;
    for (const pid_t pid : pids()) {
      if (running(pid))
        left.push_back(pid);
    }
    return left;
  }

 private:
  ScratchDir scratch_;
};

// This test program adopts what a tool leaves, as the suite does, while it lives; afterwards
// what it adopted is gone and orphans go elsewhere again, since other tests count this
// program's children.
struct Adopting {
  Adopting() { adopt_orphans(); }
  Adopting(const Adopting&) = delete;
  Adopting& operator=(const Adopting&) = delete;
  ~Adopting() {
    stop_orphans();
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

// Declared after a future that waits for a run: kills what was announced before that wait.
struct KillOnExit {
  const Announced& announced;
  ~KillOnExit() { announced.kill_all(); }
};

// A tool that moves out of its process group and ignores SIGTERM is still stopped, with what
// it started: the run signals the tool itself and the group it is in now, but never the
// group of the suite (were it signalled, this test program would die with it).
TEST(Run, ToolThatLeftItsProcessGroupIsStillStopped) {
  const Adopting adopting;
  enum class Stop { time_limit, interrupt };
  const struct {
    const char* label;
    bool own_group;  // else it joins the suite's group
    Stop stop;
  } cases[] = {
      {"into the suite's group, time limit", false, Stop::time_limit},
      {"into a group of its own, time limit", true, Stop::time_limit},
      {"into the suite's group, interrupt", false, Stop::interrupt},
      {"into a group of its own, interrupt", true, Stop::interrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Announced announced;
    ToolCommand command = stub({"announce", announced.folder(), "ignore-term", "leave-group"});
    if (c.own_group)
      command.args({"new", "60000", announced.folder()});
    else
      command.arg("parent");
    command.arg("touch").arg(path_to_text(announced.file("moved"))).args({"sleep", "60000"});
    if (c.stop == Stop::time_limit)
      command.limits.time_limit = milliseconds(500);
    std::future<Result<ToolOutput>> pending =
        std::async(std::launch::async, [command] { return run(command); });
    const KillOnExit kill_first{announced};
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(announced.file("moved")) && Clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(fs::exists(announced.file("moved"))) << "the stub did not leave its group";
    if (c.stop == Stop::interrupt) {
      EXPECT_EQ(stop_all_runs(), 1u);
    }
    const bool ended = pending.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
    if (c.stop == Stop::interrupt)
      testing::allow_runs_again();
    if (!ended) {
      ADD_FAILURE() << "the run did not end; still running: " << announced.still_running().size()
                    << " of the tool and what it started";
      continue;
    }
    const Result<ToolOutput> output = pending.get();
    ASSERT_TRUE(output) << describe(output.error());
    EXPECT_EQ(output.value().status, 128u + SIGKILL);
    EXPECT_EQ(output.value().timed_out, c.stop == Stop::time_limit);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(announced.still_running(), std::vector<pid_t>{});
  }
}

// A process of this session in a process group of its own, which no tool made; killed and
// reaped at the latest when the test ends.
struct Bystander {
  pid_t pid = ::fork();

  Bystander() {
    if (pid == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    // Set from here too, so the group exists before a tool is told to join it.
    if (pid > 0)
      ::setpgid(pid, pid);
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  ~Bystander() { (void)end(); }

  // Kills and reaps it once; what had ended it before, if anything did ("" for nothing).
  std::string end() {
    if (pid <= 0)
      return "";
    int status = 0;
    const bool ended_before = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended_before) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (!ended_before)
      return "";
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit";
  }
};

// Any process may join any group of its session, a job of the shell the suite runs in say.
// Such a group is not the tool's: neither the stop at a limit or an interrupt, nor the sweep
// after a normal exit may signal it.
TEST(Run, GroupTheToolMerelyJoinedIsLeftAlone) {
  enum class End { exits, time_limit, interrupt };
  const struct {
    const char* label;
    End end;
  } cases[] = {
      {"the tool exits at once", End::exits},
      {"the tool hangs past the time limit", End::time_limit},
      {"the run is interrupted", End::interrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bystander bystander;
    ASSERT_GT(bystander.pid, 0);
    const ScratchDir scratch;
    const std::string joined = path_to_text(scratch.path() / "joined");
    ToolCommand command =
        stub({"leave-group", "join", std::to_string(bystander.pid), "touch", joined});
    if (c.end != End::exits)
      command.args({"sleep", "60000"});
    if (c.end == End::time_limit)
      command.limits.time_limit = milliseconds(300);
    std::future<Result<ToolOutput>> pending =
        std::async(std::launch::async, [command] { return run(command); });
    if (c.end == End::interrupt) {
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (!fs::exists(joined) && Clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(5));
      EXPECT_TRUE(fs::exists(joined)) << "the stub did not join the group";
      EXPECT_EQ(stop_all_runs(), 1u);
    }
    const bool ended = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (c.end == End::interrupt)
      testing::allow_runs_again();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(bystander.end(), "") << "the bystander ended";
    ASSERT_TRUE(ended) << "the run did not end";
    const Result<ToolOutput> output = pending.get();
    ASSERT_TRUE(output) << describe(output.error());
    EXPECT_FALSE(output.value().stopped_leftovers);
    EXPECT_EQ(output.value().timed_out, c.end == End::time_limit);
  }
}

// What the tool left in a process group of its own is stopped when the run ends, though no
// signal to the tool's groups reaches it: this test program adopts it, as the suite does, and
// tells it by the run's mark. Then the file it writes no longer grows.
TEST(Run, LeftoverInAGroupOfItsOwnIsStoppedOnceAdopted) {
  const Adopting adopting;
  const Announced announced;
  const std::string trace = path_to_text(announced.file("trace"));
  std::future<Result<ToolOutput>> pending = std::async(std::launch::async, [&] {
    return run(stub({"leave-group", "new", "20000", announced.folder(), "wait-for", trace}));
  });
  const KillOnExit kill_first{announced};
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Result<ToolOutput> output = pending.get();
  ASSERT_TRUE(output) << describe(output.error());
  EXPECT_EQ(output.value().status, 0u);
  EXPECT_TRUE(output.value().stopped_leftovers);
  EXPECT_EQ(announced.still_running(), std::vector<pid_t>{});
  const auto size = fs::file_size(trace);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(fs::file_size(trace), size) << "the process left behind is still writing";
}

// A program started from this program's first thread is a child of the thread orphans go to,
// and carries its run's mark: still, only its run reaps it, at a stop too.
TEST(Run, ProgramOfTheFirstThreadIsReapedByItsRunAlone) {
  const Adopting adopting;
  ToolCommand command = stub({"sleep", "60000"});
  command.limits.time_limit = milliseconds(300);
  const ToolOutput output = run_ok(command);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status, 128u + SIGTERM);
  EXPECT_FALSE(output.stopped_others);
}

// A process that ends between the opening of its stat file and the read is simply gone: the
// scan for leftovers neither fails nor throws then.
TEST(ProcessStat, ProcessThatEndsBetweenOpenAndReadIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const FileDescriptor live = detail::open_process_stat(child);
  const FileDescriptor ending = detail::open_process_stat(child);
  ASSERT_TRUE(live);
  ASSERT_TRUE(ending);
  const std::optional<detail::ProcessStat> stat = detail::read_process_stat(live);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->group, ::getpgrp());
  EXPECT_EQ(stat->parent, ::getpid());
  const std::optional<detail::ProcessStat> own =
      detail::read_process_stat(detail::open_process_stat(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_GE(stat->start_time, own->start_time);
  EXPECT_NE(stat->state, 'Z');
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(detail::read_process_stat(ending));
  EXPECT_FALSE(detail::open_process_stat(child));
}

TEST(Run, ToolStartsInAProcessGroupOfItsOwn) {
  const ToolOutput output = run_ok(stub({"pgid"}));
  EXPECT_NE(output.stdout_bytes, std::to_string(::getpgrp()) + "\n");
  EXPECT_FALSE(output.stdout_bytes.empty());
}

TEST(Run, WorksWhenTheSuiteHasNoStandardStreams) {
  // The stub closes its descriptors 0-2 and runs itself through this library.
  EXPECT_EQ(run_ok(stub({"run-closed-stdio"})).status, 0u);
}

#endif  // _WIN32

}  // namespace
}  // namespace support
