// Runs the suite program as its users do, against the real kivo and against fake_kivo, and
// checks its verdicts, its messages, what the tool received, and that no home is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <cwchar>
#endif

#include "support/environment.h"
#include "support/process.h"
#include "support/shell_line.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/report_parsers.h"
#include "test_support/scratch_dir.h"
#include "test_support/suite_command.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/posix_shells.h"
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using Environment = std::vector<std::pair<std::string, std::string>>;

using test_support::built_program;
using test_support::read_file;

std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    values.push_back(text.substr(start, end - start));
  }
  return values;
}

// The cases as the suite lists them, so that no test here keeps a count or a list of its own.
const std::vector<std::string>& listed_cases() {
  static const std::vector<std::string> names = [] {
    support::ToolCommand command =
        test_support::clean_suite_command(built_program("new_alarm_intake"));
    command.arg("--list");
    command.limits.time_limit = std::chrono::seconds(60);
    const auto output = support::run(command);
    std::vector<std::string> listed;
    if (!output || output.value().status != 0) {
      ADD_FAILURE() << "the suite does not list its cases: "
                    << (output ? output.value().stderr_bytes.str()
                               : support::describe(output.error()));
      return listed;
    }
    std::istringstream lines(output.value().stdout_bytes.str());
    constexpr std::string_view kKind = ": test";
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(kKind))
        listed.push_back(line.substr(0, line.size() - kKind.size()));
    }
    return listed;
  }();
  return names;
}

std::string case_count() {
  return std::to_string(listed_cases().size());
}

#ifdef __SANITIZE_THREAD__
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

struct SuiteRun {
  std::uint32_t status = 0;
  std::string report;
  std::string errors;
};

class SuiteTest : public ::testing::Test {
 protected:
  // Every home the suite makes lands here, so the test can see that none is left.
  SuiteRun run_suite(const std::vector<std::string>& arguments, const Environment& environment,
                     const fs::path& suite = built_program("new_alarm_intake")) {
    // This test's own environment holds what the build publishes; the suite sees only what
    // each test sets.
    support::ToolCommand command = test_support::clean_suite_command(suite);
    for (const auto& argument : arguments)
      command.arg(argument);
    const std::string temp = support::path_to_text(temp_root_.path());
    command.env("TMPDIR", temp).env("TMP", temp).env("TEMP", temp);
    for (const auto& [name, value] : environment)
      command.env(name, value);
    // A suite that never ends fails the test rather than hang it.
    command.limits.time_limit = suite_limit_;
    auto output = support::run(command);
    if (!output) {
      ADD_FAILURE() << "cannot run the suite: " << support::describe(output.error());
      return {};
    }
    if (output.value().timed_out)
      ADD_FAILURE() << "the suite did not end within " << suite_limit_.count() << " ms";
    return {output.value().status, output.value().stdout_bytes.str(),
            output.value().stderr_bytes.str()};
  }

  SuiteRun run_against_fake(const std::string& case_name, Environment environment) {
    return run_against_fake_with({"--exact", case_name}, std::move(environment));
  }

  SuiteRun run_against_fake_with(const std::vector<std::string>& arguments,
                                 Environment environment) {
    environment.emplace_back("BUILT_BIN_kivo", support::path_to_text(built_program("fake_kivo")));
    return run_suite(arguments, environment);
  }

  // The fake answering every case as kivo does, so that they all pass.
  static std::pair<std::string, std::string> fake_as_kivo() {
    return {"FAKE_KIVO_AS", support::path_to_text(built_program("kivo"))};
  }

  // What the temporary folder holds, but for ThreadSanitizer's own file: as each process
  // starts, its runtime makes tsan.rodata.<pid> there and unlinks it at once, so a process
  // killed in between leaves it. That one is removed here.
  std::vector<std::string> left_in_temp_root() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_root_.path())) {
      std::string name = entry.path().filename().string();
      if (kThreadSanitizer && name.starts_with("tsan.rodata.")) {
        fs::remove(entry.path());
        continue;
      }
      left.push_back(std::move(name));
    }
    return left;
  }

  void expect_no_home_left() {
    EXPECT_EQ(left_in_temp_root(), std::vector<std::string>{})
        << "a temporary home was left behind";
  }

  test_support::ScratchDir temp_root_;
  std::chrono::milliseconds suite_limit_{120000};
};

TEST_F(SuiteTest, RealKivoPassesEveryCaseWhenTheyRunAtOnce) {
  const std::string kivo = support::path_to_text(built_program("kivo"));
  for (int round = 0; round < 10; ++round) {
    const SuiteRun run = run_suite({"--test-threads", case_count()}, {{"BUILT_BIN_kivo", kivo}});
    ASSERT_EQ(run.status, 0u) << run.report << run.errors;
    EXPECT_THAT(run.report, HasSubstr("test result: ok. " + case_count() +
                                      " passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
                                      "out; finished in "));
  }
  expect_no_home_left();
}

TEST_F(SuiteTest, KeepHomeKeepsOnlyTheFailedCasesHomesAndPrintsWhere) {
  // The first case fails on the fake's first call; the others pass, answered as kivo would.
  const test_support::ScratchDir state;
  const Environment fail_first_case{
      fake_as_kivo(), {"FAKE_KIVO_FAIL_FIRST", support::path_to_text(state.path() / "called")}};
  const SuiteRun run =
      run_against_fake_with({"--keep-home", "--test-threads", "1"}, fail_first_case);
  EXPECT_EQ(run.status, 101u) << run.report;
  EXPECT_THAT(run.report,
              HasSubstr("test result: FAILED. " + std::to_string(listed_cases().size() - 1) +
                        " passed; 1 failed;"));
  const std::regex kept_line("\ntest ([a-z_]+): kept the temporary home: ([^\n]+)\n");
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(run.report, kept, kept_line)) << run.report;
  EXPECT_EQ(kept[1].str(), listed_cases().front());
  const fs::path home = support::path_from_text(kept[2].str());
  EXPECT_TRUE(home.is_absolute()) << home;
  EXPECT_EQ(home.parent_path(), temp_root_.path());
  EXPECT_TRUE(fs::is_regular_file(home / ".claude" / "settings.json")) << home;
  EXPECT_TRUE(fs::is_regular_file(home / ".claude" / "LIVE_AGENT_IDS.json")) << home;
  // Nothing but the kept home is left: the passing cases removed their own.
  EXPECT_EQ(left_in_temp_root(), std::vector<std::string>{home.filename().string()});
  fs::remove_all(home);

  // Without the option every home goes, as before.
  fs::remove(state.path() / "called");
  const SuiteRun plain = run_against_fake_with({"--test-threads", "1"}, fail_first_case);
  EXPECT_EQ(plain.status, 101u) << plain.report;
  EXPECT_THAT(plain.report, Not(HasSubstr("kept the temporary home")));
  expect_no_home_left();
}

struct Verdict {
  const char* label;
  const char* case_name;
  Environment fake;
  std::optional<std::string_view> failure;  // absent when the case must pass
};

class VerdictTest : public SuiteTest, public ::testing::WithParamInterface<Verdict> {};

TEST_P(VerdictTest, JudgesTheToolByStatusAndMarkers) {
  const Verdict& verdict = GetParam();
  const SuiteRun run = run_against_fake(verdict.case_name, verdict.fake);
  if (!verdict.failure) {
    EXPECT_EQ(run.status, 0u) << run.report;
    EXPECT_THAT(run.report, HasSubstr("1 passed; 0 failed"));
  } else {
    EXPECT_EQ(run.status, 101u) << run.report;
    const std::string block = std::string("---- ") + verdict.case_name + " stdout ----\n";
    EXPECT_THAT(run.report, HasSubstr(block));
    // The message stands whole on its own, up to the end of its line.
    EXPECT_THAT(run.report, HasSubstr(std::string(*verdict.failure) + "\n"));
    EXPECT_THAT(run.report, HasSubstr(std::string("failures:\n    ") + verdict.case_name + "\n"));
  }
  expect_no_home_left();
}

const Verdict kVerdicts[] = {
    {"marker_among_other_lines_passes",
     "stdin_body_accepted",
     {{"FAKE_KIVO_STDERR", "warming up\\nNEW-ALARM-SCHEDULED test-id\\ndone\\n"}},
     std::nullopt},
    {"message_file_marker_passes",
     "message_file_body_accepted",
     {{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}},
     std::nullopt},
    {"marker_only_on_stdout_fails",
     "stdin_body_accepted",
     {{"FAKE_KIVO_STDOUT", "NEW-ALARM-SCHEDULED"}, {"FAKE_KIVO_STDERR", "progress"}},
     "\nexpected scheduled status; stderr=progress"},
    {"marker_in_other_case_fails",
     "message_file_body_accepted",
     {{"FAKE_KIVO_STDERR", "new-alarm-scheduled"}},
     "\nexpected scheduled status; stderr=new-alarm-scheduled"},
    {"stdin_marker_with_failure_status_shows_stdout",
     "stdin_body_accepted",
     {{"FAKE_KIVO_EXIT", "3"},
      {"FAKE_KIVO_STDOUT", "out"},
      {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}},
     "\nexpected success; status=ExitStatus(ExitStatus(3)) stdout=out stderr=NEW-ALARM-SCHEDULED"},
    {"message_file_marker_with_failure_status_omits_stdout",
     "message_file_body_accepted",
     {{"FAKE_KIVO_EXIT", "3"},
      {"FAKE_KIVO_STDOUT", "out"},
      {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}},
     "\nexpected success; status=ExitStatus(ExitStatus(3)) stderr=NEW-ALARM-SCHEDULED"},
    {"invalid_utf8_shows_as_replacement",
     "stdin_body_accepted",
     {{"FAKE_KIVO_STDERR", "bad \\xff\\xc2 bytes\\nline two"}},
     "\nexpected scheduled status; stderr=bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nline two"},
    {"rejection_with_invalid_marker_passes",
     "positional_mangled_body_rejected",
     {{"FAKE_KIVO_EXIT", "1"}, {"FAKE_KIVO_STDERR", "NEW-ALARM-INVALID"}},
     std::nullopt},
    {"rejection_with_mangled_marker_passes",
     "positional_mangled_body_rejected",
     {{"FAKE_KIVO_EXIT", "1"}, {"FAKE_KIVO_STDERR", "MSYS-mangled"}},
     std::nullopt},
    {"rejection_with_both_markers_passes",
     "positional_mangled_body_rejected",
     {{"FAKE_KIVO_EXIT", "2"}, {"FAKE_KIVO_STDERR", "MSYS-mangled NEW-ALARM-INVALID"}},
     std::nullopt},
    {"acceptance_of_mangled_body_fails",
     "positional_mangled_body_rejected",
     {{"FAKE_KIVO_STDERR", "MSYS-mangled"}},
     "\nexpected non-zero exit; stderr=MSYS-mangled"},
    {"silent_rejection_fails",
     "positional_mangled_body_rejected",
     {{"FAKE_KIVO_EXIT", "1"}},
     "\nexpected rejection diagnostic; stderr="},
    {"nul_in_output_is_carried_whole",
     "stdin_body_accepted",
     {{"FAKE_KIVO_EXIT", "2"},
      {"FAKE_KIVO_STDOUT", "before\\x00after"},
      {"FAKE_KIVO_STDERR", "reason"}},
     "\nexpected success; status=ExitStatus(ExitStatus(2)) stdout=before\0after stderr=reason"sv},
    {"tool_ignoring_stdin_is_judged_normally",
     "stdin_body_accepted",
     {{"FAKE_KIVO_SKIP_STDIN", "1"}, {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictTest, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.label); });

#if defined(_WIN32)
constexpr std::string_view kWrapperVariable = "X86_64_W64_MINGW32_LAUNCHER";
#elif defined(__linux__) && defined(__x86_64__)
constexpr std::string_view kWrapperVariable = "X86_64_LINUX_GNU_LAUNCHER";
#else
constexpr std::string_view kWrapperVariable = "";
#endif

const std::string kNotText = test_support::not_text_value();

#ifdef _WIN32
constexpr std::string_view kReproduceLabel = "reproduce (PowerShell): ";
#else
constexpr std::string_view kReproduceLabel = "reproduce: ";
#endif

struct Received {
  std::vector<std::string> arguments;
  std::string body;
  std::vector<std::string> environment;
};

class RecordingTest : public SuiteTest {
 protected:
  Received run_recorded(const std::string& case_name, Environment environment) {
    environment.emplace_back("FAKE_KIVO_RECORD", support::path_to_text(record_.path()));
    const SuiteRun run = run_against_fake(case_name, environment);
    EXPECT_EQ(run.status, 0u) << run.report;
    return read_record();
  }

  Received read_record() {
    return {split_at_nul(read_file(record_.path() / "arguments")),
            read_file(record_.path() / "stdin"),
            split_at_nul(read_file(record_.path() / "environment"))};
  }

  // The home the tool ran in, checked to be a fresh directory right under the temporary root.
  std::string expect_isolated_environment(const Received& received) {
    EXPECT_EQ(received.environment.size(), 3u);
    if (received.environment.size() != 3u)
      return {};
    std::string home = received.environment[0].substr(std::string("HOME=").size());
    EXPECT_EQ(received.environment[1], "USERPROFILE=" + home);
    EXPECT_EQ(received.environment[2],
              "SPT_HOME=" + support::path_to_text(support::path_from_text(home) / "spt"));
    const fs::path home_path = support::path_from_text(home);
    EXPECT_EQ(home_path.parent_path(), temp_root_.path());
    EXPECT_TRUE(std::regex_match(support::path_to_text(home_path.filename()),
                                 std::regex(R"(\.tmp[A-Za-z0-9]{6})")))
        << home;
    std::string tool_path = support::path_to_text(built_program("kivo"));
    for (char& c : tool_path) {
      if (c == '\\')
        c = '/';
    }
    EXPECT_EQ(
        read_file(record_.path() / "settings.json"),
        R"({"env":{"KIVO":")" + tool_path + R"(","LIVE":")" + tool_path + R"( live"},"hooks":{}})");
    EXPECT_EQ(read_file(record_.path() / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
    EXPECT_EQ(read_file(record_.path() / "spt_entries"), "");
    return home;
  }

  test_support::ScratchDir record_;
};

TEST_F(RecordingTest, StdinCaseSendsExactlyTheBodyBytes) {
  const Received received =
      run_recorded("stdin_body_accepted", {{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}});
  EXPECT_EQ(received.arguments, (std::vector<std::string>{"new-alarm", "test-id", "+1h"}));
  EXPECT_EQ(received.body, "stdin reminder body");
  expect_isolated_environment(received);
  expect_no_home_left();
}

TEST_F(RecordingTest, MessageFileCaseNamesAFileInTheHome) {
  const Received received =
      run_recorded("message_file_body_accepted", {{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}});
  const std::string home = expect_isolated_environment(received);
  EXPECT_EQ(
      received.arguments,
      (std::vector<std::string>{"new-alarm", "test-id", "+1h", "--message-file",
                                support::path_to_text(support::path_from_text(home) / "msg.txt")}));
  EXPECT_EQ(read_file(record_.path() / "message_file"), "reminder from file\n");
  EXPECT_EQ(received.body, "");
  expect_no_home_left();
}

TEST_F(RecordingTest, PositionalCaseSendsTheMangledBodyAsOneArgument) {
  const Received received =
      run_recorded("positional_mangled_body_rejected",
                   {{"FAKE_KIVO_EXIT", "1"}, {"FAKE_KIVO_STDERR", "MSYS-mangled"}});
  EXPECT_EQ(received.arguments,
            (std::vector<std::string>{"new-alarm", "test-id", "+1h", "--",
                                      "C:/Program Files/Git/gsd-plan-phase 19"}));
  EXPECT_EQ(received.body, "");
  expect_isolated_environment(received);
  expect_no_home_left();
}

// The wrapper's value is taken as the system holds it: one that is not valid text still wraps
// kivo, rather than counting as unset and letting the cases pass without the wrapper.
TEST_F(RecordingTest, LaunchWrapperRunsTheToolWithItsLeadingArguments) {
  if (kWrapperVariable.empty())
    GTEST_SKIP() << "no fixed wrapper variable for this target";
  const std::string fake = support::path_to_text(built_program("fake_kivo"));
  const struct {
    const char* label;
    std::string leading;
    std::vector<std::string> arguments;
  } cases[] = {
      {"words", " --wrapped  twice", {"--wrapped", "", "twice"}},
      {"not text", " --x" + kNotText, {"--x" + kNotText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Received received =
        run_recorded("stdin_body_accepted", {{std::string(kWrapperVariable), fake + c.leading},
                                             {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}});
    // The fake is both the wrapper and the published tool, so it records the wrapper's view.
    std::vector<std::string> expected = c.arguments;
    expected.push_back(fake);
    expected.insert(expected.end(), {"new-alarm", "test-id", "+1h"});
    EXPECT_EQ(received.arguments, expected);
  }
}

// Paths that are not valid text reach the tool as the system holds them: the temporary home in
// HOME, USERPROFILE and SPT_HOME, the message file in it, and kivo's own path handed to a
// wrapper.
TEST_F(RecordingTest, PathsThatAreNotTextReachTheToolIntact) {
  if (kWrapperVariable.empty())
    GTEST_SKIP() << "no fixed wrapper variable for this target";
  const test_support::ScratchDir scratch;
  const fs::path temp = scratch.path() / support::path_from_text("t" + kNotText);
  std::error_code error;
  fs::create_directory(temp, error);
  if (error && test_support::running_under_wine())
    GTEST_SKIP() << "wine names no file with an unpaired surrogate";
  ASSERT_FALSE(error) << error.message();
  const fs::path fake = built_program("fake_kivo");
  const fs::path tool = scratch.path() / support::path_from_text("k" + kNotText) / fake.filename();
  fs::create_directory(tool.parent_path());
  fs::copy_file(fake, tool);
  const std::string temp_text = support::path_to_text(temp);
  const SuiteRun run = run_suite({"--exact", "message_file_body_accepted"},
                                 {{"TMPDIR", temp_text},
                                  {"TMP", temp_text},
                                  {"TEMP", temp_text},
                                  {"BUILT_BIN_kivo", support::path_to_text(tool)},
                                  {std::string(kWrapperVariable), support::path_to_text(fake)},
                                  {"FAKE_KIVO_RECORD", support::path_to_text(record_.path())},
                                  {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}});
  EXPECT_EQ(run.status, 0u) << run.report;
  const Received received = read_record();
  ASSERT_EQ(received.environment.size(), 3u);
  const fs::path home = support::path_from_text(received.environment[0].substr(5));
  EXPECT_EQ(home.parent_path(), temp);
  EXPECT_EQ(received.environment[1], "USERPROFILE=" + support::path_to_text(home));
  EXPECT_EQ(received.environment[2], "SPT_HOME=" + support::path_to_text(home / "spt"));
  EXPECT_EQ(received.arguments,
            (std::vector<std::string>{support::path_to_text(tool), "new-alarm", "test-id", "+1h",
                                      "--message-file", support::path_to_text(home / "msg.txt")}));
  EXPECT_EQ(read_file(record_.path() / "message_file"), "reminder from file\n");
  EXPECT_EQ(read_file(record_.path() / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  EXPECT_TRUE(fs::is_empty(temp)) << "a temporary home was left behind";
}

#ifndef _WIN32
// A failing case's last line reruns its tool as the case did: run by sh with the home kept,
// the tool (here through a launch wrapper) gets the same arguments, input, variables, home and
// files, and answers with the status and output the case reported.
TEST_F(SuiteTest, ReproduceLineRerunsTheCasesToolExactly) {
  const std::string fake = support::path_to_text(built_program("fake_kivo"));
  const struct {
    const char* case_name;
    Environment fake;
    std::string quoted_output;  // how the case quotes the tool's output
  } cases[] = {
      {"stdin_body_accepted",
       {{"FAKE_KIVO_EXIT", "3"},
        {"FAKE_KIVO_STDOUT", "out 'quoted' $HOME"},
        {"FAKE_KIVO_STDERR", "not scheduled"}},
       "status=ExitStatus(ExitStatus(3)) stdout=out 'quoted' $HOME stderr=not scheduled\n"},
      {"message_file_body_accepted",
       {{"FAKE_KIVO_EXIT", "4"}, {"FAKE_KIVO_STDERR", "no file"}},
       "status=ExitStatus(ExitStatus(4)) stderr=no file\n"},
      {"positional_mangled_body_rejected",
       {{"FAKE_KIVO_STDERR", "took it"}},
       "expected non-zero exit; stderr=took it\n"},
  };
  const char* const kRecords[] = {
      "arguments", "stdin", "environment", "settings.json", "LIVE_AGENT_IDS.json", "spt_entries"};
  const std::regex reproduce_line("\nreproduce: ([^\n]*)\n\n\nfailures:\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.case_name);
    const test_support::ScratchDir first_record;
    Environment environment = c.fake;
    environment.emplace_back("FAKE_KIVO_RECORD", support::path_to_text(first_record.path()));
    if (!kWrapperVariable.empty())
      environment.emplace_back(std::string(kWrapperVariable), fake + " --wrapped");
    const SuiteRun run =
        run_against_fake_with({"--keep-home", "--exact", c.case_name}, environment);
    ASSERT_EQ(run.status, 101u) << run.report;
    EXPECT_THAT(run.report, HasSubstr(c.quoted_output));
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.report, found, reproduce_line)) << run.report;
    EXPECT_THAT(run.report, Not(HasSubstr("note: the temporary home was removed")));

    // Pasted where a person happens to be, not in the folder the suite ran in.
    const test_support::ScratchDir second_record;
    const test_support::ScratchDir elsewhere;
    support::ToolCommand shell;
    shell.program = "/bin/sh";
    shell.args({"-c"});
    shell.arg("cd " + support::sh_word(support::path_to_text(elsewhere.path())) + " && " +
              found[1].str());
    for (const auto& [name, value] : c.fake)
      shell.env(name, value);
    shell.env("FAKE_KIVO_RECORD", support::path_to_text(second_record.path()));
    const auto rerun = support::run(shell);
    ASSERT_TRUE(rerun) << support::describe(rerun.error());
    const std::string exit_text =
        c.fake.front().first == "FAKE_KIVO_EXIT" ? c.fake.front().second : "0";
    EXPECT_EQ(rerun.value().status, static_cast<std::uint32_t>(std::stoi(exit_text)));
    // What the rerun printed is what the case quoted.
    const std::string out = rerun.value().stdout_bytes.str();
    const std::string err = rerun.value().stderr_bytes.str();
    EXPECT_THAT(run.report,
                HasSubstr((out.empty() ? "" : "stdout=" + out + " ") + "stderr=" + err + "\n"))
        << "rerun stdout: " << out << "\nrerun stderr: " << err;
    for (const char* name : kRecords)
      EXPECT_EQ(read_file(second_record.path() / name), read_file(first_record.path() / name))
          << name;
    EXPECT_EQ(fs::exists(second_record.path() / "message_file"),
              fs::exists(first_record.path() / "message_file"));
    if (fs::exists(first_record.path() / "message_file")) {
      EXPECT_EQ(read_file(second_record.path() / "message_file"),
                read_file(first_record.path() / "message_file"));
    }
    for (const auto& entry : fs::directory_iterator(temp_root_.path()))
      fs::remove_all(entry.path());
  }
}
#endif

// A case that fails and then passes on a later try, each in a fresh home, counts as passed and
// is named flaky in every format; one that fails every try shows each try's failure.
TEST_F(SuiteTest, RetriesPassAFlakyCaseAndNameIt) {
  const test_support::ScratchDir state;
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Environment environment;
    std::uint32_t status;
    std::vector<std::string> expected;
  } cases[] = {
      {"the option",
       {"--retries", "2"},
       {},
       0,
       {"test stdin_body_accepted ... ok (flaky: passed on try 2 of 3)\n",
        "\nflaky: stdin_body_accepted (passed on try 2 of 3)\n\ntest result: ok. 1 passed; "}},
      {"the variable", {}, {{"CASE_RUNNER_RETRIES", "1"}}, 0, {"ok (flaky: passed on try 2 of 2)"}},
      {"the option wins over the variable",
       {"--retries=0"},
       {{"CASE_RUNNER_RETRIES", "3"}},
       101,
       {"stderr=fake_kivo: first call fails\n",
        "\nnote: the temporary home was removed when the case failed, so do not run the line "
        "below as it stands: in a shared temporary folder another user may have made that path "
        "since; with --keep-home the home is kept and the line runs as printed\n" +
            std::string(kReproduceLabel)}},
      {"every try fails",
       {"--retries=1"},
       {{"FAKE_KIVO_EXIT", "2"}},
       101,
       {"---- stdin_body_accepted stdout ----\ntry 1 of 2:\nthread 'stdin_body_accepted' failed",
        "stderr=fake_kivo: first call fails\n",
        "\n\ntry 2 of 2:\nthread 'stdin_body_accepted' failed",
        "status=ExitStatus(ExitStatus(2)) stdout= stderr=NEW-ALARM-SCHEDULED\n"}},
      {"json", {"--retries=1", "--format", "json"}, {}, 0, {"\"event\": \"ok\"", "\"tries\": 2 }"}},
      {"json, with the failed try's text when asked to show output",
       {"--retries=1", "--format", "json", "--show-output"},
       {},
       0,
       {"\"event\": \"ok\"",
        "\"tries\": 2, \"stdout\": \"try 1 of 2:\\nthread "
        "'stdin_body_accepted' failed at ",
        "stderr=fake_kivo: first call fails\\n"}},
      {"junit: the try's text in a stackTrace, as Jenkins reads it",
       {"--retries=2", "--format=junit"},
       {},
       0,
       {"<flakyFailure message=\"expected success; status=ExitStatus(ExitStatus(1)) stdout= "
        "stderr=fake_kivo: first call fails\" type=\"failure\"><stackTrace>try 1 of 3:\n",
        std::string(kReproduceLabel), "</stackTrace></flakyFailure>\n    </testcase>"}},
      {"junit: every try fails, the first in <failure> and the later ones after it",
       {"--retries=2", "--format=junit"},
       {{"FAKE_KIVO_EXIT", "2"}},
       101,
       {"<failure message=\"expected success; status=ExitStatus(ExitStatus(1)) stdout= "
        "stderr=fake_kivo: first call fails\" type=\"failure\">try 1 of 3:\n",
        "</failure>\n      <rerunFailure message=\"expected success; "
        "status=ExitStatus(ExitStatus(2)) stdout= stderr=NEW-ALARM-SCHEDULED\" "
        "type=\"failure\"><stackTrace>try 2 of 3:\n",
        "</stackTrace></rerunFailure>\n      <rerunFailure message=\"expected success; "
        "status=ExitStatus(ExitStatus(2)) stdout= stderr=NEW-ALARM-SCHEDULED\" "
        "type=\"failure\"><stackTrace>try 3 of 3:\n"}},
  };
  const fs::path state_file = state.path() / "called";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(state_file);
    std::vector<std::string> arguments = {"--exact", "stdin_body_accepted"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Environment environment = c.environment;
    environment.emplace_back("FAKE_KIVO_FAIL_FIRST", support::path_to_text(state_file));
    environment.emplace_back("FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED");
    const SuiteRun run = run_against_fake_with(arguments, environment);
    EXPECT_EQ(run.status, c.status) << run.report << run.errors;
    for (const std::string& expected : c.expected)
      EXPECT_THAT(run.report, HasSubstr(expected)) << expected << "\n---\n" << run.report;
    expect_no_home_left();
  }
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A path as the reports spell it: '/' between names on every platform.
std::string reported(const fs::path& path) {
  std::string text = support::path_to_text(path);
  std::ranges::replace(text, '\\', '/');
  return text;
}

// A failing tool that floods both streams still gives JSON and JUnit that CI takes: GitLab drops
// a JUnit file past 30 MB, the GitHub API an annotation past 64 KB. Each stream keeps its ends,
// and the line between them says where all of it is.
TEST_F(SuiteTest, ReportsOfAFloodingFailureStaySmallAndWellFormed) {
  const test_support::ScratchDir folder;
  const fs::path junit = folder.path() / "junit.xml";
  const SuiteRun run = run_against_fake_with({"--exact", "stdin_body_accepted", "--format", "json",
                                              "--junit", support::path_to_text(junit)},
                                             {{"FAKE_KIVO_EXIT", "1"},
                                              {"FAKE_KIVO_STDOUT", "first line out\\n"},
                                              {"FAKE_KIVO_STDERR", "first line err\\n"},
                                              {"FAKE_KIVO_BULK", std::to_string(16 << 20)}});
  EXPECT_EQ(run.status, 101u) << run.errors;
  const std::string xml = read_file(junit);
  for (const std::string_view report : {std::string_view(xml), std::string_view(run.report)}) {
    EXPECT_LT(report.size(), 64'000u);
    for (const std::string_view stream : {"stdout", "stderr"}) {
      const std::string left_out =
          " bytes of " + std::string(stream) + " left out; run with --artifacts DIR to keep all";
      EXPECT_EQ(occurrences(report, left_out), 1u) << report.substr(0, 4096);
    }
    EXPECT_THAT(report, HasSubstr("first line out"));
    EXPECT_THAT(report, HasSubstr("first line err"));
  }
#ifndef _WIN32
  EXPECT_TRUE(test_support::parse_xml(xml));
  // A parser of its own that checks well-formedness (scripts/install-deps installs it).
  support::ToolCommand lint;
  lint.program = "/bin/sh";
  lint.args({"-c", "xmllint --noout \"$0\"", support::path_to_text(junit)});
  const auto linted = support::run(lint);
  ASSERT_TRUE(linted) << support::describe(linted.error());
  EXPECT_EQ(linted.value().status, 0u) << linted.value().stderr_bytes;
#endif
  expect_no_home_left();
}

// A failing fake on every channel; a try's artifacts hold what it left, and its script reruns
// kivo as the case did, from anywhere, in every POSIX shell present.
class ArtifactsTest : public SuiteTest {
 protected:
  test_support::ScratchDir scratch_;
  const fs::path folder_ = scratch_.path() / "made" / "artifacts";  // its parent is missing too
  const std::string fake_ = support::path_to_text(built_program("fake_kivo"));
  test_support::ScratchDir first_record_;
  const Environment fake_env_ = {{"FAKE_KIVO_EXIT", "3"},
                                 {"FAKE_KIVO_STDOUT", "out 'q' $HOME\\n"},
                                 {"FAKE_KIVO_STDERR", "err \\x01\\xff bytes\\n"}};
  const std::string stdout_bytes_ = "out 'q' $HOME\n";
  const std::string stderr_bytes_ = "err \x01\xff bytes\n";

  SuiteRun run_failing(std::vector<std::string> arguments, Environment extra = {}) {
    Environment environment = fake_env_;
    environment.emplace_back("FAKE_KIVO_RECORD", support::path_to_text(first_record_.path()));
    if (!kWrapperVariable.empty())
      environment.emplace_back(std::string(kWrapperVariable), fake_ + " --wrapped");
    environment.insert(environment.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {"--test-threads", "1"});
    return run_against_fake_with(arguments, environment);
  }
};

TEST_F(ArtifactsTest, EachFailingCaseKeepsWhatItLeftAndAScriptThatRerunsIt) {
  // What an earlier run left goes whole.
  fs::create_directories(folder_ / "stdin_body_accepted");
  std::ofstream(folder_ / "stdin_body_accepted" / "stale") << "old";
  for (const std::string& name : listed_cases()) {
    SCOPED_TRACE(name);
    for (const auto& entry : fs::directory_iterator(first_record_.path()))
      fs::remove(entry.path());
    const SuiteRun run =
        run_failing({"--artifacts", support::path_to_text(folder_), "--exact", name});
    ASSERT_EQ(run.status, 101u) << run.report << run.errors;
    EXPECT_THAT(run.report, Not(HasSubstr("note: the temporary home was removed")));
    const fs::path kept = folder_ / name;
    EXPECT_FALSE(fs::exists(kept / "stale"));
#ifdef _WIN32
    const fs::path script = kept / "reproduce.ps1";
    EXPECT_THAT(run.report, HasSubstr(std::string(kReproduceLabel) + "& '" +
                                      support::path_to_text(script) + "'\n"));
#else
    const fs::path script = kept / "reproduce.sh";
    EXPECT_THAT(run.report, HasSubstr(std::string(kReproduceLabel) +
                                      support::sh_word(support::path_to_text(script)) + "\n"));
#endif
    EXPECT_EQ(read_file(kept / "stdout"), stdout_bytes_);
    EXPECT_EQ(read_file(kept / "stderr"), stderr_bytes_);
    // What the tool got, as the fake recorded it.
    const std::string received_body = read_file(first_record_.path() / "stdin");
    // A case that sends a body keeps it; one that sends none keeps none, or an empty one.
    if (!received_body.empty() || fs::exists(kept / "body")) {
      EXPECT_EQ(read_file(kept / "body"), received_body);
    }
    const std::string command = read_file(kept / "command");
    std::string argument_lines;
    for (const std::string& argument : split_at_nul(read_file(first_record_.path() / "arguments")))
      argument_lines += "argument: " + support::printable(argument) + "\n";
    EXPECT_THAT(command,
                HasSubstr("program: " + support::printable(fake_) + "\n" + argument_lines));
    EXPECT_THAT(command, HasSubstr("\nenvironment: HOME="));
    EXPECT_THAT(command, HasSubstr("\nworking folder: "));
    for (const char* tree : {"home", "home-at-start"}) {
      SCOPED_TRACE(tree);
      EXPECT_TRUE(fs::is_regular_file(kept / tree / ".claude" / "settings.json"));
      EXPECT_TRUE(fs::is_directory(kept / tree / "spt"));
      EXPECT_EQ(fs::exists(kept / tree / "msg.txt"),
                fs::exists(first_record_.path() / "message_file"));
    }
    const std::string text = read_file(script);
#ifdef _WIN32
    // wine's PowerShell runs no script: what it would run is checked as text.
    EXPECT_THAT(text, HasSubstr("$kivo = if ($env:KIVO) { $env:KIVO } else { " +
                                support::powershell_string(fake_) + " }\n"));
    EXPECT_THAT(text, HasSubstr("$s.EnvironmentVariables['HOME'] = $kivo_home; "));
    EXPECT_THAT(text, HasSubstr("$s.EnvironmentVariables['SPT_HOME'] = ($kivo_home + '\\spt'); "));
    EXPECT_THAT(text, HasSubstr("$s.WorkingDirectory = $kivo_home; "));
    EXPECT_THAT(text, HasSubstr("[IO.Path]::GetFullPath([IO.Path]::Combine($PWD.ProviderPath, "
                                "$kivo))"));
    EXPECT_THAT(text, HasSubstr("Remove-Copy (Get-Item -LiteralPath $kivo_home -Force)"));
    EXPECT_THAT(text, Not(HasSubstr(support::path_to_text(temp_root_.path()))));
    EXPECT_THAT(text, HasSubstr("Join-Path $PSScriptRoot 'home-at-start'"));
#else
    for (const test_support::PosixShell& shell : test_support::posix_shells()) {
      SCOPED_TRACE(shell.label);
      const test_support::ScratchDir elsewhere;
      const test_support::ScratchDir temp;
      const test_support::ScratchDir second_record;
      // Started from another folder than the run's or the artifacts'.
      support::ToolCommand rerun =
          test_support::shell_file_command(shell, elsewhere.path(), script);
      for (const auto& [variable, value] : fake_env_)
        rerun.env(variable, value);
      // KIVO as a developer types it: relative to the folder they are in.
      fs::create_directory(elsewhere.path() / "bin");
      fs::create_symlink(fake_, elsewhere.path() / "bin" / "kivo");
      rerun.env("KIVO", "bin/kivo").env("TMPDIR", support::path_to_text(temp.path()));
      rerun.env("FAKE_KIVO_RECORD", support::path_to_text(second_record.path()));
      rerun.limits.time_limit = std::chrono::seconds(30);
      const auto output = support::run(rerun);
      ASSERT_TRUE(output) << support::describe(output.error());
      EXPECT_EQ(output.value().status, 3u);
      EXPECT_EQ(output.value().stderr_bytes.str(), stderr_bytes_);
      EXPECT_EQ(output.value().stdout_bytes.str(), stdout_bytes_ + "kivo exit status: 3\n");
      EXPECT_TRUE(fs::is_empty(temp.path())) << "the script left its home behind";
      for (const char* record :
           {"stdin", "settings.json", "LIVE_AGENT_IDS.json", "spt_entries", "message_file"}) {
        ASSERT_EQ(fs::exists(second_record.path() / record),
                  fs::exists(first_record_.path() / record))
            << record;
        if (fs::exists(first_record_.path() / record)) {
          EXPECT_EQ(read_file(second_record.path() / record),
                    read_file(first_record_.path() / record))
              << record;
        }
      }
    }
#endif
  }
  expect_no_home_left();
}

// JSON names each failing case's folder; JUnit gives each file kept as an attachment; each
// failing try of a case tried more than once keeps its own, under names of its own.
TEST_F(ArtifactsTest, ReportsNameWhatWasKeptAndEachTryKeepsItsOwn) {
  const std::string kept = reported(folder_ / "stdin_body_accepted");
  const SuiteRun json = run_failing({"--artifacts", support::path_to_text(folder_), "--format",
                                     "json", "--retries", "1", "--exact", "stdin_body_accepted"});
  EXPECT_EQ(json.status, 101u) << json.errors;
  EXPECT_THAT(json.report, HasSubstr(", \"artifacts\": \"" + kept + "\" }"));
  for (const char* attempt : {"1", "2"}) {
    EXPECT_EQ(
        read_file(folder_ / "stdin_body_accepted" / ("try-"s + attempt) / ("stderr-"s + attempt)),
        stderr_bytes_)
        << attempt;
  }
  EXPECT_FALSE(fs::exists(folder_ / "stdin_body_accepted" / "stderr"));

  const SuiteRun junit = run_failing({"--format=junit", "--exact", "stdin_body_accepted"},
                                     {{"CASE_RUNNER_ARTIFACTS", support::path_to_text(folder_)}});
  EXPECT_EQ(junit.status, 101u) << junit.errors;
#ifndef _WIN32
  EXPECT_TRUE(test_support::parse_xml(junit.report)) << junit.report;
#endif
  EXPECT_FALSE(fs::exists(folder_ / "stdin_body_accepted" / "try-1"));
  for (const char* file : {"stdout", "stderr", "body", "command"})
    EXPECT_THAT(junit.report, HasSubstr("[[ATTACHMENT|" + kept + "/" + file + "]]\n")) << file;
  expect_no_home_left();
}

// A fresh folder in the working folder, which the suite started from the test shares, so that
// DIR can be given relative to it (the temporary folder may be on another drive).
support::TempDir folder_in_working_folder() {
  support::RandomNameSource names;
  support::Result<support::TempDir> made = support::TempDir::create_in(fs::current_path(), names);
  if (!made)
    throw std::runtime_error(support::describe(made.error()));
  return std::move(made).value();
}

// A relative DIR is named relative, with '/' on every platform, as a CI job that uploads it
// finds it. Each try's script comes first (GitLab links only the first file), and no two
// attachments share a name (Jenkins keeps one of each name in a test).
TEST_F(ArtifactsTest, AttachmentsAreNamedAsDirWasGivenEachTryUnderNamesOfItsOwn) {
  const support::TempDir beside = folder_in_working_folder();
  const fs::path relative = beside.path().filename() / "artifacts";
  const SuiteRun junit = run_failing({"--artifacts", support::path_to_text(relative), "--retries",
                                      "2", "--format=junit", "--exact", "stdin_body_accepted"});
  EXPECT_EQ(junit.status, 101u) << junit.errors;
  static const std::regex attachment(R"(\[\[ATTACHMENT\|([^\]]*)\]\])");
  std::vector<std::string> paths;
  for (auto match = std::sregex_iterator(junit.report.begin(), junit.report.end(), attachment);
       match != std::sregex_iterator(); ++match)
    paths.push_back((*match)[1].str());
  const char* const script =
      kReproduceLabel == "reproduce: " ? "reproduce-N.sh" : "reproduce-N.ps1";
  ASSERT_EQ(paths.size(), 15u) << junit.report;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string number = std::to_string(i / 5 + 1);
    const std::string folder = reported(relative) + "/stdin_body_accepted/try-" + number + "/";
    SCOPED_TRACE(paths[i]);
    EXPECT_TRUE(paths[i].starts_with(folder));
    const std::string name = paths[i].substr(paths[i].rfind('/') + 1);
    if (i % 5 == 0) {
      EXPECT_EQ(name, std::regex_replace(script, std::regex("N"), number));
    }
    EXPECT_TRUE(name.ends_with("-" + number) || name.ends_with("-" + number + ".sh") ||
                name.ends_with("-" + number + ".ps1"));
    EXPECT_TRUE(fs::is_regular_file(support::path_from_text(paths[i])));
    EXPECT_EQ(std::ranges::count(names, name), 0);
    names.push_back(name);
  }
  expect_no_home_left();
}

// A case that passed on a later try still kept the failed tries' artifacts: its ok event says
// where.
TEST_F(ArtifactsTest, AFlakyPassNamesItsArtifacts) {
  const support::TempDir beside = folder_in_working_folder();
  const fs::path relative = beside.path().filename() / "artifacts";
  const SuiteRun json = run_against_fake_with(
      {"--artifacts", support::path_to_text(relative), "--retries", "1", "--format", "json",
       "--exact", "stdin_body_accepted"},
      {{"FAKE_KIVO_FAIL_FIRST", support::path_to_text(scratch_.path() / "called")},
       {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}});
  EXPECT_EQ(json.status, 0u) << json.errors;
  EXPECT_THAT(json.report, HasSubstr("\"event\": \"ok\", \"exec_time\": "));
  EXPECT_THAT(json.report, HasSubstr("\"tries\": 2, \"artifacts\": \"" + reported(relative) +
                                     "/stdin_body_accepted\" }\n"));
  EXPECT_TRUE(fs::is_regular_file(relative / "stdin_body_accepted" / "try-1" / "stderr-1"));
  expect_no_home_left();
}

// A case stopped at the output limit keeps what kivo wrote in every try's folder; JSON and JUnit
// quote only its ends, and say which try's file holds the rest.
TEST_F(ArtifactsTest, LimitFailureIsCutToItsEndsAndNamesEachTrysFile) {
  const fs::path junit = scratch_.path() / "junit.xml";
  suite_limit_ = std::chrono::seconds(20);
  const SuiteRun run = run_against_fake_with(
      {"--artifacts", support::path_to_text(folder_), "--output-limit", "1M", "--timeout", "5",
       "--retries", "1", "--format", "json", "--junit", support::path_to_text(junit), "--exact",
       "stdin_body_accepted"},
      {{"FAKE_KIVO_STDOUT", "going to flood\\n"}, {"FAKE_KIVO_FLOOD", "stdout"}});
  EXPECT_EQ(run.status, 101u) << run.errors;
  const std::string xml = read_file(junit);
  for (const char* attempt : {"try-1", "try-2"}) {
    SCOPED_TRACE(attempt);
    const fs::path try_folder = folder_ / "stdin_body_accepted" / attempt;
    const std::string file = "stdout-"s + std::string_view(attempt).back();
    EXPECT_EQ(fs::file_size(try_folder / file), 1u << 20);
    EXPECT_TRUE(read_file(try_folder / file).starts_with("going to flood\n"));
    const std::string kept = reported(try_folder / file);
    // Found, not matched: a failure would print megabytes.
    const std::string left_out = " bytes of stdout left out; all of it in ";
    EXPECT_NE(run.report.find(left_out + kept + " ...]"), std::string::npos);
    EXPECT_NE(xml.find(left_out + kept + " ...]"), std::string::npos);
  }
  for (const std::string_view report : {std::string_view(xml), std::string_view(run.report)}) {
    EXPECT_LT(report.size(), 512u * 1024u);
    EXPECT_NE(report.find("kivo wrote more than 1 MiB to standard output"), std::string::npos);
  }
  expect_no_home_left();
}

TEST_F(ArtifactsTest, OptionWinsAndAPassingRunWritesNothing) {
  const fs::path unused = scratch_.path() / "unused";
  const SuiteRun failing =
      run_failing({"--artifacts", support::path_to_text(folder_), "--exact", "stdin_body_accepted"},
                  {{"CASE_RUNNER_ARTIFACTS", support::path_to_text(unused)}});
  EXPECT_EQ(failing.status, 101u);
  EXPECT_TRUE(fs::exists(folder_ / "stdin_body_accepted" / "stderr"));
  EXPECT_FALSE(fs::exists(unused));

  const fs::path passing_folder = scratch_.path() / "passing";
  const SuiteRun passing = run_against_fake_with(
      {"--artifacts", support::path_to_text(passing_folder)}, {fake_as_kivo()});
  EXPECT_EQ(passing.status, 0u) << passing.report;
  EXPECT_TRUE(fs::is_directory(passing_folder));
  EXPECT_TRUE(fs::is_empty(passing_folder));
  expect_no_home_left();
}

// Said before the first case runs, as the JUnit report's check is.
TEST_F(ArtifactsTest, FolderThatCannotBeMadeIsAnErrorBeforeAnyCase) {
  std::ofstream(scratch_.path() / "file") << "x";
  const std::string wanted = support::path_to_text(scratch_.path() / "file" / "artifacts");
  const SuiteRun run = run_failing({"--artifacts", wanted});
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.errors, HasSubstr("error: cannot keep artifacts: "));
  EXPECT_THAT(run.errors, HasSubstr(support::printable(wanted)));
  EXPECT_EQ(run.report, "");
  EXPECT_FALSE(fs::exists(first_record_.path() / "stdin")) << "a case ran";
}

// A link where a case's folder goes, or inside the folder replaced, goes itself and what it
// names is untouched, as a read-only file in the folder replaced keeps nothing from being kept.
// Under wine the link is a Linux one, which wine reports as a reparse point.
TEST_F(ArtifactsTest, LinksInOrAtAnEarlierFolderAreNeverFollowed) {
  const test_support::ScratchDir theirs;
  std::ofstream(theirs.path() / "keep") << "theirs";
  const fs::path kept = folder_ / "stdin_body_accepted";
  const auto untouched = [&] {
    EXPECT_EQ(read_file(theirs.path() / "keep"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs.path()), fs::directory_iterator()), 1);
  };
  fs::create_directories(folder_);
  if (!test_support::make_directory_link(theirs.path(), kept))
    GTEST_SKIP() << "directory links cannot be made here";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const SuiteRun run = run_failing(
        {"--artifacts", support::path_to_text(folder_), "--exact", "stdin_body_accepted"});
    EXPECT_EQ(run.status, 101u);
    untouched();
    if (test_support::running_under_wine() && round == 0) {
      // wine deletes or renames what a Linux link names, never the link: it is left, and said.
      EXPECT_THAT(run.report, HasSubstr("cannot keep the artifacts: remove the link "));
      return;
    }
    EXPECT_FALSE(fs::is_symlink(kept));
    ASSERT_TRUE(fs::is_regular_file(kept / "stderr")) << run.report;
    EXPECT_EQ(read_file(kept / "stderr"), stderr_bytes_);
    // wine removes no Linux link, so the folder moved aside stays there.
    if (!test_support::running_under_wine()) {
      EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
          << "what was replaced is left beside it";
    }
    // The next run replaces a folder holding a link and a read-only file.
    ASSERT_TRUE(test_support::make_directory_link(theirs.path(), kept / "home" / "link"));
    fs::permissions(kept / "stdout", fs::perms::owner_read | fs::perms::group_read);
  }
}

#ifndef _WIN32
// A kivo written as a shell script, for the runs only a script shows.
fs::path write_tool_script(const fs::path& folder, std::string_view body) {
  fs::path tool = folder / "kivo";
  std::ofstream(tool, std::ios::binary) << "#!/bin/sh\n" << body;
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

// The script reruns kivo in the home as kivo found it, not as kivo left it: a kivo that fails
// on first use, and otherwise for another reason, ends with the case's own status there too.
TEST_F(ArtifactsTest, ScriptRerunsFromTheHomeAsKivoFoundIt) {
  const fs::path tool = write_tool_script(
      scratch_.path(), "[ -e \"$SPT_HOME/seen\" ] && exit 7\n: > \"$SPT_HOME/seen\"\nexit 3\n");
  const SuiteRun run =
      run_suite({"--artifacts", support::path_to_text(folder_), "--test-threads", "1"},
                {{"BUILT_BIN_kivo", support::path_to_text(tool)}});
  ASSERT_EQ(run.status, 101u) << run.report << run.errors;
  for (const std::string& name : listed_cases()) {
    SCOPED_TRACE(name);
    const fs::path kept = folder_ / name;
    EXPECT_TRUE(fs::exists(kept / "home" / "spt" / "seen"));
    EXPECT_FALSE(fs::exists(kept / "home-at-start" / "spt" / "seen"));
    EXPECT_TRUE(fs::is_directory(kept / "home-at-start" / "spt"));
    EXPECT_EQ(read_file(kept / "home-at-start" / ".claude" / "LIVE_AGENT_IDS.json"),
              read_file(kept / "home" / ".claude" / "LIVE_AGENT_IDS.json"));
    EXPECT_EQ(fs::exists(kept / "home-at-start" / "msg.txt"),
              std::string_view(name) == "message_file_body_accepted");
    const test_support::ScratchDir elsewhere;
    support::ToolCommand rerun;
    rerun.program = "/bin/sh";
    rerun.args({"-c", "cd \"$1\" && exec sh \"$2\"", "sh"});
    rerun.arg(support::path_to_text(elsewhere.path()))
        .arg(support::path_to_text(kept / "reproduce.sh"));
    rerun.limits.time_limit = std::chrono::seconds(30);
    const auto output = support::run(rerun);
    ASSERT_TRUE(output) << support::describe(output.error());
    EXPECT_EQ(output.value().status, 3u) << output.value().stderr_bytes;
    EXPECT_EQ(output.value().stdout_bytes.str(), "kivo exit status: 3\n");
  }
  expect_no_home_left();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceMayBeLimited = true;
#else
constexpr bool kAddressSpaceMayBeLimited = false;  // the sanitizers reserve more than the limit
#endif

// What the gathering meets never ends the run: the verdict and the report stay, every home
// goes, and what can be kept is.
TEST_F(ArtifactsTest, GatheringNeverBreaksTheRun) {
  const struct {
    const char* title;
    const char* tool;
    bool limit_address_space;
  } cases[] = {
      {"kivo removes itself", "rm -f \"$0\"\nexit 3\n", false},
      // Far more than the run may take, were the file read whole.
      {"a large sparse file, memory short", "truncate -s 4G \"$HOME/sparse\" || exit 9\nexit 3\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.limit_address_space && !kAddressSpaceMayBeLimited)
      continue;
    const test_support::ScratchDir tool_folder;
    const fs::path tool = write_tool_script(tool_folder.path(), c.tool);
    fs::path suite = built_program("new_alarm_intake");
    Environment environment = {{"BUILT_BIN_kivo", support::path_to_text(tool)}};
    if (c.limit_address_space) {
      suite = tool_folder.path() / "limited_suite";
      std::ofstream(suite, std::ios::binary)
          << "#!/bin/sh\nulimit -v 3000000 || exit 125\nexec \"$LIMITED_SUITE\" \"$@\"\n";
      fs::permissions(suite, fs::perms::owner_all);
      environment.emplace_back("LIMITED_SUITE",
                               support::path_to_text(built_program("new_alarm_intake")));
    }
    const SuiteRun run =
        run_suite({"--artifacts", support::path_to_text(folder_), "--exact", "stdin_body_accepted"},
                  environment, suite);
    EXPECT_EQ(run.status, 101u) << run.report << run.errors;
    EXPECT_THAT(run.report, HasSubstr("status=ExitStatus(ExitStatus(3))"));
    EXPECT_THAT(run.report, HasSubstr("test result: FAILED"));
    EXPECT_TRUE(fs::exists(folder_ / "stdin_body_accepted" / "reproduce.sh"));
    expect_no_home_left();
  }
}
#endif

// The report lands at exactly the path given, never at a look-alike with U+FFFD in its name.
TEST_F(SuiteTest, JunitFileNameThatIsNotTextIsKeptExactly) {
  const test_support::ScratchDir folder;
  const fs::path report = folder.path() / support::path_from_text("j" + kNotText + ".xml");
  const SuiteRun run =
      run_suite({"--exact", "stdin_body_accepted", "--junit", support::path_to_text(report)},
                {{"BUILT_BIN_kivo", support::path_to_text(built_program("kivo"))}});
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    written.push_back(entry.path());
  if (test_support::running_under_wine()) {
    // wine names no file with an unpaired surrogate: the run fails, naming the path given.
    EXPECT_EQ(run.status, 101u);
    EXPECT_THAT(run.errors, HasSubstr(support::printable(support::path_to_text(report))));
    EXPECT_EQ(written, std::vector<fs::path>{});
  } else {
    EXPECT_EQ(run.status, 0u) << run.report << run.errors;
    EXPECT_EQ(written, std::vector<fs::path>{report});
    EXPECT_TRUE(read_file(report).starts_with("<?xml")) << read_file(report);
  }
  expect_no_home_left();
}

// The runner reads its arguments as the system holds them, UTF-16 on Windows, never through
// the ANSI code page, which would turn fullwidth letters into ASCII ones or CJK into '?'.
TEST_F(SuiteTest, NonAsciiArgumentsArriveIntact) {
  const std::string kivo = support::path_to_text(built_program("kivo"));
  const SuiteRun filtered =
      run_suite({"\xEF\xBD\x93\xEF\xBD\x94\xEF\xBD\x84\xEF\xBD\x89\xEF\xBD\x8E"},
                {{"BUILT_BIN_kivo", kivo}});  // fullwidth "stdin"
  EXPECT_EQ(filtered.status, 0u) << filtered.report;
  EXPECT_THAT(filtered.report, HasSubstr("running 0 tests"));
  EXPECT_THAT(filtered.report, HasSubstr(case_count() + " filtered out"));

  const SuiteRun format = run_suite({"--format", "\xE6\x97\xA5\xE6\x9C\xAC"}, {});  // 日本
  EXPECT_EQ(format.status, 101u);
  EXPECT_THAT(format.errors, HasSubstr("got '\xE6\x97\xA5\xE6\x9C\xAC'\n"));
}

TEST_F(SuiteTest, LaunchWrapperThatNamesNoProgramSaysWhichVariableAndWord) {
  if (kWrapperVariable.empty())
    GTEST_SKIP() << "no fixed wrapper variable for this target";
  const std::string kivo = support::path_to_text(built_program("kivo"));
  const std::string variable(kWrapperVariable);
  const std::string folder = support::path_to_text(temp_root_.path());
  const struct {
    std::string value;
    std::string message;
  } cases[] = {
      {"", "'': its first word is empty, so it names no program\n"},
      {folder + " -q", "'" + folder + " -q': '" + folder + "': a folder\n"},
      {" valgrind", "' valgrind': its first word is empty, so it names no program\n"},
      {"no-such-wrapper -q", "'no-such-wrapper -q': no program 'no-such-wrapper' on PATH"},
  };
  for (const auto& c : cases) {
    const SuiteRun run = run_suite({"--exact", "stdin_body_accepted"},
                                   {{"BUILT_BIN_kivo", kivo}, {variable, c.value}});
    EXPECT_EQ(run.status, 101u);
    EXPECT_THAT(run.report,
                HasSubstr("\nspawn kivo: launch wrapper " + variable + "=" + c.message));
  }
  expect_no_home_left();
}

#ifdef _WIN32
// cmd.exe would parse a batch file's arguments again, so the suite never starts one.
TEST_F(SuiteTest, BatchFileToolIsRefusedWithNothingRun) {
  const test_support::ScratchDir folder;
  const fs::path marker = folder.path() / "ran";
  for (const char* name : {"kivo.bat", "KIVO.Cmd"}) {
    const fs::path tool = folder.path() / name;
    std::ofstream(tool, std::ios::binary) << "@echo ran > \"" << marker.string() << "\"\r\n";
    const SuiteRun run = run_suite({"--exact", "stdin_body_accepted"},
                                   {{"BUILT_BIN_kivo", support::path_to_text(tool)}});
    EXPECT_EQ(run.status, 101u);
    EXPECT_THAT(run.report, HasSubstr("\nspawn kivo: spawn " + support::path_to_text(tool) +
                                      ": refusing to start a batch file: "));
    EXPECT_FALSE(fs::exists(marker)) << name;
  }
  expect_no_home_left();
}

// cmd.exe parses its command line again (& ends a command, %VAR% is expanded, ^ escapes), so as
// the launch wrapper it is refused, with nothing run; the folders it would break work without it.
// '"' cannot be part of a Windows name, so no folder here holds one.
TEST_F(SuiteTest, CmdAsTheLaunchWrapperIsRefusedWhateverTheFolder) {
  const fs::path kivo = built_program("kivo");
  const std::string variable(kWrapperVariable);
  for (const char* name : {"cmdc a&b", "%PATH%", "x^y", "bang!", "a b"}) {
    SCOPED_TRACE(name);
    const test_support::ScratchDir scratch;
    const fs::path tool = scratch.path() / name / kivo.filename();
    fs::create_directory(tool.parent_path());
    fs::copy_file(kivo, tool);
    const std::string tool_text = support::path_to_text(tool);
    const SuiteRun plain = run_suite({}, {{"BUILT_BIN_kivo", tool_text}});
    EXPECT_EQ(plain.status, 0u) << plain.report << plain.errors;
    const SuiteRun wrapped = run_suite({}, {{"BUILT_BIN_kivo", tool_text}, {variable, "cmd /c"}});
    EXPECT_EQ(wrapped.status, 101u);
    EXPECT_THAT(wrapped.report, HasSubstr("0 passed; " + case_count() + " failed"));
    EXPECT_THAT(wrapped.report,
                HasSubstr("\nspawn kivo: launch wrapper " + variable +
                          "='cmd /c': refusing to start cmd.exe as the launch wrapper: "));
  }
  expect_no_home_left();
}
#endif

// mingw's C runtime stats no path past MAX_PATH, so std::filesystem cannot list one there.
bool folder_is_empty(const fs::path& folder) {
#ifdef _WIN32
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot list " << support::path_to_text(folder) << ": error "
                  << GetLastError();
    return false;
  }
  bool empty = true;
  do {
    const std::wstring_view name = found.cFileName;
    empty = empty && (name == L"." || name == L"..");
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return empty;
#else
  return fs::is_empty(folder);
#endif
}

// Past the old 260-character limit: the temporary homes, and kivo's path. The test itself
// makes them through the \\?\ form, which works with or without a manifest.
TEST_F(SuiteTest, LongToolAndTemporaryPathsWork) {
  fs::path deep = temp_root_.path();
  while (deep.native().size() <= 300)
    deep /= "a-folder-name-of-forty-characters-xxxxxx";
  const fs::path temp = deep / "temp";
#ifdef _WIN32
  const auto extended = [](const fs::path& path) { return fs::path(L"\\\\?\\" + path.native()); };
  // wine's CreateProcessW finds no program past MAX_PATH, in the \\?\ form or not, so the
  // long tool path is left to a real Windows.
  const fs::path tool = built_program("kivo");
#else
  const auto extended = [](const fs::path& path) { return path; };
  const fs::path tool = deep / "kivo";
#endif
  fs::create_directories(extended(temp));
  if (tool != built_program("kivo"))
    fs::copy_file(built_program("kivo"), extended(tool));
  const std::string temp_text = support::path_to_text(temp);
  const SuiteRun run = run_suite({}, {{"BUILT_BIN_kivo", support::path_to_text(tool)},
                                      {"TMPDIR", temp_text},
                                      {"TMP", temp_text},
                                      {"TEMP", temp_text}});
  EXPECT_EQ(run.status, 0u) << run.report << run.errors;
  EXPECT_THAT(run.report, HasSubstr("test result: ok. " + case_count() + " passed;"));
  EXPECT_TRUE(folder_is_empty(extended(temp))) << "a temporary home was left behind";
}

TEST_F(SuiteTest, ToolPathThatIsADirectoryFailsEveryCaseAndLeavesNoHome) {
  const test_support::ScratchDir not_a_tool;
  const SuiteRun run =
      run_suite({}, {{"BUILT_BIN_kivo", support::path_to_text(not_a_tool.path())}});
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.report, HasSubstr("\nunexpected error result: BUILT_BIN_kivo=" +
                                    support::path_to_text(not_a_tool.path()) + ": a folder\n"));
  EXPECT_THAT(run.report, HasSubstr("0 passed; " + case_count() + " failed"));
  expect_no_home_left();
}

TEST_F(SuiteTest, PublishedToolPathIsTakenAsItIs) {
  const struct {
    const char* label;
    std::string value;
    std::string shown;
  } cases[] = {
      {"empty", "", "\"\""},
#ifndef _WIN32
      // Not valid UTF-8, yet a path all the same: never mistaken for an unset variable.
      {"not text", support::path_to_text(temp_root_.path()) + "/k\xFFivo",
       support::path_to_text(temp_root_.path()) + "/k\\xffivo"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SuiteRun run =
        run_suite({"--exact", "stdin_body_accepted"}, {{"BUILT_BIN_kivo", c.value}});
    EXPECT_EQ(run.status, 101u);
    EXPECT_THAT(run.report, HasSubstr("\nunexpected error result: BUILT_BIN_kivo=" + c.shown +
                                      ": no such file\n"));
  }
  expect_no_home_left();
}

TEST_F(SuiteTest, ToolThatCannotStartFailsWithSpawnError) {
  const fs::path junk = temp_root_.path().parent_path() /
                        (support::path_to_text(temp_root_.path().filename()) + "-junk.exe");
  std::ofstream(junk, std::ios::binary) << "not a program";
  // Runnable as far as its permissions go, so that only starting it fails.
  fs::permissions(junk, fs::perms::owner_all);
  const SuiteRun run = run_suite({"--exact", "stdin_body_accepted"},
                                 {{"BUILT_BIN_kivo", support::path_to_text(junk)}});
  fs::remove(junk);
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.report, HasSubstr("\nspawn kivo: "));
  expect_no_home_left();
}

TEST_F(SuiteTest, UnusableTemporaryDirectoryFailsWithThePathTried) {
  const fs::path missing = temp_root_.path() / "missing";
  const std::string text = support::path_to_text(missing);
  const SuiteRun run =
      run_suite({"--exact", "stdin_body_accepted"},
                {{"TMPDIR", text},
                 {"TMP", text},
                 {"TEMP", text},
                 {"BUILT_BIN_kivo", support::path_to_text(built_program("kivo"))}});
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.report, HasSubstr("\nunexpected error result: "));
  EXPECT_THAT(run.report, HasSubstr(support::path_to_text(missing / ".tmp")));
  expect_no_home_left();
}

class UnpublishedToolTest : public SuiteTest {
 protected:
  // A copy of the suite in a folder of its own, so that no kivo stands beside it.
  fs::path lonely_suite() {
    const fs::path suite = built_program("new_alarm_intake");
    fs::path copy = folder_.path() / suite.filename();
    fs::copy_file(suite, copy);
    return copy;
  }

  test_support::ScratchDir folder_;
};

// The suite sits in a deps folder and the tool one level up, as some build layouts put them.
TEST_F(UnpublishedToolTest, FindsTheToolAboveADepsFolder) {
  const fs::path suite = built_program("new_alarm_intake");
  const fs::path fake = built_program("fake_kivo");
  const std::vector<std::string> folders = {"deps",
#ifdef _WIN32
                                            "Deps", "DEPS"
#endif
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const test_support::ScratchDir layout;
    fs::create_directory(layout.path() / folder);
    fs::copy_file(suite, layout.path() / folder / suite.filename());
    fs::copy_file(fake, layout.path() / ("kivo" + fake.extension().string()));
    const SuiteRun run = run_suite({"--exact", "stdin_body_accepted"},
                                   {{"FAKE_KIVO_EXIT", "9"}, {"FAKE_KIVO_STDERR", "from above"}},
                                   layout.path() / folder / suite.filename());
    EXPECT_THAT(run.report,
                HasSubstr("status=ExitStatus(ExitStatus(9)) stdout= stderr=from above\n"));
  }
  expect_no_home_left();
}

// Without the variable and with no kivo beside it, the suite says why it found none.
TEST_F(UnpublishedToolTest, SaysWhyNoToolStandsBesideTheSuite) {
  const fs::path beside = folder_.path() / "kivo";
  const struct {
    std::string label;
    Environment environment;
    bool dangling_link;
    std::vector<std::string> said;
  } cases[] = {
      {"the variable is set only for separate suites",
       {},
       false,
       {"environment variable BUILT_BIN_kivo is not set and no kivo",
        "the build sets BUILT_BIN_<program> only for suites built as programs of their own\nset "
        "BUILT_BIN_kivo to the path of the kivo to test, or put kivo"}},
      {"the programs the build does publish",
       {{"BUILT_BIN_alarm_daemon", "x"}, {"BUILT_BIN_fake", "y"}},
       false,
       {"the build publishes: alarm_daemon fake\n"}},
#ifndef _WIN32
      {"a dangling link beside the suite is found and refused",
       {},
       true,
       {"\nunexpected error result: locate kivo " + support::path_to_text(beside) +
        ": a link to nothing\n"}},
#endif
  };
  const fs::path suite = lonely_suite();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.dangling_link)
      fs::create_symlink(folder_.path() / "nowhere", beside);
    const SuiteRun run = run_suite({"--exact", "stdin_body_accepted"}, c.environment, suite);
    EXPECT_EQ(run.status, 101u);
    for (const std::string& text : c.said)
      EXPECT_THAT(run.report, HasSubstr(text));
    fs::remove(beside);
    expect_no_home_left();
  }
}

// A limit that is not valid is said before anything runs, from the option or the variable.
TEST_F(SuiteTest, RefusesLimitsThatAreNotValid) {
  const struct {
    std::vector<std::string> arguments;
    Environment environment;
    std::string error;
  } cases[] = {
      {{"--timeout", "soon"},
       {},
       "error: option '--timeout' needs a positive number of seconds, "
       "got 'soon'\n"},
      {{},
       {{"CASE_RUNNER_TIMEOUT", "0"}},
       "error: environment variable CASE_RUNNER_TIMEOUT "
       "needs a positive number of seconds, got '0'\n"},
      {{"--output-limit", "4MB"},
       {},
       "error: option '--output-limit' needs a positive number of bytes, optionally followed by "
       "K, M or G (KiB, MiB, GiB), got '4MB'\n"},
      {{},
       {{"CASE_RUNNER_OUTPUT_LIMIT", "0"}},
       "error: environment variable CASE_RUNNER_OUTPUT_LIMIT needs a positive number of bytes, "
       "optionally followed by K, M or G (KiB, MiB, GiB), got '0'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Environment environment = c.environment;
    environment.emplace_back("BUILT_BIN_kivo", support::path_to_text(built_program("fake_kivo")));
    const SuiteRun run = run_suite(c.arguments, environment);
    EXPECT_EQ(run.status, 101u);
    std::string errors = run.errors;
    std::erase(errors, '\r');  // standard error is in text mode on Windows
    EXPECT_EQ(errors, c.error);
  }
  expect_no_home_left();
}

using Clock = std::chrono::steady_clock;

// The time limit is only a safety net here: a flood must be stopped at the output limit, long
// before it.
TEST_F(SuiteTest, ToolThatFloodsItsOutputIsStoppedAtTheOutputLimit) {
  const struct {
    std::vector<std::string> arguments;
    Environment environment;
    std::string message;
  } cases[] = {
      {{"--output-limit", "1M"},
       {{"FAKE_KIVO_FLOOD", "stdout"}},
       "\nkivo wrote more than 1 MiB to standard output; stopped it; stdout="},
      {{},
       {{"FAKE_KIVO_FLOOD", "stderr"}, {"CASE_RUNNER_OUTPUT_LIMIT", "64K"}},
       "\nkivo wrote more than 64 KiB to standard error; stopped it; stdout="},
#ifndef _WIN32
      // Only when kivo had started a process does the message say it stopped that too.
      {{"--output-limit", "64K"},
       {{"FAKE_KIVO_FLOOD", "stderr"}, {"FAKE_KIVO_DETACHED_MS", "60000"}},
       "\nkivo wrote more than 64 KiB to standard error; stopped it and the processes it "
       "started; stdout="},
#endif
      {{"--output-limit=3000"},
       {{"FAKE_KIVO_FLOOD", "stdout"}, {"CASE_RUNNER_OUTPUT_LIMIT", "1G"}},
       "\nkivo wrote more than 3000 bytes to standard output; stopped it; stdout="},
      {{"--output-limit=1"},
       {{"FAKE_KIVO_FLOOD", "stderr"}},
       "\nkivo wrote more than 1 byte to standard error; stopped it; stdout="},
  };
  suite_limit_ = std::chrono::seconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--timeout", "5", "--exact", "stdin_body_accepted"});
    const SuiteRun run = run_against_fake_with(arguments, c.environment);
    EXPECT_EQ(run.status, 101u);
    EXPECT_THAT(run.report, HasSubstr(c.message)) << run.report.substr(0, 2000);
    EXPECT_THAT(run.report, Not(HasSubstr("did not finish"))) << run.report.substr(0, 2000);
  }
  expect_no_home_left();
}

TEST_F(SuiteTest, ToolThatNeverEndsIsStoppedAtTheLimit) {
  const auto started = Clock::now();
  const SuiteRun run = run_against_fake_with({"--timeout", "1", "--exact", "stdin_body_accepted"},
                                             {{"FAKE_KIVO_SLEEP_MS", "60000"}});
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.report,
              HasSubstr("\nkivo did not finish within 1 s; stopped it; stdout= stderr=\n"));
  expect_no_home_left();
}

// What kivo wrote before a limit stopped it is the best clue to a hang: every format keeps it,
// labelled by stream.
TEST_F(SuiteTest, CaseStoppedAtALimitKeepsWhatTheToolWroteBefore) {
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    Environment fake;
    std::string reason;  // the message up to its output
    std::string stdout_start;
    std::string stderr_text;
  } cases[] = {
      {"time limit",
       {"--timeout", "0.5"},
       {{"FAKE_KIVO_STDOUT", "going to sleep\\n"},
        {"FAKE_KIVO_STDERR", "last words\\n"},
        {"FAKE_KIVO_SLEEP_MS", "60000"}},
       "kivo did not finish within 0.5 s; stopped it",
       "going to sleep\n",
       "last words\n"},
      {"output limit",
       {"--output-limit", "64K"},
       {{"FAKE_KIVO_STDOUT", "going to flood\\n"},
        {"FAKE_KIVO_STDERR", "last words\\n"},
        {"FAKE_KIVO_FLOOD", "stdout"}},
       "kivo wrote more than 64 KiB to standard output; stopped it",
       "going to flood\nfff",
       "last words\n"},
  };
  suite_limit_ = std::chrono::seconds(20);
  for (const auto& c : cases) {
    for (const std::string format : {"pretty", "json", "junit"}) {
      SCOPED_TRACE(std::string(c.label) + ", " + format);
      std::vector<std::string> arguments = c.arguments;
      arguments.insert(arguments.end(), {"--format", format, "--exact", "stdin_body_accepted"});
      const SuiteRun run = run_against_fake_with(arguments, c.fake);
      EXPECT_EQ(run.status, 101u) << run.errors;
      // Each format writes a line feed its own way; the words around it are the same.
      const std::string line_feed = format == "json" ? "\\n" : "\n";
      const auto in_format = [&](std::string text) {
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;
             at += line_feed.size())
          text.replace(at, 1, line_feed);
        return text;
      };
      EXPECT_THAT(run.report, HasSubstr(in_format(c.reason + "; stdout=" + c.stdout_start)))
          << run.report.substr(0, 2000);
      EXPECT_THAT(run.report, HasSubstr(in_format(" stderr=" + c.stderr_text)))
          << run.report.substr(0, 2000);
    }
  }
  expect_no_home_left();
}

TEST_F(SuiteTest, LimitFromTheEnvironmentAppliesWithDecimals) {
  const SuiteRun run =
      run_against_fake_with({"--exact", "stdin_body_accepted"},
                            {{"FAKE_KIVO_SLEEP_MS", "60000"}, {"CASE_RUNNER_TIMEOUT", "0.5"}});
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.report, HasSubstr("\nkivo did not finish within 0.5 s;"));
  expect_no_home_left();
}

// A crashing tool fails its case with the crash in its status, and the run ends: under wine no
// crash debugger holds the tool's output open.
TEST_F(SuiteTest, CrashingToolFailsItsCaseWithTheCrashStatus) {
  const auto started = Clock::now();
  const SuiteRun run =
      run_against_fake_with({"--timeout", "60", "--exact", "stdin_body_accepted"},
                            {{"FAKE_KIVO_CRASH", "1"}, {"FAKE_KIVO_STDERR", "before the crash"}});
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 101u);
#ifdef _WIN32
  const std::string crashed = "3221225477";  // 0xC0000005, an access violation
#else
  const std::string crashed = "139";  // 128 + SIGSEGV
#endif
  EXPECT_THAT(run.report, HasSubstr("\nexpected success; status=ExitStatus(ExitStatus(" + crashed +
                                    ")) stdout= stderr=before the crash\n"));
  expect_no_home_left();
}

#ifdef _WIN32
// A crashing tool must not raise a dialog that blocks an unattended run: the suite's error
// mode, inherited by the tool, says so.
TEST_F(SuiteTest, ToolInheritsAnErrorModeWithoutCrashDialogs) {
  if (test_support::running_under_wine())
    GTEST_SKIP() << "wine does not pass the error mode on to a child";
  const SuiteRun run =
      run_against_fake_with({"--exact", "stdin_body_accepted"}, {{"FAKE_KIVO_ERROR_MODE", "1"}});
  EXPECT_THAT(run.report, HasSubstr("stderr=error-mode-flags=3\n"));
}

// The process id of this process's child running the suite.
std::optional<DWORD> suite_child() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return std::nullopt;
  std::optional<DWORD> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        _wcsicmp(entry.szExeFile, L"new_alarm_intake.exe") == 0)
      found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

// A console event delivered as the system delivers one, by a thread of the target's own at
// CtrlRoutine: no console is needed, and under CTest wine has none to send from.
bool send_console_event(DWORD process_id, DWORD event) {
  HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
  if (kernel == nullptr || GetProcAddress(kernel, "CtrlRoutine") == nullptr)
    kernel = GetModuleHandleW(L"kernel32.dll");
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "CtrlRoutine")));
  const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, process_id);
  if (routine == nullptr || process == nullptr)
    return false;
  const HANDLE thread = CreateRemoteThread(
      process, nullptr, 0, routine, reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr);
  CloseHandle(process);
  if (thread == nullptr)
    return false;
  CloseHandle(thread);
  return true;
}

// Ctrl-C while every case's tool runs: the line reaches standard error on a pipe, as in CI,
// though the process ends without the C runtime's clean-up.
TEST_F(SuiteTest, InterruptLineReachesStandardErrorOnAPipe) {
  const test_support::ScratchDir started;
  suite_limit_ = std::chrono::milliseconds(60000);
  auto pending = std::async(std::launch::async, [&] {
    return run_against_fake_with({"--test-threads", case_count()},
                                 {{"FAKE_KIVO_SLEEP_MS", "60000"},
                                  {"FAKE_KIVO_STARTED", support::path_to_text(started.path())}});
  });
  const auto announced = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(started.path()))
      ++count;
    return count;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (announced() < listed_cases().size() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::optional<DWORD> suite = suite_child();
  // Whatever fails below, the suite is not left running for the future to wait on.
  struct SuiteStop {
    std::optional<DWORD> suite;
    ~SuiteStop() {
      if (!suite)
        return;
      if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, *suite)) {
        TerminateProcess(process, 1);
        CloseHandle(process);
      }
    }
  } stop{suite};
  ASSERT_TRUE(suite) << "the suite is not running";
  ASSERT_EQ(announced(), listed_cases().size()) << "the tools did not start";
  ASSERT_TRUE(send_console_event(*suite, CTRL_C_EVENT)) << "error " << GetLastError();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stop.suite.reset();
  const SuiteRun run = pending.get();
  EXPECT_EQ(run.status, 0xC000013Au);  // STATUS_CONTROL_C_EXIT
  EXPECT_EQ(run.errors, "interrupted by Ctrl-C; stopped " + case_count() + " tools and removed " +
                            case_count() + " homes\n");
  EXPECT_THAT(run.report, Not(HasSubstr("test result:")));
  expect_no_home_left();
}
#endif

#ifndef _WIN32

// A process's /proc/<pid>/stat line; empty once the process is gone.
std::string proc_stat(const fs::path& process) {
  std::ifstream in(process / "stat");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the fake tool and the processes it left announced, and which of them still run.
class ProcessTreeTest : public SuiteTest {
 protected:
  Environment with_announcements(Environment environment) {
    environment.emplace_back("FAKE_KIVO_STARTED", support::path_to_text(started_.path()));
    return environment;
  }

  std::size_t announced() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(started_.path()))
      ++count;
    return count;
  }

  // The announced processes alive now, by pid. Zombies count as gone: their parent, not the
  // suite, is the one to reap them.
  std::vector<std::string> alive() {
    std::vector<std::string> running;
    for (const auto& entry : fs::directory_iterator(started_.path())) {
      const std::string pid = entry.path().filename().string();
      const std::string stat = proc_stat(fs::path("/proc") / pid);
      const std::size_t close = stat.rfind(") ");
      if (close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X')
        running.push_back(pid);
    }
    return running;
  }

  // The announced processes still alive once those already killed have had time to die: a
  // process sent SIGKILL as the suite ends still needs the CPU to exit, which a loaded machine
  // may not give it at once. Each is shown with its /proc stat line (state, parent, group).
  std::vector<std::string> still_running() {
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    std::vector<std::string> running = alive();
    while (!running.empty() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      running = alive();
    }
    for (std::string& pid : running)
      pid = proc_stat(fs::path("/proc") / pid);
    return running;
  }

  // Whatever the code under test failed to stop goes now, so that it cannot disturb later tests.
  void TearDown() override {
    for (const std::string& pid : alive())
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }

  test_support::ScratchDir started_;
};

// A tool that never ends is stopped at the limit with the process it started, also when it has
// moved into another process group and ignores SIGTERM.
TEST_F(ProcessTreeTest, NeverEndingToolAndWhatItStartedAreStoppedAtTheLimit) {
  const struct {
    const char* what;
    const char* timeout;
    const char* leaves;  // how the tool leaves its second process
  } cases[] = {
      {"a grandchild in its group", "2", "FAKE_KIVO_GRANDCHILD_MS"},
      {"a tool that left its process group", "1", "FAKE_KIVO_LEAVE_GROUP_MS"},
  };
  suite_limit_ = std::chrono::seconds(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(started_.path()))
      fs::remove(entry.path());
    const auto started = Clock::now();
    const SuiteRun run = run_against_fake_with(
        {"--timeout", c.timeout, "--exact", "stdin_body_accepted"},
        with_announcements({{"FAKE_KIVO_SLEEP_MS", "60000"}, {c.leaves, "60000"}}));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 101u);
    EXPECT_THAT(run.report,
                HasSubstr(std::string("\nkivo did not finish within ") + c.timeout +
                          " s; stopped it and the processes it started; stdout= stderr=\n"));
    EXPECT_EQ(announced(), 2u);
    EXPECT_EQ(still_running(), std::vector<std::string>{});
    expect_no_home_left();
  }
}

TEST_F(ProcessTreeTest, GrandchildHoldingTheOutputIsWaitedForWithANotice) {
  const SuiteRun run =
      run_against_fake_with({"--exact", "stdin_body_accepted"},
                            with_announcements({{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"},
                                                {"FAKE_KIVO_GRANDCHILD_MS", "1800"}}));
  EXPECT_EQ(run.status, 0u) << run.report;
  EXPECT_TRUE(std::regex_search(
      run.report, std::regex("\ntest stdin_body_accepted: kivo exited 1\\.[0-9] s ago but a "
                             "process it started still holds its output open\n")))
      << run.report;
  expect_no_home_left();
}

// Beside JSON events a notice goes to standard error, so that every line still parses; a JUnit
// document keeps it in the case's <system-err>.
TEST_F(ProcessTreeTest, NoticeStaysOutOfTheWayOfAMachineReadableReport) {
  for (const std::string format : {"json", "junit"}) {
    SCOPED_TRACE(format);
    const SuiteRun run =
        run_against_fake_with({"--format", format, "--exact", "stdin_body_accepted"},
                              with_announcements({{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"},
                                                  {"FAKE_KIVO_GRANDCHILD_MS", "1500"}}));
    EXPECT_EQ(run.status, 0u) << run.report;
    const std::regex notice(
        "test stdin_body_accepted: kivo exited 1\\.[0-9] s ago but a process it started still "
        "holds its output open\n");
    if (format == "junit") {
      EXPECT_EQ(run.errors, "");
#ifndef _WIN32  // the strict parsers are Linux's
      EXPECT_TRUE(test_support::parse_xml(run.report)) << run.report;
#endif
      std::smatch held;
      EXPECT_TRUE(
          std::regex_search(run.report, held, std::regex("<system-err>([^<]*)</system-err>")) &&
          std::regex_match(held[1].str(), notice))
          << run.report;
      continue;
    }
    EXPECT_TRUE(std::regex_match(run.errors, notice)) << run.errors;
    std::istringstream lines(run.report);
    std::size_t events = 0;
    for (std::string line; std::getline(lines, line); ++events) {
#ifndef _WIN32
      EXPECT_TRUE(test_support::is_json(line)) << line;
#endif
    }
    EXPECT_EQ(events, 4u) << run.report;
  }
  expect_no_home_left();
}

TEST_F(ProcessTreeTest, GrandchildHoldingTheOutputIsStoppedAtTheLimit) {
  const auto started = Clock::now();
  const SuiteRun run =
      run_against_fake_with({"--timeout", "1.5", "--exact", "stdin_body_accepted"},
                            with_announcements({{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"},
                                                {"FAKE_KIVO_GRANDCHILD_MS", "60000"}}));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run.status, 101u);
  EXPECT_THAT(run.report, HasSubstr("test stdin_body_accepted: kivo exited 1.0 s ago"));
  // kivo itself did finish: the message says what held the case up.
  EXPECT_THAT(run.report,
              HasSubstr("\nkivo exited, but a process it started still held its output after "
                        "1.5 s; stopped it; stdout= stderr=NEW-ALARM-SCHEDULED\n"));
  EXPECT_THAT(run.report, Not(HasSubstr("did not finish")));
  EXPECT_EQ(still_running(), std::vector<std::string>{});
  expect_no_home_left();
}

// A process that writes into the home after the tool has gone would bring it back after its
// removal; it is stopped first, and the case says so.
TEST_F(ProcessTreeTest, DetachedProcessWritingIntoTheHomeIsStoppedBeforeTheHomeGoes) {
  const SuiteRun run =
      run_against_fake_with({"--show-output", "--exact", "stdin_body_accepted"},
                            with_announcements({{"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"},
                                                {"FAKE_KIVO_DETACHED_MS", "60000"}}));
  EXPECT_EQ(run.status, 0u) << run.report;
  EXPECT_THAT(run.report,
              HasSubstr("\ntest stdin_body_accepted: kivo left processes running; stopped them\n"));
  EXPECT_EQ(still_running(), std::vector<std::string>{});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_no_home_left();
}

// The pid of this process's child running the suite.
std::optional<pid_t> suite_child() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string stat = proc_stat(entry.path());
    const std::size_t close = stat.rfind(") ");
    if (close == std::string::npos || stat.find("(new_alarm_intak") == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0;
    if (fields >> state >> parent && parent == ::getpid())
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return std::nullopt;
}

// Ends the suite on the way out of a test, unless the test let go of it.
struct SuiteStop {
  pid_t suite = -1;
  ~SuiteStop() {
    if (suite > 0)
      ::kill(suite, SIGTERM);
  }
};

// After the interrupt nothing more is reported and no case starts: the line is the last word.
// With --keep-home too every home goes: a case whose tool the interrupt stops fails at once,
// while the interrupt is still at work, and keeps nothing (a grandchild holding the output
// would hold such a case back, so those runs have none).
TEST_F(ProcessTreeTest, InterruptStopsEveryToolRemovesEveryHomeAndEndsBySignal) {
  const struct {
    int signal;
    const char* name;
    std::size_t threads;
    bool keep_home;
    const char* stopped;
  } cases[] = {{SIGINT, "SIGINT", 3, false, "stopped 3 tools and removed 3 homes"},
               {SIGTERM, "SIGTERM", 3, false, "stopped 3 tools and removed 3 homes"},
               {SIGHUP, "SIGHUP", 1, false, "stopped 1 tool and removed 1 home"},
               {SIGINT, "SIGINT", 3, true, "stopped 3 tools and removed 3 homes"},
               {SIGTERM, "SIGTERM", 3, true, "stopped 3 tools and removed 3 homes"},
               {SIGHUP, "SIGHUP", 3, true, "stopped 3 tools and removed 3 homes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.keep_home ? " with --keep-home" : ""));
    for (const auto& entry : fs::directory_iterator(started_.path()))
      fs::remove(entry.path());
    std::vector<std::string> arguments{"--test-threads", std::to_string(c.threads)};
    Environment environment{{"FAKE_KIVO_SLEEP_MS", "60000"}};
    if (c.keep_home)
      arguments.emplace_back("--keep-home");
    else
      environment.emplace_back("FAKE_KIVO_GRANDCHILD_MS", "60000");
    auto pending = std::async(std::launch::async, [&] {
      return run_against_fake_with(arguments, with_announcements(environment));
    });
    // Each tool and the grandchild it leaves announce themselves.
    const std::size_t expected_processes = (c.keep_home ? 1 : 2) * c.threads;
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (announced() < expected_processes && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::optional<pid_t> suite = suite_child();
    // Whatever fails below, the suite is not left running for the future to wait on.
    SuiteStop stop{suite.value_or(-1)};
    ASSERT_TRUE(suite) << "the suite is not running";
    ASSERT_EQ(announced(), expected_processes) << "the tools and their grandchildren did not start";
    const auto signalled = Clock::now();
    ::kill(*suite, c.signal);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
    stop.suite = -1;
    const SuiteRun run = pending.get();
    EXPECT_EQ(run.status, 128u + static_cast<unsigned>(c.signal));
    EXPECT_EQ(run.errors, std::string("interrupted by ") + c.name + "; " + c.stopped + "\n");
    EXPECT_THAT(run.report, Not(HasSubstr("FAILED")));
    EXPECT_THAT(run.report, Not(HasSubstr("test result:")));
    EXPECT_EQ(announced(), expected_processes) << "a case started after the interrupt";
    EXPECT_EQ(still_running(), std::vector<std::string>{});
    expect_no_home_left();
  }
}

// The suite started directly, so that its pid is known at once and a signal can come at any
// moment of a run: while homes are created, seeded, in use or being removed.
struct SpawnedSuite {
  pid_t pid = -1;
  fs::path errors;
};

std::optional<SpawnedSuite> spawn_suite(const std::vector<std::string>& arguments,
                                        const Environment& environment, const fs::path& errors_file,
                                        int output = -1) {
  std::vector<std::string> argv_text{support::path_to_text(built_program("new_alarm_intake"))};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp_text;
  for (const std::string& entry : support::environment_entries()) {
    if (!entry.starts_with("BUILT_BIN_") && !entry.starts_with("CASE_RUNNER_"))
      envp_text.push_back(entry);
  }
  for (const auto& [name, value] : environment)
    envp_text.push_back(name + "=" + value);
  std::vector<char*> argv = test_support::exec_pointers(argv_text);
  std::vector<char*> envp = test_support::exec_pointers(envp_text);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    return std::nullopt;
  return SpawnedSuite{pid, errors_file};
}

// Waits up to the deadline; the suite is killed rather than left running past it.
std::optional<int> wait_for_suite(pid_t pid, std::chrono::seconds patience) {
  const auto give_up = Clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return status;
    if (done < 0 || Clock::now() >= give_up) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A reader that stops reading (`new_alarm_intake --list | head -n 1`) ends the suite quietly:
// no error line, status 101, and no home left, whether the pipe was closed before the first
// line or while cases were running.
TEST_F(SuiteTest, ClosedStandardOutputEndsTheRunQuietly) {
  const std::string temp = support::path_to_text(temp_root_.path());
  const Environment environment{
      {"TMPDIR", temp},
      {"BUILT_BIN_kivo", support::path_to_text(built_program("fake_kivo"))},
      {"FAKE_KIVO_SLEEP_MS", "300"}};
  const test_support::ScratchDir errors_dir;
  const fs::path errors = errors_dir.path() / "errors";
  const auto expect_quiet_end = [&](pid_t pid) {
    const std::optional<int> status = wait_for_suite(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the suite did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_EQ(read_file(errors), "");
    expect_no_home_left();
  };
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--list"},
                                                    {"--list", "--format", "json"},
                                                    {},
                                                    {"--format", "json"}}) {
    SCOPED_TRACE(arguments.empty() ? "run" : arguments.back());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const std::optional<SpawnedSuite> suite = spawn_suite(arguments, environment, errors, ends[1]);
    ::close(ends[1]);
    ASSERT_TRUE(suite);
    expect_quiet_end(suite->pid);
  }
  // The reader goes once the run has begun, while every case still runs.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::optional<SpawnedSuite> suite = spawn_suite(
      {"--test-threads", case_count(), "--format", "terse"}, environment, errors, ends[1]);
  ::close(ends[1]);
  ASSERT_TRUE(suite);
  const std::string running = "running " + case_count() + " tests\n";
  std::string read;
  char buffer[256];
  for (ssize_t got; read.find(running) == std::string::npos &&
                    (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    read.append(buffer, static_cast<std::size_t>(got));
  ::close(ends[0]);
  EXPECT_THAT(read, HasSubstr(running));
  expect_quiet_end(suite->pid);
}

// Homes are made, seeded and removed by the case threads while the interrupt thread removes
// them: a signal at any of those moments must leave none behind, and the line must count only
// what was really there and removed.
TEST_F(ProcessTreeTest, InterruptAtAnyMomentLeavesNoHomeAndCountsTruly) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const std::regex line(
      "interrupted by SIG(INT|TERM|HUP); stopped ([0-3]) tools? and removed ([0-3]) homes?\n");
  const test_support::ScratchDir errors_dir;
  int interrupted = 0;
  for (int round = 0; round < 48; ++round) {
    const int signal = signals[round % 3];
    const bool to_group = (round / 3) % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round));
    Environment environment{{"TMPDIR", support::path_to_text(temp_root_.path())},
                            {"BUILT_BIN_kivo", support::path_to_text(built_program("fake_kivo"))},
                            {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"},
                            {"FAKE_KIVO_SLEEP_MS", std::to_string(round % 4 * 5)}};
    const std::optional<SpawnedSuite> suite =
        spawn_suite({"--test-threads", "3"}, environment, errors_dir.path() / "errors");
    ASSERT_TRUE(suite) << "cannot start the suite";
    // Spread over the whole run (some tens of milliseconds): before, during and after the
    // homes exist, and as the process exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    ::kill(to_group ? -suite->pid : suite->pid, signal);
    const std::optional<int> status = wait_for_suite(suite->pid, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the suite did not end";
    const std::string errors = read_file(suite->errors);
    if (WIFEXITED(*status)) {
      // Over before the signal came: the report's status, and nothing said on the way out.
      EXPECT_EQ(WEXITSTATUS(*status), 101) << errors;
      EXPECT_EQ(errors, "");
    } else if (WIFSIGNALED(*status)) {
      ++interrupted;
      EXPECT_EQ(WTERMSIG(*status), signal);
      std::smatch match;
      if (!errors.empty()) {
        // Killed before the handler was in place leaves no line; otherwise exactly one.
        EXPECT_TRUE(std::regex_match(errors, match, line)) << errors;
      }
    }
    ASSERT_EQ(left_in_temp_root(), std::vector<std::string>{}) << "after " << errors;
  }
  EXPECT_GT(interrupted, 0);
}

// A daemon the tool leaves, in a group or a session of its own, is adopted by the suite and
// stopped with its run: when the case passes, at the time limit and at an interrupt. One that
// cleared its environment carries no mark to tell its run by, and goes when the suite ends.
TEST_F(ProcessTreeTest, DaemonInAGroupOrSessionOfItsOwnIsStoppedWithItsRun) {
  enum class End { passes, time_limit, interrupt };
  const struct {
    const char* shape;
    bool marked;
  } shapes[] = {{"new-group", true},       {"setsid", true},       {"double-fork", true},
                {"outlived-parent", true}, {"heavy-parent", true}, {"cleared-environment", false}};
  const struct {
    const char* label;
    End end;
  } ends[] = {{"the case passes", End::passes},
              {"--timeout 1", End::time_limit},
              {"SIGINT", End::interrupt}};
  suite_limit_ = std::chrono::seconds(20);
  for (const auto& shape : shapes) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(shape.shape) + ", " + end.label);
      for (const auto& entry : fs::directory_iterator(started_.path()))
        fs::remove(entry.path());
      Environment environment = with_announcements(
          {{"FAKE_KIVO_DAEMON", shape.shape}, {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}});
      std::vector<std::string> arguments = {"--show-output", "--exact", "stdin_body_accepted"};
      if (end.end != End::passes)
        environment.emplace_back("FAKE_KIVO_SLEEP_MS", "60000");
      if (end.end == End::time_limit)
        arguments.insert(arguments.end(), {"--timeout", "1"});
      auto pending = std::async(std::launch::async,
                                [&] { return run_against_fake_with(arguments, environment); });
      if (end.end == End::interrupt) {
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (announced() < 2 && Clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::optional<pid_t> suite = suite_child();
        SuiteStop stop{suite.value_or(-1)};
        ASSERT_TRUE(suite) << "the suite is not running";
        ASSERT_EQ(announced(), 2u) << "the tool and its daemon did not start";
        ::kill(*suite, SIGINT);
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        stop.suite = -1;
      }
      const SuiteRun run = pending.get();
      const std::string notice =
          "\ntest stdin_body_accepted: kivo left processes running; stopped them\n";
      switch (end.end) {
        case End::passes:
          EXPECT_EQ(run.status, 0u) << run.report;
          EXPECT_EQ(run.report.find(notice) != std::string::npos, shape.marked) << run.report;
          break;
        case End::time_limit:
          EXPECT_EQ(run.status, 101u);
          EXPECT_THAT(run.report, HasSubstr(std::string("\nkivo did not finish within 1 s; ") +
                                            (shape.marked ? "stopped it and the processes it "
                                                            "started; stdout= "
                                                          : "stopped it; stdout= ") +
                                            "stderr=NEW-ALARM-SCHEDULED\n"));
          break;
        case End::interrupt:
          EXPECT_EQ(run.status, 128u + SIGINT);
          EXPECT_EQ(run.errors, "interrupted by SIGINT; stopped 1 tool and removed 1 home\n");
          break;
      }
      EXPECT_EQ(announced(), 2u);
      EXPECT_EQ(still_running(), std::vector<std::string>{});
      expect_no_home_left();
      TearDown();
    }
  }
}

// A child the suite already had when a shell exec'd it (`job & exec suite`) is none of a run's:
// what the suite stops as it ends never reaches it.
TEST_F(ProcessTreeTest, ChildTheSuiteHadBeforeItStartedIsLeftAlone) {
  const fs::path job = started_.path() / "job";
  const std::string script =
      "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $! >\"$JOB_PID_FILE\"; exec \"$0\" \"$@\"";
  const SuiteRun run =
      run_suite({"-c", script, support::path_to_text(built_program("new_alarm_intake")), "--exact",
                 "stdin_body_accepted"},
                {{"JOB_PID_FILE", support::path_to_text(job)},
                 {"BUILT_BIN_kivo", support::path_to_text(built_program("fake_kivo"))},
                 {"FAKE_KIVO_STDERR", "NEW-ALARM-SCHEDULED"}},
                "/bin/sh");
  EXPECT_EQ(run.status, 0u) << run.report << run.errors;
  const std::string pid = read_file(job);
  ASSERT_FALSE(pid.empty()) << "the shell did not start its job";
  const std::string stat = proc_stat(fs::path("/proc") / pid.substr(0, pid.find('\n')));
  const std::size_t close = stat.rfind(") ");
  EXPECT_TRUE(close != std::string::npos && stat[close + 2] != 'Z') << "the job was stopped";
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  expect_no_home_left();
}

TEST_F(ProcessTreeTest, InterruptStopsAToolThatLeftItsProcessGroup) {
  suite_limit_ = std::chrono::seconds(20);
  auto pending = std::async(std::launch::async, [&] {
    return run_against_fake_with({"--exact", "stdin_body_accepted"},
                                 with_announcements({{"FAKE_KIVO_SLEEP_MS", "60000"},
                                                     {"FAKE_KIVO_LEAVE_GROUP_MS", "60000"}}));
  });
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (announced() < 2 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The tool joins the new group right after starting the process that leads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::optional<pid_t> suite = suite_child();
  SuiteStop stop{suite.value_or(-1)};
  ASSERT_TRUE(suite) << "the suite is not running";
  ASSERT_EQ(announced(), 2u) << "the tool and the process it left did not start";
  ::kill(*suite, SIGINT);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  stop.suite = -1;
  const SuiteRun run = pending.get();
  EXPECT_EQ(run.status, 128u + SIGINT);
  EXPECT_EQ(run.errors, "interrupted by SIGINT; stopped 1 tool and removed 1 home\n");
  EXPECT_EQ(still_running(), std::vector<std::string>{});
  expect_no_home_left();
}

// What a case's folder of artifacts must hold to be of use: the script and everything it uses,
// all from one run (which writes run's name to both streams). Empty when whole, else what is off.
std::string unwhole(const fs::path& folder) {
  for (const char* name : {"stdout", "stderr", "command", "reproduce.sh"})
    if (!fs::is_regular_file(folder / name))
      return std::string(name) + " is missing";
  if (!fs::is_directory(folder / "home" / "spt"))
    return "home/ is not whole";
  if (read_file(folder / "stdout") != read_file(folder / "stderr"))  // megabytes: not printed
    return "stdout and stderr come from different runs";
  return {};
}

// What the artifacts folder holds besides the cases' folders: a temporary left behind.
std::vector<std::string> strays(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != "stdin_body_accepted")
      found.push_back(entry.path().filename().string());
  return found;
}

class ArtifactsReplacementTest : public ArtifactsTest {
 protected:
  const fs::path case_folder_ = folder_ / "stdin_body_accepted";

  Environment run_named(const std::string& name, std::size_t bulk = 0) const {
    return {{"FAKE_KIVO_EXIT", "3"},
            {"FAKE_KIVO_STDOUT", name + "\\n"},
            {"FAKE_KIVO_STDERR", name + "\\n"},
            {"FAKE_KIVO_BULK", std::to_string(bulk)}};
  }
  SuiteRun run_once(const std::string& name, std::size_t bulk = 0) {
    return run_against_fake_with(
        {"--artifacts", support::path_to_text(folder_), "--exact", "stdin_body_accepted"},
        run_named(name, bulk));
  }
};

// A disk that fills while the new folder is written leaves the earlier one as it was, and the
// notice says so. The folder goes on a small tmpfs, which needs root.
TEST_F(ArtifactsReplacementTest, FullDiskLeavesTheEarlierFolderWhole) {
  fs::create_directories(folder_);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::generic_category().message(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } const unmount{folder_};
  ASSERT_EQ(run_once("first").status, 101u);
  ASSERT_EQ(unwhole(case_folder_), "");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const SuiteRun run = run_once("too big", 3 << 20);
    EXPECT_EQ(run.status, 101u);
    // Found, not matched: a failure would print megabytes.
    EXPECT_NE(run.report.find("cannot keep the artifacts: "), std::string::npos);
    EXPECT_NE(run.report.find("any earlier folder there is left as it was"), std::string::npos);
    EXPECT_EQ(unwhole(case_folder_), "");
    EXPECT_TRUE(read_file(case_folder_ / "stdout") == "first\n")
        << "the earlier folder was replaced";
    EXPECT_EQ(strays(folder_), std::vector<std::string>{});
  }
  expect_no_home_left();
}

// An interrupt while the new folder is written removes it and leaves the earlier one whole;
// the interrupt line says so.
TEST_F(ArtifactsReplacementTest, InterruptWhileWritingLeavesTheEarlierFolderWhole) {
  ASSERT_EQ(run_once("first").status, 101u);
  ASSERT_EQ(unwhole(case_folder_), "");
  const test_support::ScratchDir errors_dir;
  int caught_writing = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Environment environment = run_named("round " + std::to_string(round), 16 << 20);
    environment.insert(environment.end(), {{"TMPDIR", support::path_to_text(temp_root_.path())},
                                           {"BUILT_BIN_kivo", fake_}});
    const std::optional<SpawnedSuite> suite = spawn_suite(
        {"--artifacts", support::path_to_text(folder_), "--exact", "stdin_body_accepted"},
        environment, errors_dir.path() / "errors");
    ASSERT_TRUE(suite) << "cannot start the suite";
    // Signalled once the new folder is being written: a temporary name shows beside the
    // earlier folder, or that folder is no longer whole.
    const auto writing = [&] {
      return !strays(folder_).empty() || !fs::exists(case_folder_ / "reproduce.sh");
    };
    const auto ended = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(suite->pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
                 0 ||
             info.si_pid != 0;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!writing() && !ended() && Clock::now() < give_up)
      std::this_thread::yield();
    ::kill(suite->pid, SIGINT);
    const std::optional<int> status = wait_for_suite(suite->pid, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the suite did not end";
    const std::string errors = read_file(suite->errors);
    if (WIFSIGNALED(*status) && errors.find(" and 1 unfinished artifacts folder, so the earlier "
                                            "artifacts stay whole\n") != std::string::npos)
      ++caught_writing;
    EXPECT_EQ(unwhole(case_folder_), "") << errors;
    EXPECT_EQ(strays(folder_), std::vector<std::string>{}) << errors;
    ASSERT_EQ(left_in_temp_root(), std::vector<std::string>{}) << errors;
  }
  EXPECT_GT(caught_writing, 0) << "no interrupt came while the folder was written";
}

// Suites sharing one folder each put theirs in place whole: the last one complete wins, and no
// folder mixes runs.
TEST_F(ArtifactsReplacementTest, SuitesSharingAFolderEachLeaveWholeFolders) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::future<SuiteRun>> runs;
    for (int suite = 0; suite < 20; ++suite)
      runs.push_back(std::async(std::launch::async, [this, suite] {
        return run_once("suite " + std::to_string(suite), 1 << 20);
      }));
    for (std::future<SuiteRun>& run : runs) {
      const SuiteRun done = run.get();
      EXPECT_EQ(done.status, 101u);
      EXPECT_EQ(done.report.find("cannot keep the artifacts"), std::string::npos);
    }
    EXPECT_EQ(unwhole(case_folder_), "");
    EXPECT_EQ(strays(folder_), std::vector<std::string>{});
  }
  expect_no_home_left();
}

#endif  // _WIN32

}  // namespace
