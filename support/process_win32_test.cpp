// Windows-only behaviour of the support layer, checked against real child processes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/handle_win32.h"
#include "support/process.h"
#include "support/process_testing_win32.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wide_text_win32.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#include "test_support/stub_tool_encoding.h"
#include "test_support/tool_run.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_support::run_ok;
using test_support::stub_tool;
using test_support::stub::escaped;
using test_support::stub::pattern;

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    result.emplace_back(text.substr(start, end - start));
  return result;
}

TEST(Win32CommandLine, EveryArgumentArrivesExactly) {
  const std::vector<std::string> arguments = {
      "",
      "plain",
      "a b",
      "C:/Program Files/Git/gsd-plan-phase 19",
      "--",
      "two  spaces",
      "\t",
      "a\"b",
      "\"",
      "\"\"",
      "\"quoted\"",
      "tail\\",
      "tail\\\\",
      "with space\\",
      "x\\\"y",
      "x\\\\\"y",
      "\\\\server\\share\\",
      "C:\\dir with space\\",
      "new\nline",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
      // Unpaired surrogates, in path_to_text's form: a Windows name may hold them.
      "j\xED\xA0\x80.xml",
      "\xED\xB0\x80 \xED\xA0\x80",
      "",
  };
  ToolCommand command{stub_tool(), {"args"}, {}, {}};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  const ToolOutput output = run_ok(command);

  std::vector<std::string> expected;
  for (const std::string& argument : arguments)
    expected.push_back(escaped(argument));
  EXPECT_EQ(lines(output.stdout_bytes), expected);
  EXPECT_EQ(output.stderr_bytes, "");
}

TEST(Win32Environment, OverrideReplacesTheInheritedNameWhateverItsCase) {
  ASSERT_TRUE(environment_text("USERPROFILE")) << "the test needs USERPROFILE to be inherited";
  const std::string home = "C:\\Users\\h\xC3\xB6me\\.tmpAbC123";
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string shown;  // the one entry the child must see
  };
  const std::vector<Case> cases = {
      {{{"UserProfile", home}}, "UserProfile=" + home},
      {{{"USERPROFILE", "first"}, {"userprofile", home}}, "userprofile=" + home},
      {{{"New_Variable", home}, {"NEW_VARIABLE", "second"}}, "NEW_VARIABLE=second"},
      {{{"UserProfile", home + "\xED\xA0\x80"}}, "UserProfile=" + home + "\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    const std::string name = c.shown.substr(0, c.shown.find('='));
    ToolCommand command{stub_tool(), {"env", name, "env", "PATH"}, c.overrides, {}};
    const std::vector<std::string> seen = lines(run_ok(command).stdout_bytes);
    ASSERT_EQ(seen.size(), 2u) << c.shown;
    EXPECT_EQ(seen[0], escaped(c.shown));
    EXPECT_TRUE(seen[1].starts_with("PATH=") || seen[1].starts_with("Path="))
        << "inherited variables must stay: " << seen[1];
  }
}

TEST(Win32Process, ExitCodesComeBackAsUnsigned32Bits) {
  // 259 is STILL_ACTIVE, which only a real wait tells from a running child.
  for (const std::uint32_t code : {0u, 1u, 259u, 3221225477u, 4294967295u}) {
    const ToolOutput output =
        run_ok(ToolCommand{.program = stub_tool(), .arguments = {"exit", std::to_string(code)}});
    EXPECT_EQ(output.status, code);
    EXPECT_EQ(output.success(), code == 0);
  }
}

// What the suite sets so that a crashing tool never raises a dialog reaches the tool, and the
// crash comes back as its status.
TEST(Win32Process, ChildInheritsTheErrorModeAndACrashIsItsStatus) {
  const UINT flags = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
  const UINT previous = SetErrorMode(GetErrorMode() | flags);
  const ToolOutput mode = run_ok(ToolCommand{.program = stub_tool(), .arguments = {"error-mode"}});
  const ToolOutput crash = run_ok(ToolCommand{.program = stub_tool(), .arguments = {"crash"}});
  SetErrorMode(previous);
  EXPECT_EQ(crash.status, 0xC0000005u);  // STATUS_ACCESS_VIOLATION
  if (test_support::running_under_wine())
    GTEST_SKIP() << "wine does not pass the error mode on to a child";
  EXPECT_EQ(std::stoul(mode.stdout_bytes.str()) & flags, flags) << mode.stdout_bytes;
}

// A grandchild started by the tool belongs to the tool's job, and goes with it at the limit.
TEST(Win32Process, JobStopsTheGrandchildAtTheLimit) {
  const TempDir scratch = TempDir::create().value();
  const fs::path trace = scratch.path() / "trace";
  ToolCommand command{.program = stub_tool(),
                      .arguments = {"detached", "20000", path_to_text(trace), "wait-for",
                                    path_to_text(trace), "sleep", "20000"}};
  command.limits.time_limit = std::chrono::milliseconds(3000);
  const ToolOutput output = run_ok(command);
  EXPECT_TRUE(output.timed_out);
  EXPECT_TRUE(output.stopped_others);
  ASSERT_TRUE(fs::exists(trace)) << "the grandchild did not start within the limit";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto size = fs::file_size(trace);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(trace), size) << "the grandchild is still writing";
}

// The job lets nothing break away from it: a start that asks to (CREATE_BREAKAWAY_FROM_JOB) is
// refused with ERROR_ACCESS_DENIED.
TEST(Win32Process, NoProcessBreaksAwayFromTheJob) {
  const ToolOutput output = run_ok(ToolCommand{.program = stub_tool(), .arguments = {"breakaway"}});
  EXPECT_EQ(output.stdout_bytes, "refused 5\n");
}

TEST(Win32Process, StartFailureNamesTheProgramAndTheSystemError) {
  Result<TempDir> dir = TempDir::create();
  ASSERT_TRUE(dir) << describe(dir.error());
  const fs::path missing = dir.value().path() / "missing.exe";
  const fs::path junk = dir.value().path() / "junk.exe";
  std::ofstream(junk, std::ios::binary) << "not a program";

  for (const fs::path& program : {missing, junk}) {
    Result<ToolOutput> output = run(ToolCommand{.program = program, .arguments = {}});
    ASSERT_FALSE(output) << program;
    EXPECT_EQ(output.error().operation, "spawn");
    EXPECT_EQ(output.error().path, program);
    EXPECT_EQ(output.error().code.category(), std::system_category());
    EXPECT_NE(output.error().code.value(), 0);
  }
  Result<ToolOutput> output = run(ToolCommand{.program = missing, .arguments = {}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().code.value(), ERROR_FILE_NOT_FOUND);
}

// wine now and then abandons a start with ERROR_INTERNAL_ERROR; two in a row are made again,
// and a third is the run's error, naming the program.
TEST(Win32Process, StartTheSystemAbandonedIsMadeAgainTwice) {
  const struct {
    int abandoned;
    bool runs;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abandoned);
    support::testing::abandon_next_starts(c.abandoned);
    Result<ToolOutput> output =
        run(ToolCommand{.program = stub_tool(), .arguments = {"out", "started"}});
    support::testing::abandon_next_starts(0);
    if (c.runs) {
      ASSERT_TRUE(output) << describe(output.error());
      EXPECT_EQ(output.value().stdout_bytes, "started");
    } else {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().operation, "spawn");
      EXPECT_EQ(output.error().path, stub_tool());
      EXPECT_EQ(output.error().code, std::error_code(ERROR_INTERNAL_ERROR, std::system_category()));
    }
  }
}

// cmd.exe would parse a batch file's arguments again, so none is started, whatever the case of
// its extension or the dots and spaces the system drops from the end of a name.
TEST(Win32Process, BatchFilesAreRefusedWithNothingRun) {
  Result<TempDir> dir = TempDir::create();
  ASSERT_TRUE(dir) << describe(dir.error());
  const fs::path folder = dir.value().path();
  const fs::path marker = folder / "ran";
  for (const char* name :
       {"tool.bat", "tool.cmd", "TOOL.BAT", "Tool.Cmd", "tool.bat.", "tool.cmd. .", "tool.bAt"}) {
    const fs::path program = folder / name;
    // The system drops the trailing dots and spaces here too, so this makes "tool.cmd".
    std::ofstream(program, std::ios::binary)
        << "@echo off\r\necho ran > \"" << marker.string() << "\"\r\n";
    Result<ToolOutput> output = run(ToolCommand{.program = program, .arguments = {"&", "%OS%"}});
    ASSERT_FALSE(output) << name << " was started";
    EXPECT_EQ(output.error().operation, "spawn");
    EXPECT_EQ(output.error().path, program);
    EXPECT_EQ(describe(output.error()),
              "spawn " + path_to_text(program) +
                  ": refusing to start a batch file: cmd.exe would parse its arguments again "
                  "and could change or split them");
    EXPECT_FALSE(fs::exists(marker)) << name;
  }
  // Only the last extension counts.
  const fs::path program = folder / "tool.bat.exe";
  fs::copy_file(stub_tool(), program);
  EXPECT_EQ(run_ok(ToolCommand{.program = program, .arguments = {"out", "ok"}}).stdout_bytes, "ok");
}

// A child's pipes must reach end of input when that child exits, even while another child,
// started at the same time, is still running: it must not have inherited them.
TEST(Win32Process, ConcurrentChildrenInheritOnlyTheirOwnPipes) {
  Result<TempDir> dir = TempDir::create();
  ASSERT_TRUE(dir) << describe(dir.error());
  const fs::path release = dir.value().path() / "release";
  const std::string release_text = path_to_text(release);

  constexpr int kHolders = 2;
  constexpr int kQuickThreads = 2;
  constexpr int kQuickRuns = 10;
  std::atomic<bool> go{false};
  std::vector<std::future<Result<ToolOutput>>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      while (!go)
        std::this_thread::yield();
      return run(ToolCommand{.program = stub_tool(),
                             .arguments = {"wait-for", release_text, "out", "held"}});
    }));
  }
  std::vector<std::future<int>> quick;
  for (int t = 0; t < kQuickThreads; ++t) {
    quick.push_back(std::async(std::launch::async, [&] {
      while (!go)
        std::this_thread::yield();
      int exact = 0;
      for (int i = 0; i < kQuickRuns; ++i) {
        Result<ToolOutput> output =
            run(ToolCommand{.program = stub_tool(), .arguments = {"out", "quick"}});
        exact += output && output.value().stdout_bytes == "quick" ? 1 : 0;
      }
      return exact;
    }));
  }
  go = true;
  // A leaked pipe end would keep a quick run waiting for as long as the holders live.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool quick_finished = true;
  for (auto& runs : quick)
    quick_finished = quick_finished && runs.wait_until(deadline) == std::future_status::ready;
  std::ofstream(release, std::ios::binary) << "x";
  EXPECT_TRUE(quick_finished) << "a quick run waited for a still-running child";
  for (auto& runs : quick)
    EXPECT_EQ(runs.get(), kQuickRuns);
  for (auto& holder : holders) {
    const Result<ToolOutput> output = holder.get();
    ASSERT_TRUE(output) << describe(output.error());
    EXPECT_EQ(output.value().stdout_bytes, "held");
  }
}

}  // namespace
}  // namespace support
