#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/file_descriptor.h"
#include "support/live_runs.h"
#include "support/process.h"
#include "support/process_stat_posix.h"
#include "support/process_testing.h"
#include "support/standard_streams.h"

namespace support {

namespace {

std::error_code os_error(int value) {
  return {value, std::system_category()};
}

using Fd = FileDescriptor;

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe end on 0-2 would be overwritten by the child's own dup2 onto that number.
std::error_code move_above_standard(Fd& fd) {
  if (fd.get() > 2)
    return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0)
    return os_error(errno);
  fd = Fd(moved);
  return {};
}

std::error_code make_pipe(Pipe& pipe) {
  int ends[2];
  // Close-on-exec from the start: a child spawned by anyone else never inherits these.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return os_error(errno);
  pipe.read = Fd(ends[0]);
  pipe.write = Fd(ends[1]);
  if (const std::error_code error = move_above_standard(pipe.read))
    return error;
  return move_above_standard(pipe.write);
}

void enlarge_pipe(const Fd& fd) {
#ifdef F_SETPIPE_SZ
  constexpr int kPipeSize = 1024 * 1024;
  ::fcntl(fd.get(), F_SETPIPE_SZ, kPipeSize);
#else
  (void)fd;
#endif
}

std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct SpawnAttributes {
  posix_spawnattr_t value;
  int error = posix_spawnattr_init(&value);

  SpawnAttributes() = default;
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (error == 0)
      posix_spawnattr_destroy(&value);
  }
};

struct FileActions {
  posix_spawn_file_actions_t value;
  int error = posix_spawn_file_actions_init(&value);

  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (error == 0)
      posix_spawn_file_actions_destroy(&value);
  }
};

// The owned strings and the null-terminated pointer array execve wants.
class CStrings {
 public:
  void push_back(std::string value) { strings_.push_back(std::move(value)); }
  char* const* get() {
    pointers_.clear();
    for (std::string& value : strings_)
      pointers_.push_back(value.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Until it is reaped the child's number is its own, whichever group it has moved to since: the
// child is signalled by that number as well as its first group, and so is the group it is in
// now, unless that is the suite's own.
void signal_tool(pid_t pid, int signal) noexcept {
  ::kill(-pid, signal);
  ::kill(pid, signal);
  const pid_t group = ::getpgid(pid);
  if (group > 0 && group != pid && group != ::getpgrp())
    ::kill(-group, signal);
}

// A started child. Until it has been waited for it is killed and reaped when the owner goes,
// so no path out of run() leaves a running or zombie child behind.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  void adopt(pid_t pid) { pid_ = pid; }
  void forget() noexcept { pid_ = -1; }
  pid_t pid() const { return pid_; }

  // The whole group: whatever the child started goes with it.
  void stop() noexcept {
    if (pid_ <= 0)
      return;
    signal_tool(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Afterwards the pid is never used again, whatever the outcome: once wait has failed the
  // number may belong to a stranger.
  Result<std::uint32_t> wait(const std::filesystem::path& program) {
    int status = 0;
    pid_t result = 0;
    do {
      result = ::waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    const int error = result < 0 ? errno : 0;
    pid_ = -1;
    // ECHILD (SIGCHLD ignored, child reaped by someone else) says nothing about success.
    if (error != 0)
      return Error{"wait for", program, os_error(error), {}};
    if (WIFEXITED(status))
      return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
      return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return Error{"wait for", program, {}, "unexpected wait status " + std::to_string(status)};
  }

 private:
  pid_t pid_ = -1;
};

// The inherited environment less the removed names, with every override in place of the
// entries of the same name (getenv would see only the first of two), new names appended in
// order, last value winning.
CStrings child_environment(const ToolCommand& command) {
  std::map<std::string, std::string, std::less<>> overrides;
  for (const auto& [name, value] : command.environment)
    overrides[name] = value;
  const std::set<std::string, std::less<>> removed(command.removed_environment.begin(),
                                                   command.removed_environment.end());
  std::set<std::string_view> placed;
  CStrings entries;
  for (const std::string& entry : environment_entries()) {
    const std::string_view line(entry);
    const std::string_view name = line.substr(0, line.find('='));
    const auto found = overrides.find(name);
    if (found == overrides.end()) {
      if (!removed.contains(name))
        entries.push_back(std::string(line));
    } else if (placed.insert(found->first).second) {
      entries.push_back(found->first + '=' + found->second);
    }
  }
  for (const auto& override_entry : command.environment) {
    const std::string& name = override_entry.first;
    if (placed.insert(name).second)
      entries.push_back(name + '=' + overrides.find(name)->second);
  }
  return entries;
}

using Clock = std::chrono::steady_clock;

// Whether the wake-up pipe has been written to: then every thread of the run stops its I/O.
bool woken(const pollfd& wake) {
  return (wake.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Waits for events on fd or a wake-up; false once woken or on a poll failure.
bool await(int fd, short events, int wake) noexcept {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (woken(fds[1]))
      return false;
    if (fds[0].revents != 0)
      return true;
  }
}

// SIGPIPE stays blocked in this thread only: a child that exits before reading its body must
// neither kill the suite nor change the suite's dispositions (which the child would inherit).
// Non-blocking, so that a wake-up ends it even when nobody reads the pipe.
void write_body(Fd& fd, std::string_view body, int wake) noexcept {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0)
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  bool broken = false;
  while (!body.empty()) {
    const ssize_t written = ::write(fd.get(), body.data(), body.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN && await(fd.get(), POLLOUT, wake))
        continue;
      broken = errno == EPIPE;
      break;  // any write error only means the child stopped reading
    }
    body.remove_prefix(static_cast<std::size_t>(written));
  }
  fd.reset();
  if (broken) {
    // Consume the SIGPIPE our write left pending on this thread.
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
}

// A reader grows its buffer straight to this once output outgrows the first one: Linux commits
// anonymous pages only as they are written, so what is never written costs address space only.
#ifdef __linux__
constexpr std::size_t kOutputReservation = std::size_t{64} << 20;
#else
constexpr std::size_t kOutputReservation = 0;
#endif

// Faults in the pages a read is about to fill, in one call rather than one fault per page.
void populate(char* start, std::size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (address + page - 1) / page * page;
  const std::uintptr_t last = (address + length) / page * page;
  // The pointer handed on is derived from start itself, not made from an integer.
  if (last > first)
    (void)::madvise(start + (first - address), last - first, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)length;
#endif
}

// Reads to end of file, or until woken, straight into the buffer: each read gets as much room
// as the pipe holds, and the buffer is cut back to what arrived. On a read error (or no
// memory) the buffer is emptied, but the pipe is still drained where possible so the child
// never blocks on a full pipe. Returns true, and stops reading, once more than `limit` bytes
// came; the buffer then holds the first `limit`.
bool read_all(int fd, std::string& buffer, std::size_t limit, int wake) noexcept {
  char spill[16 * 1024];  // for end of file, and for output read only to be dropped
  bool failed = false;
  std::size_t total = 0;  // kept or not
  const std::size_t reservation = std::min(kOutputReservation, limit);
  const auto fail = [&] {
    failed = true;
    std::string().swap(buffer);
  };
  for (;;) {
    detail::before_read();
    if (!await(fd, POLLIN, wake))
      break;
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) < 0)
      pending = 0;
    // One byte past the limit is all it takes to know it was passed.
    const std::size_t wanted = limit - total == SIZE_MAX ? SIZE_MAX : limit - total + 1;
    const std::size_t size = buffer.size();
    ssize_t count = 0;
    if (failed || pending <= 0) {
      // Nothing waiting means end of file, so no room is made for it.
      count = ::read(fd, spill, std::min(sizeof spill, wanted));
      if (count > 0 && !failed) {
        if (detail::make_room(buffer, static_cast<std::size_t>(count), reservation))
          buffer.append(spill, static_cast<std::size_t>(count));
        else
          fail();
      }
    } else {
      const auto room = std::min(static_cast<std::size_t>(pending), wanted);
      if (!detail::make_room(buffer, room, reservation)) {
        fail();
        continue;
      }
      populate(buffer.data() + size, room);
      buffer.resize(size + room);  // within the capacity: cannot throw
      count = ::read(fd, buffer.data() + size, room);
      buffer.resize(size + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      if (count < 0)
        fail();
      break;
    }
    total += static_cast<std::size_t>(count);
    if (total > limit) {
      if (!failed)
        buffer.resize(limit);  // smaller: cannot throw
      return true;
    }
  }
  return false;
}

// One byte that is never read: every poll on the read end sees it from then on.
void wake_up(int wake_write) noexcept {
  const char byte = 0;
  while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
}

// A run leaves the registry before it reaps its child, so a number there always still belongs
// to that child (its zombie at least holds it), and so does its first group id.
struct GroupRun {
  pid_t pid;
  int wake_write;
};

struct StopGroups {
  static void one(const GroupRun& run) noexcept {
    signal_tool(run.pid, SIGKILL);
    wake_up(run.wake_write);
  }
  static void all(const std::map<std::uint64_t, GroupRun>& runs) noexcept {
    for (const auto& [id, run] : runs)
      signal_tool(run.pid, SIGTERM);
    if (!runs.empty())
      std::this_thread::sleep_for(kStopGrace);
    for (const auto& [id, run] : runs)
      one(run);
  }
};

using RunRegistry = detail::LiveRuns<GroupRun, StopGroups>;

RunRegistry& registry() {
  static RunRegistry instance;
  return instance;
}

// A descriptor that reports readiness when the process exits, where the kernel has them.
Fd open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0)
    return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return Fd();
}

enum class ExitWait { exited, time_passed, noticed };

// Waits until the child has exited, leaving it unreaped so that its number (and so its group
// id) stays its own, until the deadline, or until `notice` (when not -1) becomes readable.
Result<ExitWait> wait_for_exit(pid_t pid, const Fd& exit_fd, std::optional<Clock::time_point> until,
                               int notice, const std::filesystem::path& program) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR)
        continue;
      return Error{"wait for", program, os_error(errno), {}};
    }
    if (info.si_pid == pid)
      return ExitWait::exited;
    auto left = std::chrono::milliseconds(10);
    if (until) {
      const auto now = Clock::now();
      if (now >= *until)
        return ExitWait::time_passed;
      left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    }
    pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {notice, POLLIN, 0}};
    // Without an exit descriptor: look again every few milliseconds (poll skips a -1).
    int timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    if (!exit_fd)
      timeout = std::min(timeout, 10);
    else if (!until)
      timeout = -1;
    if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      return ExitWait::noticed;
  }
}

// SIGTERM to the group, then SIGKILL once the leader has exited or the grace has passed.
void stop_group(pid_t pid, const Fd& exit_fd, const std::filesystem::path& program) {
  signal_tool(pid, SIGTERM);
  (void)wait_for_exit(pid, exit_fd, Clock::now() + kStopGrace, -1, program);
  signal_tool(pid, SIGKILL);
}

using Groups = std::array<pid_t, 2>;  // 0: no group

// Whether a process other than a zombie is in one of the groups. A zombie stays in its group
// until its new parent reaps it, which some init processes never do; only /proc tells the two
// apart, and without it every member counts as alive. A process that ends during the scan is
// simply gone.
bool has_live_member(const Groups& groups) {
  if (std::none_of(groups.begin(), groups.end(),
                   [](pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }))
    return false;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc)
    return true;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const char* const end = entry->d_name + std::char_traits<char>::length(entry->d_name);
    const auto [stop, error] = std::from_chars(entry->d_name, end, pid);
    if (error != std::errc() || stop != end)
      continue;
    const std::optional<detail::ProcessStat> stat =
        detail::read_process_stat(detail::open_process_stat(pid));
    // Kernel threads are in group 0, which stands for "none" here.
    if (stat && stat->group > 0 && stat->state != 'Z' && stat->state != 'X' &&
        std::find(groups.begin(), groups.end(), stat->group) != groups.end())
      return true;
  }
  return false;
}

// Returns whether anything of the groups is still alive after up to `patience`.
bool wait_for_groups_to_empty(const Groups& groups, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (has_live_member(groups)) {
    if (Clock::now() >= until)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void signal_groups(const Groups& groups, int signal) {
  for (const pid_t group : groups) {
    if (group > 0)
      ::kill(-group, signal);
  }
}

// After the leader is reaped: whatever is left of its first group (which keeps the id) and of
// the group it had moved to. Returns whether there was anything to stop.
bool stop_leftovers(const Groups& groups) {
  if (!wait_for_groups_to_empty(groups, kExitGrace))
    return false;
  signal_groups(groups, SIGTERM);
  wait_for_groups_to_empty(groups, kStopGrace);
  signal_groups(groups, SIGKILL);
  return true;
}

template <typename Function>
std::jthread start_thread(Function&& function) {
  detail::before_thread_creation();
  return std::jthread(std::forward<Function>(function));
}

// A process group of its own, default dispositions and an empty mask in the child, whatever the
// suite (or its own parent) set up.
int reset_child_signals(SpawnAttributes& attributes) {
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  int error = attributes.error;
  if (error == 0)
    error = posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
  if (error == 0)
    error = posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  // A process group of its own, so that it can be stopped with whatever it starts.
  if (error == 0)
    error = posix_spawnattr_setpgroup(&attributes.value, 0);
  if (error == 0)
    error = posix_spawnattr_setflags(
        &attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  return error;
}

// The child's standard streams onto its pipe ends, and nothing else inherited.
int route_standard_streams(FileActions& actions, const Pipe& input, const Pipe& output,
                           const Pipe& errors) {
  int error = actions.error;
  if (error == 0)
    error = posix_spawn_file_actions_adddup2(&actions.value, input.read.get(), 0);
  if (error == 0)
    error = posix_spawn_file_actions_adddup2(&actions.value, output.write.get(), 1);
  if (error == 0)
    error = posix_spawn_file_actions_adddup2(&actions.value, errors.write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the suite inherited without close-on-exec must not reach the tool either.
  if (error == 0)
    error = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
#endif
  return error;
}

// A started child and the parent's ends of its three pipes.
struct Started {
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
  Child child;
};

Result<void> start(const ToolCommand& command, Started& started) {
  CStrings argv;
  argv.push_back(command.program.native());
  for (const std::string& argument : command.arguments)
    argv.push_back(argument);
  CStrings envp = child_environment(command);
  SpawnAttributes attributes;
  if (const int error = reset_child_signals(attributes))
    return Error{"spawn", command.program, os_error(error), {}};

  // Every spawn in the process goes through here, so a child only ever holds its own ends.
  const std::lock_guard lock(spawn_mutex());
  // Else pipes could land on 0-2 and the suite's own output go into a child's pipe.
  open_missing_standard_streams();
  Pipe input;
  Pipe output;
  Pipe errors;
  for (Pipe* pipe : {&input, &output, &errors}) {
    if (const std::error_code pipe_error = make_pipe(*pipe))
      return Error{"create pipes for", command.program, pipe_error, {}};
  }
  // Fewer, larger reads for tools that print a lot; where the system refuses, the default stays.
  for (const Pipe* pipe : {&output, &errors})
    enlarge_pipe(pipe->read);
  FileActions actions;
  int error = route_standard_streams(actions, input, output, errors);
  pid_t pid = 0;
  if (error == 0)
    error = posix_spawn(&pid, command.program.c_str(), &actions.value, &attributes.value,
                        argv.get(), envp.get());
  // glibc reports a failed exec (ENOENT, EACCES, ENOEXEC) here rather than as exit 127.
  if (error != 0)
    return Error{"spawn", command.program, os_error(error), {}};
  started.child.adopt(pid);
  started.stdin_write = std::move(input.write);
  started.stdout_read = std::move(output.read);
  started.stderr_read = std::move(errors.read);
  // The child's ends close here, still under the lock.
  return {};
}

// What the threads of one run share with the thread in run().
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  int readers_left = 2;
  std::array<bool, 2> finished{};  // by OutputStream
  std::optional<OutputStream> overflowed{};
};

// Whether something still holds an output whose reader has not finished; a pipe whose every
// writer has gone reports POLLHUP, even with data left in it.
bool held_open(const std::array<int, 2>& fds, const std::array<bool, 2>& finished) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (finished[i])
      continue;
    pollfd fd{fds[i], POLLIN, 0};
    if (::poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) == 0)
      return true;
  }
  return false;
}

// Feeds the body, drains both outputs and waits for the child, within the time limit.
Result<ToolOutput> collect(const ToolCommand& command, Started& started) {
  ToolOutput output;
  Pipe wake;
  Pipe notice;  // a reader passed the output limit
  for (Pipe* pipe : {&wake, &notice}) {
    if (const std::error_code error = make_pipe(*pipe)) {
      started.child.stop();
      return Error{"create a pipe for", command.program, error, {}};
    }
  }
  const pid_t pid = started.child.pid();
  RunRegistry::Registration registration(registry(), GroupRun{pid, wake.write.get()});
  const Fd exit_fd = open_exit_descriptor(pid);
  const std::size_t limit = command.output_limit.value_or(SIZE_MAX);
  Progress progress;
  const auto read_into = [&](int fd, std::string& buffer, OutputStream stream) {
    const bool overflowed = read_all(fd, buffer, limit, wake.read.get());
    const std::lock_guard lock(progress.mutex);
    if (overflowed && !progress.overflowed) {
      progress.overflowed = stream;
      wake_up(notice.write.get());
    }
    progress.finished[static_cast<std::size_t>(stream)] = true;
    --progress.readers_left;
    progress.changed.notify_all();
  };
  // Destroyed before `started`: on every way out the threads are woken and joined first, and
  // a child still running is stopped so that they can finish.
  std::jthread writer;
  std::jthread stdout_reader;
  std::jthread stderr_reader;
  struct Wake {
    int fd;
    ~Wake() { wake_up(fd); }
  } const wake_on_exit{wake.write.get()};
  if (!command.body)
    started.stdin_write.reset();  // the child reads end of input at once
  try {
    stdout_reader = start_thread([&] {
      read_into(started.stdout_read.get(), output.stdout_bytes, OutputStream::standard_output);
    });
    stderr_reader = start_thread([&] {
      read_into(started.stderr_read.get(), output.stderr_bytes, OutputStream::standard_error);
    });
    if (command.body)
      writer =
          start_thread([&] { write_body(started.stdin_write, *command.body, wake.read.get()); });
  } catch (const std::system_error& refused) {
    started.child.stop();
    throw std::system_error(refused.code(), "failed to spawn thread");
  }

  const std::filesystem::path& program = command.program;
  std::optional<Clock::time_point> deadline;
  if (command.time_limit)
    deadline = Clock::now() + *command.time_limit;
  bool stopped = false;
  std::optional<Clock::time_point> give_up;  // when output still open after the stop is abandoned
  const auto stop = [&] {
    stopped = true;
    stop_group(pid, exit_fd, program);
    give_up = Clock::now() + kAbandonGrace;
  };

  Result<ExitWait> exited = wait_for_exit(pid, exit_fd, deadline, notice.read.get(), program);
  if (exited && exited.value() != ExitWait::exited) {
    output.timed_out = exited.value() == ExitWait::time_passed;
    stop();
    exited = wait_for_exit(pid, exit_fd, std::nullopt, -1, program);
  }
  if (!exited) {
    // The number may no longer be the child's: wake the threads rather than signal anyone.
    started.child.forget();
    return exited.error();
  }
  const auto exit_time = Clock::now();
  bool noticed = false;
  {
    std::unique_lock lock(progress.mutex);
    while (progress.readers_left > 0) {
      if (progress.overflowed && !stopped) {
        lock.unlock();
        stop();
        lock.lock();
        continue;
      }
      std::optional<Clock::time_point> next;
      const auto consider = [&](std::optional<Clock::time_point> when) {
        if (when && (!next || *when < *next))
          next = when;
      };
      if (!noticed && command.on_output_held)
        consider(exit_time + kOutputHeldNotice);
      if (!stopped)
        consider(deadline);
      consider(give_up);
      if (!next) {
        progress.changed.wait(lock);
        continue;
      }
      if (progress.changed.wait_until(lock, *next) != std::cv_status::timeout)
        continue;
      const auto now = Clock::now();
      lock.unlock();
      if (!noticed && command.on_output_held && now >= exit_time + kOutputHeldNotice) {
        noticed = true;
        command.on_output_held(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - exit_time));
      }
      if (!stopped && deadline && now >= *deadline) {
        // The program itself is gone: what the limit stops is what still holds its output.
        output.timed_out = true;
        output.exited_before_limit = true;
        stop();
      }
      lock.lock();
      if (give_up && now >= *give_up && progress.readers_left > 0) {
        output.output_abandoned = true;
        output.output_held_outside =
            held_open({started.stdout_read.get(), started.stderr_read.get()}, progress.finished);
        wake_up(wake.write.get());
        break;
      }
    }
  }
  // Nobody reads the rest of the body now that the child is gone.
  wake_up(wake.write.get());
  if (writer.joinable())
    writer.join();
  stdout_reader.join();
  stderr_reader.join();
  output.overflowed = progress.overflowed;
  registration.end();
  // Taken before the reaping, while the number is still the child's.
  const pid_t moved_to = ::getpgid(pid);
  Result<std::uint32_t> status = started.child.wait(program);
  if (!status)
    return status.error();
  output.status = status.value();
  Groups groups{pid, 0};
  if (moved_to > 0 && moved_to != pid && moved_to != ::getpgrp())
    groups[1] = moved_to;
  output.stopped_leftovers = stop_leftovers(groups) && !stopped;
  return output;
}

}  // namespace

FileDescriptor detail::open_process_stat(pid_t pid) noexcept {
  char path[32] = "/proc/";
  const auto [end, error] = std::to_chars(path + 6, path + sizeof path - 6, pid);
  if (error != std::errc())
    return {};
  std::char_traits<char>::copy(end, "/stat", 6);
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

std::optional<detail::ProcessStat> detail::read_process_stat(const FileDescriptor& stat) noexcept {
  if (!stat)
    return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name is at most 64 bytes (a kernel worker's), and
  // the fields up to pgrp fit in the rest.
  char line[256];
  std::size_t size = 0;
  while (size < sizeof line) {
    const ssize_t count = ::read(stat.get(), line + size, sizeof line - size);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::nullopt;  // ESRCH: it is gone
    if (count == 0)
      break;
    size += static_cast<std::size_t>(count);
  }
  // The name may hold anything, so parse after the last ')'.
  const std::string_view text(line, size);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size())
    return std::nullopt;
  ProcessStat result;
  result.state = text[close + 2];
  const char* at = text.data() + close + 3;
  const char* const end = text.data() + text.size();
  long parent = 0;
  auto parsed = std::from_chars(at + 1, end, parent);
  if (parsed.ec != std::errc() || parsed.ptr == end)
    return std::nullopt;
  parsed = std::from_chars(parsed.ptr + 1, end, result.group);
  if (parsed.ec != std::errc())
    return std::nullopt;
  return result;
}

Result<ToolOutput> run(const ToolCommand& command) {
  if (std::optional<Error> invalid = invalid_command(command))
    return std::move(*invalid);
  Started started;
  if (Result<void> spawned = start(command, started); !spawned)
    return spawned.error();
  return collect(command, started);
}

std::size_t stop_all_runs() noexcept {
  return registry().stop_all();
}

void testing::allow_runs_again() {
  registry().allow_again();
}

}  // namespace support
