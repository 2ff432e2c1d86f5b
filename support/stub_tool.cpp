// A child for the process tests. Its arguments are a list of actions done in order, e.g.
//   stub_tool out hello err-hex 00ff exit 3
// Actions:
//   exit N                 exit with status N at once
//   out TEXT, err TEXT     write TEXT to stdout / stderr
//   out-hex HEX, err-hex HEX   write the bytes HEX spells (so NUL can be sent)
//   both N                 write N patterned bytes to stdout and N to stderr, alternating
//                          chunks larger than a pipe holds
//   echo                   copy stdin to stdout until end of input
//   args                   print every remaining argument escaped, one per line, and stop
//   env NAME               print each environment entry called NAME escaped, one per line
//   fds                    print the open descriptors, e.g. "0 1 2"
//   signals                print the SigIgn and SigBlk lines of /proc/self/status
//   kill N                 kill itself with signal N (default disposition, unblocked)
//   grandchild MS TEXT     leave behind a process that holds stdout and stderr for MS
//                          milliseconds and then writes TEXT to stdout
//   sleep MS               sleep MS milliseconds
//   touch PATH             create the file PATH
//   wait-for PATH          wait until PATH exists
//   storm                  from now on send SIGUSR1 to every thread of the parent after each
//                          chunk written and every millisecond of a sleep
//   run-closed-stdio       close 0-2, run itself through support::run, exit 0 when the runs
//                          still came back exact, else 1
// Escaped text keeps bytes 0x21-0x7E except '\' and writes every other byte as \xHH.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/process.h"
#include "support/stub_tool_encoding.h"

extern "C" char** environ;

namespace {

using support::stub::escaped;
using support::stub::pattern;

bool storm = false;

[[noreturn]] void usage(std::string_view message) {
  const std::string line = "stub_tool: " + std::string(message) + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
  std::_Exit(100);
}

// Every thread of the parent, not just the one the kernel would pick for a process-wide
// signal, so that each blocking call there gets interrupted.
void signal_parent_threads() {
  const pid_t parent = ::getppid();
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.')
      ::syscall(SYS_tgkill, parent, std::atoi(entry->d_name), SIGUSR1);
  }
  ::closedir(dir);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      std::_Exit(101);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (storm)
    signal_parent_threads();
}

std::string from_hex(std::string_view hex) {
  std::optional<std::string> bytes = support::stub::from_hex(hex);
  if (!bytes)
    usage("not pairs of hex digits: " + std::string(hex));
  return *bytes;
}

void both(std::size_t size) {
  constexpr std::size_t chunk = 256 * 1024;
  constexpr std::size_t out_period = 23;
  constexpr std::size_t err_period = 19;
  const std::string out = pattern('a', out_period, chunk + out_period);
  const std::string err = pattern('A', err_period, chunk + err_period);
  for (std::size_t done = 0; done < size;) {
    const std::size_t count = std::min(chunk, size - done);
    write_all(1, std::string_view(out).substr(done % out_period, count));
    write_all(2, std::string_view(err).substr(done % err_period, count));
    done += count;
  }
}

void echo() {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(0, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      std::_Exit(102);
    if (count == 0)
      return;
    write_all(1, std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

void print_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    usage("cannot list /proc/self/fd");
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != ::dirfd(dir))
      fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string line;
  for (const int fd : fds)
    line += (line.empty() ? "" : " ") + std::to_string(fd);
  write_all(1, line + "\n");
}

void print_signals() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string found;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:"))
      found += line + "\n";
  }
  write_all(1, found);
}

void kill_self(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal);
  std::_Exit(103);
}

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

void grandchild(long ms, const std::string& text) {
  const pid_t pid = ::fork();
  if (pid < 0)
    usage("fork failed");
  if (pid == 0) {
    sleep_ms(ms);
    write_all(1, text);
    std::_Exit(0);
  }
}

bool exists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

int run_closed_stdio(const char* self) {
  ::close(0);
  ::close(1);
  ::close(2);
  support::ToolCommand echo_command{.program = self, .arguments = {"echo"}};
  echo_command.set_body("ping\n");
  const auto echoed = support::run(echo_command);
  const auto listed = support::run(support::ToolCommand{.program = self, .arguments = {"fds"}});
  const bool ok = echoed && echoed.value().success() && echoed.value().stdout_bytes == "ping\n" &&
                  listed && listed.value().stdout_bytes == "0 1 2\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto operand = [&](std::size_t& i) -> const std::string& {
    if (++i >= args.size())
      usage("missing operand after " + args[i - 1]);
    return args[i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& action = args[i];
    if (action == "exit") {
      std::exit(std::stoi(operand(i)));
    } else if (action == "out") {
      write_all(1, operand(i));
    } else if (action == "err") {
      write_all(2, operand(i));
    } else if (action == "out-hex") {
      write_all(1, from_hex(operand(i)));
    } else if (action == "err-hex") {
      write_all(2, from_hex(operand(i)));
    } else if (action == "both") {
      both(std::stoul(operand(i)));
    } else if (action == "echo") {
      echo();
    } else if (action == "args") {
      std::string lines;
      for (++i; i < args.size(); ++i)
        lines += escaped(args[i]) + "\n";
      write_all(1, lines);
    } else if (action == "env") {
      const std::string prefix = operand(i) + "=";
      std::string lines;
      for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with(prefix))
          lines += escaped(*entry) + "\n";
      }
      write_all(1, lines);
    } else if (action == "fds") {
      print_fds();
    } else if (action == "signals") {
      print_signals();
    } else if (action == "kill") {
      kill_self(std::stoi(operand(i)));
    } else if (action == "grandchild") {
      const long ms = std::stol(operand(i));
      grandchild(ms, operand(i));
    } else if (action == "sleep") {
      sleep_ms(std::stol(operand(i)));
    } else if (action == "touch") {
      std::ofstream(operand(i)).put('x');
    } else if (action == "wait-for") {
      const std::string& path = operand(i);
      while (!exists(path.c_str()))
        sleep_ms(5);
    } else if (action == "storm") {
      storm = true;
    } else if (action == "run-closed-stdio") {
      const auto self = support::current_executable();
      return self ? run_closed_stdio(self.value().c_str()) : 1;
    } else {
      usage("unknown action " + action);
    }
  }
  return 0;
}
