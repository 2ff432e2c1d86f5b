// Runs the built kivo as a child process, the way scripts and the suite do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "support/file_descriptor.h"
#endif
#ifdef _WIN32
#include "support/handle_win32.h"
#include "test_support/console_win32.h"
#endif
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

using namespace std::string_literals;

std::filesystem::path kivo_path() {
  return test_support::built_program("kivo");
}

// Runs kivo with SPT_HOME set to spt_home, or removed when spt_home is nullopt (POSIX only).
support::ToolOutput run_kivo(const std::vector<std::string>& arguments, std::string body,
                             const std::optional<std::string>& spt_home) {
  support::ToolCommand command;
  if (spt_home) {
    command.program = kivo_path();
    command.env("SPT_HOME", *spt_home);
  } else {
#ifdef _WIN32
    throw std::logic_error("SPT_HOME can only be removed on POSIX");
#else
    // Environment overrides can replace a variable but not remove it; env(1) can.
    command.program = "/usr/bin/env";
    command.args({"-u", "SPT_HOME"}).arg(support::path_to_text(kivo_path()));
#endif
  }
  // Appended, not assigned: in the env case the list already holds -u, SPT_HOME and the path to
  // kivo, and kivo's arguments must follow them.
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.set_body(std::move(body));
  support::Result<support::ToolOutput> output = support::run(command);
  // A non-zero exit still comes back as output with its status, which the rejecting cases rely on;
  // an error here means there is no outcome to check.
  if (!output) {
    throw std::runtime_error(support::describe(output.error()));
  }
  return std::move(output).value();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The body bytes of a stored alarm: everything after the header's blank line.
std::string stored_body(const std::filesystem::path& alarm) {
  const std::string record = test_support::read_file(alarm);
  // The header has no blank line of its own, so the first match ends it even when the body starts
  // with or contains blank lines: for "2\n\n\nx" the body is "\nx".
  const auto header_end = record.find("\n\n");
  return header_end == std::string::npos ? "<no header>" : record.substr(header_end + 2);
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(support::path_to_text(entry.path().filename()));
  }
  // directory_iterator gives entries in no fixed order; sorting lets callers compare with a
  // written list.
  std::sort(names.begin(), names.end());
  return names;
}

enum class Home { valid, unset, empty, missing };

// One run of kivo and what must come of it. The defaults let a case name just the fields it cares
// about, in the order they are declared here, as designated initialisers require. Leaving out
// stored is itself a check: the home must then stay empty.
struct Case {
  std::string name{};
  std::vector<std::string> arguments{};  // "@msg" stands for the message file's path
  std::string input{};                   // sent on standard input
  std::optional<std::string> message_file{};
  Home home = Home::valid;
  int status = 0;
  std::vector<std::string> markers{};   // each must appear on standard error
  std::optional<std::string> stored{};  // the body kivo must have stored as test-id
};

// MSYS turns an argument that starts with a slash, here /gsd-plan-phase 19, into a path below its
// install root. As an argument this text must be refused, while on stdin or in a file it must be
// stored unchanged.
const std::string kMangled = "C:/Program Files/Git/gsd-plan-phase 19";
// Bytes that text-mode or NUL-terminated handling would damage: CR LF, a NUL, 0x1A, which Windows
// text mode takes for the end of input, and 0xFF, which no valid UTF-8 contains. The s suffix
// keeps what follows the NUL.
const std::string kBinary = "line 1\r\nline 2\0\x1A\xFF end\n"s;
const std::vector<std::string> kNewAlarm = {"new-alarm", "test-id", "+1h"};
const std::string kNotText = test_support::not_text_value();
const std::string kNotTextShown = support::printable(kNotText);
// LF alone on every platform: Windows' text mode would write CR LF.
const std::string kLineEnd = "\n";

std::vector<std::string> new_alarm_with(std::vector<std::string> tail) {
  std::vector<std::string> arguments = kNewAlarm;
  arguments.insert(arguments.end(), tail.begin(), tail.end());
  return arguments;
}

// Each case is a separate run in its own scratch directory. It is judged by exit status, by
// fragments of the one line on standard error, and by the content of the home, so a message that
// claims success without a stored alarm fails, and so does a refusal that stores something.
TEST(Kivo, SchedulesOrRejectsOnEveryChannel) {
  const std::string scheduled = "NEW-ALARM-SCHEDULED id=test-id due=";
  // The oversized body is 1024 * 1024 + 1 = 1048577 bytes, one more than the body that
  // AnInterruptedStoreLeavesNothingBesideTheAlarm stores, so the two hold the limit from both
  // sides. In "file bytes" the text on standard input must not reach the alarm, since the file was
  // chosen as the channel.
  const std::vector<Case> cases = {
      {.name = "stdin text",
       .arguments = kNewAlarm,
       .input = "stdin reminder body",
       .status = 0,
       .markers = {scheduled},
       .stored = "stdin reminder body"},
      {.name = "stdin bytes",
       .arguments = kNewAlarm,
       .input = kBinary,
       .status = 0,
       .markers = {scheduled},
       .stored = kBinary},
      {.name = "file bytes",
       .arguments = new_alarm_with({"--message-file", "@msg"}),
       .input = "ignored",
       .message_file = kBinary,
       .status = 0,
       .markers = {scheduled},
       .stored = kBinary},
      {.name = "argument text",
       .arguments = new_alarm_with({"--", "Café ☕ at 3\nbring notes"}),
       .status = 0,
       .markers = {scheduled},
       .stored = "Café ☕ at 3\nbring notes"},
      {.name = "argument like an option",
       .arguments = new_alarm_with({"--", "--help"}),
       .status = 0,
       .markers = {scheduled},
       .stored = "--help"},
      {.name = "mangled argument",
       .arguments = new_alarm_with({"--", kMangled}),
       .status = 1,
       .markers = {"MSYS-mangled", "NEW-ALARM-INVALID", "--message-file", "standard input"}},
      {.name = "mangled text on stdin",
       .arguments = kNewAlarm,
       .input = kMangled,
       .status = 0,
       .markers = {scheduled},
       .stored = kMangled},
      {.name = "mangled text in file",
       .arguments = new_alarm_with({"--message-file", "@msg"}),
       .message_file = kMangled,
       .status = 0,
       .markers = {scheduled},
       .stored = kMangled},
      {.name = "empty stdin",
       .arguments = kNewAlarm,
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "empty"}},
      {.name = "blank file",
       .arguments = new_alarm_with({"--message-file", "@msg"}),
       .message_file = " \r\n\t",
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "only whitespace"}},
      {.name = "oversized stdin",
       .arguments = kNewAlarm,
       .input = std::string(1024 * 1024 + 1, 'x'),
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "larger than"}},
      {.name = "missing file",
       .arguments = new_alarm_with({"--message-file", "/nonexistent/msg.txt"}),
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "\"/nonexistent/msg.txt\""}},
      // The file named is the one given, not a look-alike with U+FFFD in its name.
      {.name = "missing file whose name is not text",
       .arguments = new_alarm_with({"--message-file", "/nonexistent/m" + kNotText + ".txt"}),
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "\"/nonexistent/m" + kNotTextShown + ".txt\""}},
#ifndef _WIN32
      {.name = "message file not a regular file",
       .arguments = new_alarm_with({"--message-file", "/dev/null"}),
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "\"/dev/null\": it is not a regular file"}},
#endif
      {.name = "id leaving home",
       .arguments = {"new-alarm", "../escape", "+1h", "--", "x"},
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "\"../escape\""}},
      {.name = "zero delay",
       .arguments = {"new-alarm", "test-id", "+0h", "--", "x"},
       .status = 1,
       .markers = {"NEW-ALARM-INVALID", "\"+0h\""}},
      {.name = "unknown option",
       .arguments = new_alarm_with({"--loud"}),
       .status = 2,
       .markers = {"unknown option \"--loud\""}},
      {.name = "body in two arguments",
       .arguments = new_alarm_with({"--", "two", "words"}),
       .status = 2,
       .markers = {"usage error"}},
      {.name = "missing when",
       .arguments = {"new-alarm", "test-id"},
       .status = 2,
       .markers = {"usage error"}},
#ifndef _WIN32  // removing the variable takes env(1)
      {.name = "SPT_HOME unset",
       .arguments = kNewAlarm,
       .input = "body",
       .home = Home::unset,
       .status = 1,
       .markers = {"SPT_HOME is not set"}},
#endif
      {.name = "SPT_HOME empty",
       .arguments = kNewAlarm,
       .input = "body",
       .home = Home::empty,
       .status = 1,
       .markers = {"SPT_HOME is not set"}},
      {.name = "SPT_HOME missing",
       .arguments = kNewAlarm,
       .input = "body",
       .home = Home::missing,
       .status = 1,
       .markers = {"does not exist"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::ScratchDir scratch;
    const std::filesystem::path home = scratch.path() / "spt";
    std::filesystem::create_directory(home);
    const std::filesystem::path message_file = scratch.path() / "msg.bin";
    const std::string message_path = support::path_to_text(message_file);
    if (c.message_file) {
      ASSERT_TRUE(support::write_file(message_file, *c.message_file));
    }
    std::vector<std::string> arguments = c.arguments;
    // Replaces whole arguments equal to @msg, not parts of one. Both values have to be
    // std::string, as std::replace deduces one type for them.
    std::replace(arguments.begin(), arguments.end(), "@msg"s, message_path);
    // nullopt makes run_kivo remove the variable, which is different from passing an empty string.
    // The directory gone is not created here, so kivo has to meet a missing home.
    const std::optional<std::string> spt_home =
        c.home == Home::unset     ? std::nullopt
        : c.home == Home::empty   ? std::optional(""s)
        : c.home == Home::missing ? std::optional(support::path_to_text(scratch.path() / "gone"))
                                  : std::optional(support::path_to_text(home));

    const support::ToolOutput outcome = run_kivo(arguments, c.input, spt_home);

    EXPECT_EQ(outcome.status, static_cast<std::uint32_t>(c.status)) << outcome.stderr_bytes;
    for (const std::string& marker : c.markers) {
      EXPECT_TRUE(contains(outcome.stderr_bytes, marker))
          << "no " << marker << " in: " << outcome.stderr_bytes;
    }
    // Together with the next check this means exactly one line: a single newline, and it is the
    // last byte.
    EXPECT_EQ(std::count(outcome.stderr_bytes.begin(), outcome.stderr_bytes.end(), '\n'), 1)
        << outcome.stderr_bytes;
    EXPECT_TRUE(outcome.stderr_bytes.ends_with('\n')) << outcome.stderr_bytes;
    if (c.stored) {
      EXPECT_EQ(names_in(home), std::vector<std::string>{"test-id.alarm"});
      EXPECT_EQ(stored_body(home / "test-id.alarm"), *c.stored);
    } else {
      EXPECT_TRUE(names_in(home).empty());
    }
    EXPECT_LE(names_in(scratch.path()).size(), 2u) << "kivo wrote outside SPT_HOME";
  }
}

// Sends control characters and broken UTF-8 through the id, the delay, the command and the message
// path, and expects them back escaped, so that a value cannot start a second line or drive the
// terminal.
TEST(Kivo, EchoedValuesStayOnOneLineEscaped) {
  // The expected texts are raw strings: \n in them is a backslash and an n, as the user sees it,
  // while in the arguments it is a real newline.
  const struct {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string shown;  // how the value must appear
  } cases[] = {
      {"id with newline", {"new-alarm", "a\nb", "+1h", "--", "x"}, 1, R"(id "a\nb")"},
      {"id with ESC sequence",
       {"new-alarm", "\x1b[2Jid", "+1h", "--", "x"},
       1,
       R"(id "\x1b[2Jid")"},
      {"when with carriage return",
       {"new-alarm", "test-id", "+1\rh", "--", "x"},
       1,
       R"(when "+1\rh")"},
      {"unknown command with tab", {"frob\tnicate"}, 2, R"(command "frob\tnicate")"},
#ifndef _WIN32  // Windows arguments are UTF-16: invalid UTF-8 and raw paths cannot reach kivo
      {"id with invalid UTF-8", {"new-alarm", "caf\xff", "+1h", "--", "x"}, 1, R"(id "caf\xff")"},
      {"id with C1 control",
       {"new-alarm",
        "\xc2\x9b"  // NOLINT(bugprone-suspicious-missing-comma): one value, split to end the escape
        "2J",
        "+1h", "--", "x"},
       1,
       R"(id "\xc2\x9b2J")"},
      {"message file path with newline",
       {"new-alarm", "test-id", "+1h", "--message-file", "/nonexistent/a\nb"},
       1,
       R"(message file "/nonexistent/a\nb")"},
#endif
  };
  const test_support::ScratchDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const support::ToolOutput outcome =
        run_kivo(c.arguments, "", support::path_to_text(home.path()));
    EXPECT_EQ(outcome.status, static_cast<std::uint32_t>(c.status)) << outcome.stderr_bytes;
    ASSERT_TRUE(outcome.stderr_bytes.ends_with(kLineEnd)) << outcome.stderr_bytes;
    // One line, holding nothing that would need escaping.
    const std::string line =
        outcome.stderr_bytes.substr(0, outcome.stderr_bytes.size() - kLineEnd.size());
    // Escaping the finished line must change nothing, which covers the whole message and not just
    // the echoed value.
    EXPECT_EQ(support::printable(line), line);
    EXPECT_TRUE(contains(line, c.shown)) << line;
  }
}

TEST(Kivo, StoresTheDueTimeItReports) {
  const test_support::ScratchDir home;
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // kivo reads its clock somewhere between the two readings, so the due time must lie between
  // before + 3600 and after + 3600. With readings 1000 and 1002 that allows 4600 to 4602.
  const auto before = seconds_now();
  const support::ToolOutput outcome =
      run_kivo(new_alarm_with({"--", "x"}), "", support::path_to_text(home.path()));
  const auto after = seconds_now();
  ASSERT_EQ(outcome.status, 0u) << outcome.stderr_bytes;

  const std::string record = test_support::read_file(home.path() / "test-id.alarm");
  // The leading newline ties the match to the start of a line; it is part of the 11 characters
  // skipped below. std::stoll then stops at the newline after the number.
  const auto unix_at = record.find("\ndue-unix: ");
  ASSERT_NE(unix_at, std::string::npos) << record;
  const long long due = std::stoll(record.substr(unix_at + 11));
  EXPECT_GE(due, before + 3600);
  EXPECT_LE(due, after + 3600);

  const auto due_at = record.find("\ndue: ");
  ASSERT_NE(due_at, std::string::npos) << record;
  // The search starts at due_at + 1 to pass over the newline that opens the match. For test-id
  // due_at is 24 and the next newline is at 50, so the length is 50 - 24 - 6 = 20, the size of a
  // text like 2026-12-15T08:55:43Z.
  const std::string due_text =
      record.substr(due_at + 6, record.find('\n', due_at + 1) - due_at - 6);
  EXPECT_TRUE(contains(outcome.stderr_bytes, "due=" + due_text + " "))
      << outcome.stderr_bytes << record;
}

TEST(Kivo, RescheduleReplacesTheAlarm) {
  const test_support::ScratchDir home;
  const std::string home_text = support::path_to_text(home.path());
  ASSERT_EQ(run_kivo(new_alarm_with({"--", "first"}), "", home_text).status, 0u);
  ASSERT_EQ(run_kivo(kNewAlarm, "second", home_text).status, 0u);

  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"test-id.alarm"});
  EXPECT_EQ(stored_body(home.path() / "test-id.alarm"), "second");
}

TEST(Kivo, HelpGoesToStandardOutput) {
  // Empty is how kivo reads an absent SPT_HOME; help must not need one.
  const support::ToolOutput outcome = run_kivo({"--help"}, "", ""s);
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_TRUE(outcome.stdout_bytes.starts_with(
      "Usage: kivo new-alarm <id> <when> [--message-file <path> | -- <body>]" + kLineEnd))
      << outcome.stdout_bytes;
  EXPECT_EQ(outcome.stderr_bytes, "");
}

#ifdef __linux__
// Starts kivo storing the body in message as test-id in home, with its standard streams on
// /dev/null. Once a file is named in home (watched, an inotify descriptor) and delay has passed,
// sends it first and then second. Returns its wait status.
int store_then_signal(const std::filesystem::path& home, const std::filesystem::path& message,
                      int watched, std::chrono::microseconds delay, int first, int second) {
  // The strings and the pointer arrays are built before the fork: the child then needs no
  // allocation, which could hang if another thread held the heap's lock at the fork. Between fork
  // and exec only async-signal-safe calls are allowed in a threaded program.
  const std::string program = support::path_to_text(kivo_path());
  const std::string message_text = support::path_to_text(message);
  const std::string home_setting = "SPT_HOME=" + support::path_to_text(home);
  std::vector<std::string> words = {program, "new-alarm",      "test-id",
                                    "+1h",   "--message-file", message_text};
  // Points into words, which must stay as it is until the exec; execve needs the closing null
  // pointer.
  std::vector<char*> arguments;
  for (std::string& word : words) {
    arguments.push_back(word.data());
  }
  arguments.push_back(nullptr);
  char* environment[] = {const_cast<char*>(home_setting.c_str()), nullptr};
  const pid_t child = ::fork();
  // The child ends in execve or _exit, so it cannot return into the test runner and run the
  // remaining tests twice. Status 127 is an ordinary exit and does not count as stopped by a
  // signal.
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (const int stream : {0, 1, 2}) {
      ::dup2(null, stream);
    }
    ::execve(arguments[0], arguments.data(), environment);
    ::_exit(127);
  }
  if (child < 0) {
    throw std::runtime_error("cannot start kivo: fork failed");
  }
  pollfd named{watched, POLLIN, 0};
  // Waits up to 10 seconds. If nothing is named in that time no signal is sent, and the run is
  // left to end by itself.
  if (::poll(&named, 1, 10000) == 1) {
    // The child has not been waited for yet, so even if it has ended its pid is not reused and the
    // signals cannot hit another process.
    std::this_thread::sleep_for(delay);
    ::kill(child, first);
    ::kill(child, second);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // What this run named is not the next run's cue.
  alignas(inotify_event) char events[4096];
  // Drains the queue after the child has ended, when no more events can come from it. The
  // descriptor must be non-blocking: the read then fails once the queue is empty and ends the
  // loop, where a blocking one would wait here.
  while (::read(watched, events, sizeof events) > 0) {
  }
  return status;
}

// kivo stopped by SIGTERM, SIGINT or SIGHUP while it stores an alarm leaves nothing beside it,
// and the alarm there is a whole one. The signals come as soon as a file is named in its home,
// or up to a millisecond later: while a file is written beside the alarm, if one is.
TEST(Kivo, AnInterruptedStoreLeavesNothingBesideTheAlarm) {
  // Kept for the 30 runs, so once one has stored the alarm the later ones replace it.
  const test_support::ScratchDir home;
  const test_support::ScratchDir scratch;
  const std::filesystem::path message = scratch.path() / "body";
  const std::string body(1 << 20, 'b');
  ASSERT_TRUE(support::write_file(message, body));
  // store_then_signal needs IN_NONBLOCK to drain the events; IN_CLOEXEC keeps the descriptor out
  // of kivo.
  const support::FileDescriptor watched(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watched);
  ASSERT_GE(::inotify_add_watch(watched.get(), home.path().c_str(), IN_CREATE), 0);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delays(0, 1000);
  int stopped = 0;
  for (int run = 0; run < 30; ++run) {
    // The pairs rotate: TERM then INT, INT then HUP, HUP then TERM. Even runs signal at once and
    // odd ones after 0 to 1000 microseconds, so six runs go through each pair with both timings,
    // and 30 runs do so five times.
    const int first = signals[run % 3];
    const int second = signals[(run + 1) % 3];
    const std::chrono::microseconds delay(run % 2 == 0 ? 0 : delays(random));
    const int status = store_then_signal(home.path(), message, watched.get(), delay, first, second);
    if (WIFSIGNALED(status)) {
      ++stopped;
    }
    const std::vector<std::string> names = names_in(home.path());
    // An empty home is allowed: the run was stopped before an alarm was in place.
    if (names.empty()) {
      continue;
    }
    ASSERT_EQ(names, std::vector<std::string>{"test-id.alarm"})
        << "run " << run << ": signal " << first << " after " << delay.count() << " us";
    // Each run stores the same body, so a whole alarm from an earlier run passes as well.
    ASSERT_EQ(stored_body(home.path() / "test-id.alarm"), body) << "run " << run;
  }
  EXPECT_GT(stopped, 0) << "no run was stopped: the signals came too late";
}
#endif

#ifdef _WIN32
// kivo's messages reach a console as UTF-16, so the console's code page cannot garble them.
using test_support::Win32Console;

TEST_F(Win32Console, KivoMessageShowsRightWhateverTheCodePage) {
  const test_support::TestConsole& console = console_;
  const COORD before = console.cursor();
  // Started directly, since the support layer gives a child pipes only.
  std::wstring command_line = L"\"" + kivo_path().native() + L"\" caf\u00e9";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the handles set below are ignored. They also have to be inheritable, and
  // TRUE in the CreateProcessW call lets the child have them.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = console.screen();
  startup.hStdError = console.screen();
  PROCESS_INFORMATION started{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // literal.
  ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &started))
      << GetLastError();
  const support::win32::Handle process(started.hProcess);
  const support::win32::Handle thread(started.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD status = 0;
  GetExitCodeProcess(process.get(), &status);
  EXPECT_EQ(status, 2u);
  const std::wstring expected = L"kivo: usage error: unknown command \"caf\u00e9\"";
  EXPECT_EQ(console.shown(before, expected.size()), expected);
}
#endif

}  // namespace
