// The reproduce scripts run for real: the sh one in every POSIX shell Debian packages, the
// PowerShell one in pwsh, each against the stub tool, which reports what it received.
#include "suite/reproduce_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/stub_tool_encoding.h"
#include "test_support/tricky_values.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include "test_support/posix_shells.h"
#include "test_support/pwsh.h"
#endif

namespace new_alarm_intake {
namespace {

namespace fs = std::filesystem;
using test_support::stub::escaped;
using ::testing::StartsWith;
using namespace std::string_literals;

// What a case ran, in a home that no longer exists, where the desk running the script has only
// the artifacts: kivo's folder is the home, named in its arguments and variables.
constexpr std::string_view kGoneHome = "/gone/home 1";
constexpr std::string_view kHostile =
    "it's \"q\" $HOME `x` \\ caf\xC3\xA9 \xE2\x80\x98t\xE2\x80\x99";

// The copy's path, as the stub printed it first.
std::string first_line(std::string_view output) {
  return std::string(output.substr(0, output.find('\n')));
}

class ReproduceScript {
 public:
  // The artifacts folder, below a folder whose name a shell or PowerShell would take apart.
  ReproduceScript() {
    fs::create_directories(artifacts_ / std::string(kRerunHome) / ".claude");
    std::ofstream(artifacts_ / std::string(kRerunHome) / ".claude" / "settings.json")
        << "{\"seeded\": true}";
    std::ofstream(artifacts_ / std::string(kRerunHome) / "msg.txt") << "the message";
    fs::create_directory(outside_);
    std::ofstream(outside_ / "keep") << "theirs";
  }

  // The case: prints its folder, the files it was seeded with, its variables and input, leaves
  // a link to a folder outside its home, and fails with 3.
  support::ToolCommand command() const {
    const std::string home(kGoneHome);
    support::ToolCommand command;
    command.program = test_support::stub_tool();
    command.args({"cwd", "cat"});
    command.arg(home + "/msg.txt");
    command.args({"cat", ".claude/settings.json", "env", "HOME", "env", "SPT_HOME", "echo"});
    command.args({"link-folder", support::path_to_text(outside_), "link", "out"});
    command.arg(std::string(kHostile));
    command.args({"exit", "3"});
    command.env("HOME", home).env("SPT_HOME", home + "/spt");
    command.set_body("body 'x'\n\xFF\0end"s);
    return command;
  }

  // What the case's kivo printed, its home copied to copy.
  std::string expected_output(const std::string& copy) const {
    return escaped(copy) + "\nthe message{\"seeded\": true}" + escaped("HOME=" + copy) + "\n" +
           escaped("SPT_HOME=" + copy + "/spt") + "\nbody 'x'\n\xFF\0end"s + std::string(kHostile) +
           "kivo exit status: 3\n";
  }

  // A rerun from start() with TMPDIR=tmp: kivo answered as in the case, in a copy below tmp that
  // is gone afterwards, and nothing outside was touched.
  void expect_rerun_in_start_tmp(const support::Result<support::ToolOutput>& output) const {
    ASSERT_TRUE(output) << support::describe(output.error());
    const std::string stdout_text = output.value().stdout_bytes.str();
    const std::string copy = first_line(stdout_text);
    EXPECT_THAT(copy, StartsWith(escaped(support::path_to_text(start() / "tmp")) + "/"));
    EXPECT_EQ(support::printable(stdout_text), support::printable(expected_output(copy)));
    EXPECT_EQ(output.value().stderr_bytes.str(), "");
    EXPECT_EQ(output.value().status, 3u);
    EXPECT_TRUE(fs::is_empty(start() / "tmp")) << "the copy was left";
    EXPECT_EQ(test_support::read_file(outside() / "keep"), "theirs");
  }

  // Writes the script as the suite does, for a kivo that is not where the run had it.
  fs::path write(support::Shell shell, const fs::path& tool) const {
    fs::path script =
        artifacts_ / (shell == support::Shell::posix_sh ? "reproduce.sh" : "reproduce.ps1");
    std::ofstream(script, std::ios::binary) << reproduce_script(command(), kGoneHome, tool, shell);
    return script;
  }

  const fs::path& start() const { return start_.path(); }
  const fs::path& artifacts() const { return artifacts_; }
  const fs::path& outside() const { return outside_; }

 private:
  test_support::ScratchDir scratch_;
  test_support::ScratchDir start_;  // where the developer starts it
  const fs::path artifacts_ = scratch_.path() / "it's $A [x] caf\xC3\xA9" / "stdin_body_accepted";
  const fs::path outside_ = scratch_.path() / "outside";
};

// Plain ASCII, or Windows PowerShell 5.1 reads it in the ANSI code page.
TEST(ReproduceScriptText, PowerShellScriptIsPlainAscii) {
  const ReproduceScript fixture;
  const std::string text =
      reproduce_script(fixture.command(), kGoneHome, "C:/Program Files/k\xC3\xA9vo/kivo.exe",
                       support::Shell::powershell);
  for (std::size_t i = 0; i < text.size(); ++i)
    ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80u) << "at " << i << ": " << text;
}

#ifndef _WIN32
using namespace std::chrono_literals;

// Each shell by name, skipped by name where it is not installed.
class ReproduceShTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    shell_ = test_support::find_posix_shell(GetParam());
    if (!shell_)
      GTEST_SKIP() << GetParam() << " is not installed";
  }
  std::optional<test_support::PosixShell> shell_;
};

// Started by a relative path from the folder above the artifacts, with CDPATH set, a relative
// TMPDIR and a relative KIVO: it reruns the case in a copy of the home as it was at the start,
// folder and all, prints and ends with kivo's status, and removes the copy but not what a link
// in it names.
TEST_P(ReproduceShTest, RerunsTheCaseInACopyOfItsHomeFromAnywhere) {
  const ReproduceScript fixture;
  const fs::path script = fixture.write(support::Shell::posix_sh, "/not/here/kivo");
  fs::create_directory(fixture.start() / "bin");
  fs::create_symlink(test_support::stub_tool(), fixture.start() / "bin" / "kivo");
  fs::create_directory(fixture.start() / "tmp");
  fs::create_directory_symlink(script.parent_path().parent_path(), fixture.start() / "up");
  support::ToolCommand rerun = test_support::shell_file_command(
      *shell_, fixture.start(), fs::path("up") / script.parent_path().filename() / "reproduce.sh");
  rerun.env("CDPATH", ".").env("TMPDIR", "tmp").env("KIVO", "bin/kivo");
  rerun.limits.time_limit = 30s;
  const support::Result<support::ToolOutput> output = support::run(rerun);
  fixture.expect_rerun_in_start_tmp(output);
}

// Interrupted while kivo runs, it ends as the signal asks (not 0, as an EXIT trap gives in
// mksh) and removes its copy.
TEST_P(ReproduceShTest, EndsWithTheInterruptsStatusAndRemovesItsCopy) {
  const ReproduceScript fixture;
  const test_support::ScratchDir announced;
  const test_support::ScratchDir temp;
  support::ToolCommand waiting;
  waiting.program = test_support::stub_tool();
  waiting.args({"announce", support::path_to_text(announced.path()), "sleep", "20000"});
  const fs::path script = fixture.artifacts() / "reproduce.sh";
  std::ofstream(script) << reproduce_script(waiting, kGoneHome, waiting.program,
                                            support::Shell::posix_sh);
  for (const auto& [signal_number, expected] :
       {std::pair{SIGHUP, 129u}, {SIGINT, 130u}, {SIGTERM, 143u}}) {
    SCOPED_TRACE(signal_number);
    support::ToolCommand rerun = test_support::shell_file_command(*shell_, fixture.start(), script);
    rerun.env("TMPDIR", support::path_to_text(temp.path()));
    rerun.limits.time_limit = 30s;
    std::future<support::Result<support::ToolOutput>> running =
        std::async(std::launch::async, [&] { return support::run(rerun); });
    // The tool runs in the script's process group, as a terminal's Ctrl-C finds it.
    pid_t tool = 0;
    for (auto waited = 0ms; tool == 0 && waited < 20s; waited += 5ms) {
      for (const auto& entry : fs::directory_iterator(announced.path())) {
        tool = std::stoi(entry.path().filename().string());
        fs::remove(entry.path());
      }
      if (tool == 0)
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(tool, 0) << "the tool never started";
    ASSERT_EQ(::kill(-::getpgid(tool), signal_number), 0);
    const support::Result<support::ToolOutput> output = running.get();
    ASSERT_TRUE(output) << support::describe(output.error());
    EXPECT_FALSE(output.value().timed_out);
    EXPECT_EQ(output.value().status, expected) << output.value().stderr_bytes;
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the copy was left";
  }
}

// One artifacts folder per tricky value, the value in the case's arguments, in a path below its
// home (so the script's variable for the home joins it), in a variable and in its input; every
// script run by one shell or pwsh started elsewhere, each followed by a line "[STATUS]".
class ScriptTable {
 public:
  // Windows and .NET carry arguments and variables as text: invalid UTF-8 arrives as U+FFFD.
  // Without invalid UTF-8 for a shell that cannot hold it.
  explicit ScriptTable(support::Shell shell, bool invalid_utf8 = true) : shell_(shell) {
    for (const std::string& tricky : test_support::kTrickyValues) {
      if (invalid_utf8 || support::is_valid_utf8(tricky))
        values_.push_back(tricky);
    }
    for (std::size_t i = 0; i < values_.size(); ++i) {
      const std::string& value = values_[i];
      const std::string home(kGoneHome);
      support::ToolCommand command;
      command.program = test_support::stub_tool();
      command.args({"out", marker(i), "cwd", "env", "HOME", "env", "VALUE", "echo", "out"});
      command.arg(home + "/" + value).arg("out").arg(value).args({"exit", std::to_string(i + 1)});
      command.env("HOME", home).env("VALUE", home + "/" + value);
      command.set_body(value + "\0"s + value);
      const fs::path folder = scratch_.path() / ("case_" + std::to_string(i));
      fs::create_directories(folder / std::string(kRerunHome));
      scripts_.push_back(folder /
                         (shell == support::Shell::posix_sh ? "reproduce.sh" : "reproduce.ps1"));
      std::ofstream(scripts_.back(), std::ios::binary)
          << reproduce_script(command, kGoneHome, command.program, shell);
    }
  }

  const std::vector<fs::path>& scripts() const { return scripts_; }

  // Each script's output against what its case printed, in the copy the script made.
  void expect_outputs(std::string_view label, const std::string& output) const {
    const bool text = shell_ == support::Shell::powershell;
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
      const std::size_t at = output.find(marker(i));
      ASSERT_NE(at, std::string::npos) << label << ": no output for case " << i << " in\n"
                                       << support::printable(output);
      const std::size_t end = output.find(marker(i + 1), at);
      const std::string got =
          output.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const std::string copy = first_line(got.substr(marker(i).size()));
      const std::string value = text ? support::decode_utf8_lossy(values_[i]) : values_[i];
      const std::string status = std::to_string(i + 1);
      // The copy's path is plain ASCII, which escaped() keeps.
      const std::string expected = marker(i) + copy + "\n" + escaped("HOME=") + copy + "\n" +
                                   escaped("VALUE=") + copy + escaped("/" + value) + "\n" +
                                   values_[i] + "\0"s + values_[i] + copy + "/" + value + value +
                                   "kivo exit status: " + status + "\n[" + status + "]\n";
      EXPECT_EQ(support::printable(got), support::printable(expected))
          << label << ", case " << i << ": " << support::printable(values_[i]);
    }
  }

 private:
  static std::string marker(std::size_t i) { return "<" + std::to_string(i) + ">"; }

  support::Shell shell_;
  std::vector<std::string> values_;
  test_support::ScratchDir scratch_;
  std::vector<fs::path> scripts_;
};

TEST_P(ReproduceShTest, RerunsEachTrickyValueAsTheCaseHadIt) {
  const ScriptTable table(support::Shell::posix_sh, shell_->holds_invalid_utf8);
  const test_support::ScratchDir start;
  const test_support::ScratchDir temp;
  std::string driver;
  for (const fs::path& script : table.scripts()) {
    driver += support::sh_word(support::path_to_text(shell_->program));
    for (const std::string& argument : shell_->leading_arguments)
      driver += " " + support::sh_word(argument);
    driver += " " + support::sh_word(support::path_to_text(script)) + "; echo \"[$?]\"\n";
  }
  support::ToolCommand rerun = test_support::shell_script_command(*shell_, start.path(), driver);
  rerun.env("TMPDIR", support::path_to_text(temp.path()));
  rerun.limits.time_limit = 60s;
  const support::Result<support::ToolOutput> output = support::run(rerun);
  ASSERT_TRUE(output) << support::describe(output.error());
  EXPECT_EQ(output.value().stderr_bytes.str(), "");
  table.expect_outputs(shell_->label, output.value().stdout_bytes.str());
  EXPECT_TRUE(fs::is_empty(temp.path())) << "a copy was left";
}

INSTANTIATE_TEST_SUITE_P(EveryShell, ReproduceShTest,
                         ::testing::ValuesIn(test_support::posix_shell_names()),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           std::string name(info.param);
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

using ReproducePowerShellTest = test_support::PwshTest;

// The same rerun in pwsh, with a relative TMPDIR and KIVO; .NET splits the command line by Windows'
// rules on Linux too, so the quoting is checked as well.
TEST_F(ReproducePowerShellTest, RerunsTheCaseInACopyOfItsHomeFromAnywhere) {
  const ReproduceScript fixture;
  const fs::path script = fixture.write(support::Shell::powershell, "/not/here/kivo");
  fs::create_directory(fixture.start() / "bin");
  fs::create_symlink(test_support::stub_tool(), fixture.start() / "bin" / "kivo");
  fs::create_directory(fixture.start() / "tmp");
  support::ToolCommand rerun = test_support::pwsh_file_command(pwsh_, fixture.start(), script);
  rerun.env("TMPDIR", "tmp").env("KIVO", "bin/kivo");
  rerun.limits.time_limit = 60s;
  const support::Result<support::ToolOutput> output = support::run(rerun);
  fixture.expect_rerun_in_start_tmp(output);
}

// Every script in one pwsh, as `& SCRIPT`, which ends the script alone and sets $LASTEXITCODE.
TEST_F(ReproducePowerShellTest, RerunsEachTrickyValueAsTheCaseHadIt) {
  const ScriptTable table(support::Shell::powershell);
  const test_support::ScratchDir start;
  const test_support::ScratchDir temp;
  std::string driver;
  for (const fs::path& script : table.scripts()) {
    driver += "$printed = & " + support::powershell_string(support::path_to_text(script)) +
              "; [Console]::Out.Write(($printed -join [char]10) + [char]10 + '[' + "
              "$LASTEXITCODE + ']' + [char]10)\n";
  }
  const fs::path driver_file = start.path() / "all.ps1";
  std::ofstream(driver_file, std::ios::binary) << driver;
  support::ToolCommand rerun = test_support::pwsh_file_command(pwsh_, start.path(), driver_file);
  rerun.env("TMPDIR", support::path_to_text(temp.path()));
  rerun.limits.time_limit = 60s;
  const support::Result<support::ToolOutput> output = support::run(rerun);
  ASSERT_TRUE(output) << support::describe(output.error());
  EXPECT_EQ(output.value().stderr_bytes.str(), "");
  table.expect_outputs("pwsh", output.value().stdout_bytes.str());
  EXPECT_TRUE(fs::is_empty(temp.path())) << "a copy was left";
}
#endif

}  // namespace
}  // namespace new_alarm_intake
