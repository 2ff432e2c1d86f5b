// Runs the built kivo as a child process, the way scripts and the suite do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivo/scratch_dir_for_tests.h"

extern char** environ;

namespace {

using namespace std::string_literals;
using kivo::testing::ScratchDir;

// status stays -1 until run_kivo has collected the child; after that it is an exit code, or 128
// plus a signal number.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Copying is off so that two objects never close one descriptor, and this also leaves the class
  // without a move. A Pipe is therefore built in place when make_pipe returns it.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Setting -1 makes a second call do nothing, and exchange relies on it to tell which pipes are
  // still open.
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are marked close-on-exec, so of these pipes kivo gets just the copies that dup2 puts
// on descriptors 0 to 2. Otherwise it would hold the write end of its own standard input and never
// see the end of it.
Pipe make_pipe() {
  int ends[2];
  if (::pipe(ends) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

std::string kivo_path() {
  const char* path = std::getenv("BUILT_BIN_kivo");
  if (path == nullptr) {
    throw std::runtime_error("BUILT_BIN_kivo is not set; run this test through ctest");
  }
  return path;
}

// The inherited environment with SPT_HOME replaced, or removed when spt_home is nullopt.
std::vector<std::string> child_environment(const std::optional<std::string>& spt_home) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // The = keeps variables that merely begin with the same letters, such as SPT_HOME_X. Dropping
    // the old entry here means that the one added below is never a duplicate.
    if (!std::string_view(*variable).starts_with("SPT_HOME=")) {
      variables.emplace_back(*variable);
    }
  }
  if (spt_home) {
    variables.push_back("SPT_HOME=" + *spt_home);
  }
  return variables;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into texts, so that
// vector must outlive them and must not change while they are in use.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Feeds input and drains both outputs together, so that no pipe fills up and stalls kivo.
void exchange(Fd& input, std::string_view body, Fd& out, Fd& err, Outcome& outcome) {
  ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once gives kivo its end of input.
  if (body.empty()) {
    input.reset();
  }
  // Runs until both outputs reach their end, not until the body is sent, because kivo may answer
  // without reading all of it.
  while (out.get() >= 0 || err.get() >= 0) {
    // poll skips entries with a negative descriptor and sets their revents to 0, so closed pipes
    // can keep their place in the array.
    pollfd fds[3] = {{input.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    // Also taken on an error event, when kivo has closed its input; the write then fails and this
    // end is closed. The descriptor does not block, so a large body goes out in pieces, each round
    // sending what fits.
    if (fds[0].revents != 0) {
      const ssize_t written = ::write(input.get(), body.data(), body.size());
      if (written > 0) {
        body.remove_prefix(static_cast<std::size_t>(written));
      }
      // EAGAIN and EINTR leave the pipe open for another try on the next round.
      if (body.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
        input.reset();  // all sent, or kivo stopped reading
      }
    }
    const std::pair<Fd*, std::string*> readers[] = {{&out, &outcome.out}, {&err, &outcome.err}};
    for (int i = 0; i < 2; ++i) {
      // The + 1 skips the input entry. A hang-up counts as an event too, so the read below
      // collects what is left and in the end returns 0.
      if (fds[i + 1].revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = ::read(readers[i].first->get(), chunk, sizeof chunk);
      if (got > 0) {
        readers[i].second->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        readers[i].first->reset();
      }
    }
  }
}

Outcome run_kivo(std::vector<std::string> arguments, std::string_view body,
                 const std::optional<std::string>& spt_home) {
  // Writing to a kivo that has stopped reading must fail with EPIPE, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Done before pointers_to, since inserting moves the strings that the pointers would lead into.
  arguments.insert(arguments.begin(), kivo_path());
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<std::string> environment = child_environment(spt_home);
  std::vector<char*> envp = pointers_to(environment);

  Pipe input = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so these three survive the start of kivo while the
  // originals close.
  posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + arguments[0]);
  }
  // The parent must drop the child's ends before exchange. An open out.write or err.write would
  // keep the reads from ever seeing end of file, and an open input.read would keep a write to an
  // exited kivo from failing.
  input.read.reset();
  out.write.reset();
  err.write.reset();

  Outcome outcome;
  // Comes before waitpid: a child blocked on a full pipe would never exit.
  exchange(input.write, body, out.read, err.read, outcome);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is kept apart from the expected codes, in the way shells do it: signal 11
  // gives 139, which no case here expects.
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return outcome;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The body bytes of a stored alarm: everything after the header's blank line.
std::string stored_body(const std::filesystem::path& alarm) {
  const std::string record = kivo::testing::read_bytes(alarm);
  // Takes the first blank line, so later ones belong to the body; the 2 below passes both
  // newlines.
  const auto header_end = record.find("\n\n");
  return header_end == std::string::npos ? "<no header>" : record.substr(header_end + 2);
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class Home { valid, unset, missing };

// Rows fill these fields by position, so a field added in the middle shifts the values after it.
// Fields left off a row take their defaults, which for stored means that nothing may be written.
struct Case {
  std::string name;
  std::vector<std::string> arguments;  // "@msg" stands for the message file's path
  std::string input;                   // sent on standard input
  std::optional<std::string> message_file;
  Home home = Home::valid;
  int status = 0;
  std::vector<std::string> markers;        // each must appear on standard error
  std::optional<std::string> stored = {};  // the body kivo must have stored as test-id
};

const std::string kMangled = "C:/Program Files/Git/gsd-plan-phase 19";
// The s suffix keeps the bytes after the embedded NUL. The CR LF, 0x1A and 0xFF show that no
// line-end or text conversion touches a body.
const std::string kBinary = "line 1\r\nline 2\0\x1A\xFF end\n"s;
const std::vector<std::string> kNewAlarm = {"new-alarm", "test-id", "+1h"};

std::vector<std::string> new_alarm_with(std::vector<std::string> tail) {
  std::vector<std::string> arguments = kNewAlarm;
  arguments.insert(arguments.end(), tail.begin(), tail.end());
  return arguments;
}

TEST(Kivo, SchedulesOrRejectsOnEveryChannel) {
  const std::string scheduled = "NEW-ALARM-SCHEDULED id=test-id due=";
  // An empty {} for message_file means that no file is written, while the blank file row writes
  // four whitespace bytes. The oversized row sends 1048577 bytes, one past 1 MiB and more than a
  // pipe usually holds, so it depends on the piecewise writing in exchange.
  const std::vector<Case> cases = {
      {"stdin text",
       kNewAlarm,
       "stdin reminder body",
       {},
       Home::valid,
       0,
       {scheduled},
       "stdin reminder body"},
      {"stdin bytes", kNewAlarm, kBinary, {}, Home::valid, 0, {scheduled}, kBinary},
      {"file bytes",
       new_alarm_with({"--message-file", "@msg"}),
       "ignored",
       kBinary,
       Home::valid,
       0,
       {scheduled},
       kBinary},
      {"argument text",
       new_alarm_with({"--", "Café ☕ at 3\nbring notes"}),
       "",
       {},
       Home::valid,
       0,
       {scheduled},
       "Café ☕ at 3\nbring notes"},
      {"argument like an option",
       new_alarm_with({"--", "--help"}),
       "",
       {},
       Home::valid,
       0,
       {scheduled},
       "--help"},
      {"mangled argument",
       new_alarm_with({"--", kMangled}),
       "",
       {},
       Home::valid,
       1,
       {"MSYS-mangled", "NEW-ALARM-INVALID", "--message-file", "standard input"}},
      {"mangled text on stdin", kNewAlarm, kMangled, {}, Home::valid, 0, {scheduled}, kMangled},
      {"mangled text in file",
       new_alarm_with({"--message-file", "@msg"}),
       "",
       kMangled,
       Home::valid,
       0,
       {scheduled},
       kMangled},
      {"empty stdin", kNewAlarm, "", {}, Home::valid, 1, {"NEW-ALARM-INVALID", "empty"}},
      {"blank file",
       new_alarm_with({"--message-file", "@msg"}),
       "",
       " \r\n\t",
       Home::valid,
       1,
       {"NEW-ALARM-INVALID", "only whitespace"}},
      {"oversized stdin",
       kNewAlarm,
       std::string(1024 * 1024 + 1, 'x'),
       {},
       Home::valid,
       1,
       {"NEW-ALARM-INVALID", "larger than"}},
      {"missing file",
       new_alarm_with({"--message-file", "/nonexistent/msg.txt"}),
       "",
       {},
       Home::valid,
       1,
       {"NEW-ALARM-INVALID", "\"/nonexistent/msg.txt\""}},
      {"id leaving home",
       {"new-alarm", "../escape", "+1h", "--", "x"},
       "",
       {},
       Home::valid,
       1,
       {"NEW-ALARM-INVALID", "\"../escape\""}},
      {"zero delay",
       {"new-alarm", "test-id", "+0h", "--", "x"},
       "",
       {},
       Home::valid,
       1,
       {"NEW-ALARM-INVALID", "\"+0h\""}},
      {"unknown option",
       new_alarm_with({"--loud"}),
       "",
       {},
       Home::valid,
       2,
       {"unknown option \"--loud\""}},
      {"body in two arguments",
       new_alarm_with({"--", "two", "words"}),
       "",
       {},
       Home::valid,
       2,
       {"usage error"}},
      {"missing when", {"new-alarm", "test-id"}, "", {}, Home::valid, 2, {"usage error"}},
      {"SPT_HOME unset", kNewAlarm, "body", {}, Home::unset, 1, {"SPT_HOME is not set"}},
      {"SPT_HOME missing", kNewAlarm, "body", {}, Home::missing, 1, {"does not exist"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::filesystem::path home = scratch.path() / "spt";
    std::filesystem::create_directory(home);
    const std::string message_path = (scratch.path() / "msg.bin").string();
    if (c.message_file) {
      kivo::testing::write_bytes(message_path, *c.message_file);
    }
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), "@msg"s, message_path);
    // For Home::unset the nullopt reaches child_environment, which leaves the variable out; gone
    // is a path that nothing here creates.
    const std::optional<std::string> spt_home =
        c.home == Home::unset     ? std::nullopt
        : c.home == Home::missing ? std::optional((scratch.path() / "gone").string())
                                  : std::optional(home.string());

    const Outcome outcome = run_kivo(arguments, c.input, spt_home);

    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    for (const std::string& marker : c.markers) {
      EXPECT_TRUE(contains(outcome.err, marker)) << "no " << marker << " in: " << outcome.err;
    }
    // Together with the check below this asks for exactly one finished line, so a message that
    // echoed a raw newline from its input would fail.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with('\n')) << outcome.err;
    if (c.stored) {
      // The exact list also fails if a temporary file is left beside the alarm.
      EXPECT_EQ(names_in(home), std::vector<std::string>{"test-id.alarm"});
      EXPECT_EQ(stored_body(home / "test-id.alarm"), *c.stored);
    } else {
      EXPECT_TRUE(names_in(home).empty());
    }
    EXPECT_LE(names_in(scratch.path()).size(), 2u) << "kivo wrote outside SPT_HOME";
  }
}

TEST(Kivo, StoresTheDueTimeItReports) {
  const ScratchDir home;
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Samples on both sides of the run bracket the moment from which kivo counts its hour: 5000
  // before and 5001 after allow 8600 to 8601.
  const auto before = seconds_now();
  const Outcome outcome = run_kivo(new_alarm_with({"--", "x"}), "", home.path().string());
  const auto after = seconds_now();
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  const std::string record = kivo::testing::read_bytes(home.path() / "test-id.alarm");
  const auto unix_at = record.find("\ndue-unix: ");
  ASSERT_NE(unix_at, std::string::npos) << record;
  const long long due = std::stoll(record.substr(unix_at + 11));
  EXPECT_GE(due, before + 3600);
  EXPECT_LE(due, after + 3600);

  const auto due_at = record.find("\ndue: ");
  ASSERT_NE(due_at, std::string::npos) << record;
  // The 6 passes the newline and the five characters after it; searching from due_at + 1 finds the
  // end of this line, not the newline before it.
  const std::string due_text =
      record.substr(due_at + 6, record.find('\n', due_at + 1) - due_at - 6);
  EXPECT_TRUE(contains(outcome.err, "due=" + due_text + " ")) << outcome.err << record;
}

TEST(Kivo, RescheduleReplacesTheAlarm) {
  const ScratchDir home;
  ASSERT_EQ(run_kivo(new_alarm_with({"--", "first"}), "", home.path().string()).status, 0);
  // Same id, new body, this time through standard input; the old file must be replaced, not joined
  // by a second one.
  ASSERT_EQ(run_kivo(kNewAlarm, "second", home.path().string()).status, 0);

  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"test-id.alarm"});
  EXPECT_EQ(stored_body(home.path() / "test-id.alarm"), "second");
}

TEST(Kivo, HelpGoesToStandardOutput) {
  // nullopt removes SPT_HOME, so this also shows that help needs no home.
  const Outcome outcome = run_kivo({"--help"}, "", std::nullopt);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.out.starts_with(
      "Usage: kivo new-alarm <id> <when> [--message-file <path> | -- <body>]\n"))
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
