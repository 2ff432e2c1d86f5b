/*
 * Carries out the stub tool's actions with direct system calls: plain reads and writes on
 * descriptors 0 to 2, and forks that leave processes behind in chosen groups and sessions.
 * platform_action matches an action word and calls its helper, while the leave_ functions fork and
 * return in the parent without waiting for the process left behind. A forked child ends in _Exit
 * or execve and so never runs on into its caller's code. The storm flag is the shared state: once
 * set, later calls of write_all and sleep_ms also signal the parent's threads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/environment.h"
#include "support/process.h"
#include "test_support/programs/stub_tool_platform.h"

namespace stub_tool {
namespace {

// Set by the storm action and never cleared; fork copies it, so children forked afterwards have it
// set too.
bool storm = false;

// The file is named after the calling process, so a child has to call this itself, after the fork.
// An empty directory means no announcement.
void announce(const std::string& directory) {
  if (!directory.empty())
    std::ofstream(directory + "/" + std::to_string(::getpid())).put('x');
}

// The body of a process left behind that holds none of the standard streams.
[[noreturn]] void append_detached(long ms, const std::string& path) {
  const int null = ::open("/dev/null", O_RDWR);
  // Replacing 0 to 2 drops the inherited pipe ends, so a reader of those pipes can see their end
  // while this process lives on.
  for (int fd = 0; fd <= 2; ++fd)
    ::dup2(null, fd);
  // One byte per started 20 ms: with ms = 50 the rounds run at waited = 0, 20 and 40 and append
  // three bytes; with 0 none is written.
  for (long waited = 0; waited < ms; waited += 20) {
    // The temporary stream closes at the end of the statement, so each byte reaches the file
    // before the sleep.
    std::ofstream(path, std::ios::app).put('x');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Skips exit handlers and buffered output copied from the parent by the fork.
  std::_Exit(0);
}

// Every thread of the parent, not just the one the kernel would pick for a process-wide
// signal, so that each blocking call there gets interrupted.
void signal_parent_threads() {
  const pid_t parent = ::getppid();
  // Linux lists each thread of a process here as a directory named by its thread id.
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return;
  // tgkill takes the process id as well, so a thread id reused by another process is not hit; a
  // thread that has ended meanwhile merely makes the call fail. SIGUSR1 ends a process by default,
  // so the parent must handle or ignore it.
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.')
      ::syscall(SYS_tgkill, parent, std::atoi(entry->d_name), SIGUSR1);
  ::closedir(dir);
}

void print_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    usage("cannot list /proc/self/fd");
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // atoi turns "." and ".." into 0, which would pass for standard input, hence the name test.
    // The descriptor that reads the listing is left out as well.
    if (entry->d_name[0] != '.' && fd != ::dirfd(dir))
      fds.push_back(fd);
  }
  ::closedir(dir);
  // Sorted as numbers, so 10 comes after 9 and the line can be compared as a whole.
  std::sort(fds.begin(), fds.end());
  std::string line;
  for (const int fd : fds)
    line += (line.empty() ? "" : " ") + std::to_string(fd);
  write_all(Stream::out, line + "\n");
}

// Copies the kernel's hexadecimal masks as they stand. Signal n is bit n - 1, so an ignored
// SIGTERM (15) shows as 4000 in SigIgn.
void print_signals() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string found;
  while (std::getline(status, line))
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:"))
      found += line + "\n";
  write_all(Stream::out, found);
}

// An ignored or blocked signal stays so across exec, so both the disposition and the mask are
// reset before the signal is sent.
void kill_self(int signal) {
  (void)::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal);
  // Reached when the signal does not end the process, as with SIGCHLD, whose default is to be
  // ignored.
  std::_Exit(103);
}

// With 0, 1 and 2 closed, descriptors opened for the runs below can get those very numbers. The
// verdict travels in the exit status, since standard output is gone by then.
int run_closed_stdio() {
  const auto self = support::current_executable();
  if (!self)
    return 1;
  ::close(0);
  ::close(1);
  ::close(2);
  support::ToolCommand echo_command{.program = self.value(), .arguments = {"echo"}};
  echo_command.set_body("ping\n");
  const auto echoed = support::run(echo_command);
  const auto listed =
      support::run(support::ToolCommand{.program = self.value(), .arguments = {"fds"}});
  // The first run must carry the body in and the output back; the second must find exactly the
  // three standard descriptors open in the child.
  const bool ok = echoed && echoed.value().success() && echoed.value().stdout_bytes == "ping\n" &&
                  listed && listed.value().stdout_bytes == "0 1 2\n";
  return ok ? 0 : 1;
}

// The tool's own process group is left empty behind it: stopping that group alone reaches
// neither the tool nor what it started.
void leave_group(const std::vector<std::string>& arguments, std::size_t& i) {
  if (++i >= arguments.size())
    usage("missing operand after leave-group");
  if (arguments[i] == "parent") {
    if (::setpgid(0, ::getpgid(::getppid())) != 0)
      usage("cannot join the parent's process group");
    return;
  }
  if (arguments[i] == "join") {
    if (++i >= arguments.size() || ::setpgid(0, static_cast<pid_t>(std::stol(arguments[i]))) != 0)
      usage("cannot join the process group given");
    return;
  }
  // Both operands after "new" must exist: with four arguments and i = 1 at "new", i + 2 = 3 is
  // still in range.
  if (arguments[i] != "new" || i + 2 >= arguments.size())
    usage("leave-group needs parent, join PGID, or new MS DIR");
  const long ms = std::stol(arguments[++i]);
  const std::string& directory = arguments[++i];
  leave_into_new_group(ms, directory + "/trace", directory);
}

}  // namespace

// Writes directly instead of through write_all, so a failed write cannot turn status 100 into 101.
void usage(std::string_view message) {
  const std::string line = "stub_tool: " + std::string(message) + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
  std::_Exit(100);
}

// The parent sees just the low eight bits of the status on POSIX: 256 arrives as 0.
void exit_with(std::uint32_t status) {
  // Its actions are done, and the threads of any run it made have ended.
  std::exit(static_cast<int>(status));  // NOLINT(concurrency-mt-unsafe)
}

void write_all(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::out ? 1 : 2;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      std::_Exit(101);
    }
    // A write may take part of the bytes: after 3 of 5, the loop goes on with the last 2.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (storm)
    signal_parent_threads();
}

// Returns after one successful read, which may give fewer bytes than size, so callers must loop
// until 0.
std::size_t read_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(0, buffer, size);
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      std::_Exit(102);
  }
}

// In a storm the wait is cut into 1 ms sleeps with a round of signals after each; the rounds add
// to the total time.
void sleep_ms(long ms) {
  if (!storm) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  for (long i = 0; i < ms; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    signal_parent_threads();
  }
}

void leave_grandchild(long ms, const std::string& text, const std::string& announce_in) {
  const pid_t pid = ::fork();
  if (pid < 0)
    usage("fork failed");
  if (pid == 0) {
    announce(announce_in);
    sleep_ms(ms);
    write_all(Stream::out, text);
    std::_Exit(0);
  }
}

void leave_detached(long ms, const std::string& path, const std::string& announce_in) {
  const pid_t pid = ::fork();
  if (pid < 0)
    usage("fork failed");
  if (pid == 0) {
    announce(announce_in);
    append_detached(ms, path);
  }
}

void leave_into_new_group(long ms, const std::string& path, const std::string& announce_in) {
  const pid_t pid = ::fork();
  if (pid < 0)
    usage("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Announced after setpgid, so whoever finds the file finds the process already in its new
    // group.
    announce(announce_in);
    append_detached(ms, path);
  }
  // Set from here too, so the group exists before this process joins it.
  ::setpgid(pid, pid);
  if (::setpgid(0, pid) != 0)
    usage("cannot join the new process group");
}

namespace {

// Announces first, under the process id that stays valid through execve.
[[noreturn]] void daemon_body(const std::string& announce_in, bool clear_environment) {
  announce(announce_in);
  for (int fd = 0; fd <= 2; ++fd)
    ::close(fd);
  // execve replaces the environment, so no variable inherited from the run remains in the process.
  if (clear_environment) {
    char sleep_name[] = "sleep";
    char hour[] = "3600";
    char* const argv[] = {sleep_name, hour, nullptr};
    char* const no_environment[] = {nullptr};
    ::execve("/bin/sleep", argv, no_environment);
    std::_Exit(127);
  }
  std::this_thread::sleep_for(std::chrono::hours(1));
  std::_Exit(0);
}

// Forks; in the child, runs `child` (which never returns).
template <typename Child>
pid_t fork_into(const Child& child) {
  const pid_t pid = ::fork();
  if (pid < 0)
    usage("fork failed");
  if (pid == 0)
    child();
  return pid;
}

}  // namespace

void leave_daemon(std::string_view shape, const std::string& announce_in) {
  if (shape == "new-group") {
    fork_into([&] {
      ::setpgid(0, 0);
      daemon_body(announce_in, false);
    });
  } else if (shape == "setsid" || shape == "cleared-environment") {
    // setsid fails for a group leader; a freshly forked child is not one.
    fork_into([&] {
      ::setsid();
      daemon_body(announce_in, shape == "cleared-environment");
    });
  } else if (shape == "double-fork") {
    const pid_t first = fork_into([&] {
      ::setsid();
      fork_into([&] { daemon_body(announce_in, false); });
      std::_Exit(0);
    });
    // Reaps the first child, so by the time this function returns the daemon's original parent has
    // exited.
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (shape == "outlived-parent") {
    fork_into([&] {
      ::setpgid(0, 0);
      fork_into([&] { daemon_body(announce_in, false); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(0);
    });
  } else if (shape == "heavy-parent") {
    // The daemon's parent takes a while to give up much memory on its way out, and hands the
    // daemon over only after: a look meanwhile sees neither with the run's mark.
    fork_into([&] {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
      // Forked before the mapping below, so the daemon has no share in that memory.
      fork_into([&] { daemon_body(announce_in, false); });
      constexpr std::size_t kSize = std::size_t{512} << 20;
      void* const memory =
          ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory != MAP_FAILED) {
        // Touching one byte in every 4096 makes the kernel supply real pages: 512 MiB takes 131072
        // writes. The volatile access keeps the compiler from dropping them.
        for (std::size_t at = 0; at < kSize; at += 4096)
          static_cast<volatile char*>(memory)[at] = 1;
      }
      std::_Exit(0);
    });
  } else {
    usage("unknown daemon shape: " + std::string(shape));
  }
}

// Leaves i on the last operand used: for "kill" at 0 and "9" at 1, i ends as 1. Just
// run-closed-stdio sets exit_status and done.
bool platform_action(const std::string& action, const std::vector<std::string>& arguments,
                     std::size_t& i, int& exit_status, bool& done) {
  if (action == "fds") {
    print_fds();
  } else if (action == "signals") {
    print_signals();
  } else if (action == "kill") {
    if (++i >= arguments.size())
      usage("missing operand after kill");
    kill_self(std::stoi(arguments[i]));
  } else if (action == "pgid") {
    write_all(Stream::out, std::to_string(::getpgrp()) + "\n");
  } else if (action == "escape") {
    if (++i >= arguments.size())
      usage("missing operand after escape");
    const long ms = std::stol(arguments[i]);
    // The child leaves the session and group but keeps the inherited standard streams open until
    // it exits.
    const pid_t pid = ::fork();
    if (pid < 0)
      usage("fork failed");
    if (pid == 0) {
      ::setsid();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    }
  } else if (action == "ignore-term") {
    (void)::signal(SIGTERM, SIG_IGN);
  } else if (action == "announce") {
    if (++i >= arguments.size())
      usage("missing operand after announce");
    announce(arguments[i]);
  } else if (action == "leave-group") {
    leave_group(arguments, i);
  } else if (action == "storm") {
    storm = true;
  } else if (action == "run-closed-stdio") {
    exit_status = run_closed_stdio();
    done = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace stub_tool
