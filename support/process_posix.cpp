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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/file_descriptor.h"
#include "support/live_runs.h"
#include "support/process.h"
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
    ::kill(-pid_, SIGKILL);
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
  const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(start) + length) / page * page;
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)length;
#endif
}

// Reads to end of file, or until woken, straight into the buffer: each read gets as much room
// as the pipe holds, and the buffer is cut back to what arrived. On a read error (or no
// memory) the buffer is emptied, but the pipe is still drained where possible so the child
// never blocks on a full pipe.
void read_all(int fd, std::string& buffer, int wake) noexcept {
  char spill[16 * 1024];  // for end of file, and for output read only to be dropped
  bool failed = false;
  const auto fail = [&] {
    failed = true;
    std::string().swap(buffer);
  };
  for (;;) {
    if (!await(fd, POLLIN, wake))
      break;
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) < 0)
      pending = 0;
    const std::size_t size = buffer.size();
    ssize_t count = 0;
    if (failed || pending <= 0) {
      // Nothing waiting means end of file, so no room is made for it.
      count = ::read(fd, spill, sizeof spill);
      if (count > 0 && !failed) {
        if (detail::make_room(buffer, static_cast<std::size_t>(count), kOutputReservation))
          buffer.append(spill, static_cast<std::size_t>(count));
        else
          fail();
      }
    } else {
      const auto room = static_cast<std::size_t>(pending);
      if (!detail::make_room(buffer, room, kOutputReservation)) {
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
  }
}

// One byte that is never read: every poll on the read end sees it from then on.
void wake_up(int wake_write) noexcept {
  const char byte = 0;
  while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
}

// A run leaves the registry before it reaps its child, so a group id there always still
// belongs to that child (its zombie at least holds the number).
struct GroupRun {
  pid_t group;
  int wake_write;
};

struct StopGroups {
  static void one(const GroupRun& run) noexcept {
    ::kill(-run.group, SIGKILL);
    wake_up(run.wake_write);
  }
  static void all(const std::map<std::uint64_t, GroupRun>& runs) noexcept {
    for (const auto& [id, run] : runs)
      ::kill(-run.group, SIGTERM);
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

enum class ExitWait { exited, time_passed };

// Waits until the child has exited, leaving it unreaped so that its number (and so its group
// id) stays its own, or until the deadline.
Result<ExitWait> wait_for_exit(pid_t pid, const Fd& exit_fd, std::optional<Clock::time_point> until,
                               const std::filesystem::path& program) {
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
    if (exit_fd) {
      pollfd fds[1] = {{exit_fd.get(), POLLIN, 0}};
      ::poll(fds, 1, until ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : -1);
    } else {
      // Without an exit descriptor: look again every few milliseconds.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// SIGTERM to the group, then SIGKILL once the leader has exited or the grace has passed.
void stop_group(pid_t pid, const Fd& exit_fd, const std::filesystem::path& program) {
  ::kill(-pid, SIGTERM);
  (void)wait_for_exit(pid, exit_fd, Clock::now() + kStopGrace, program);
  ::kill(-pid, SIGKILL);
}

// Whether a process other than a zombie is in the group. A zombie stays in it until its new
// parent reaps it, which some init processes never do; only /proc tells the two apart, and
// without it every member counts as alive.
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0)
    return false;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error)
    return true;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid pgrp ...": the name may hold anything, so parse after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z' &&
        state != 'X')
      return true;
  }
  return false;
}

// Returns whether anything of the group is still alive after up to `patience`.
bool wait_for_group_to_empty(pid_t group, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (group_has_live_member(group)) {
    if (Clock::now() >= until)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// After the leader is reaped: whatever of its group is left (it still holds the group id).
// Returns whether there was anything to stop.
bool stop_leftovers(pid_t group) {
  if (!wait_for_group_to_empty(group, kExitGrace))
    return false;
  ::kill(-group, SIGTERM);
  wait_for_group_to_empty(group, kStopGrace);
  ::kill(-group, SIGKILL);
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

// How long, after the limit, output held by a process outside the group is waited for.
constexpr std::chrono::milliseconds kAbandonGrace{500};

// What the threads of one run share with the thread in run().
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  int readers_left = 2;
};

// Feeds the body, drains both outputs and waits for the child, within the time limit.
Result<ToolOutput> collect(const ToolCommand& command, Started& started) {
  ToolOutput output;
  Pipe wake;
  if (const std::error_code error = make_pipe(wake)) {
    started.child.stop();
    return Error{"create a pipe for", command.program, error, {}};
  }
  const pid_t pid = started.child.pid();
  RunRegistry::Registration registration(registry(), GroupRun{pid, wake.write.get()});
  const Fd exit_fd = open_exit_descriptor(pid);
  Progress progress;
  const auto read_into = [&](int fd, std::string& buffer) {
    read_all(fd, buffer, wake.read.get());
    const std::lock_guard lock(progress.mutex);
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
    stdout_reader =
        start_thread([&] { read_into(started.stdout_read.get(), output.stdout_bytes); });
    stderr_reader =
        start_thread([&] { read_into(started.stderr_read.get(), output.stderr_bytes); });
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
  std::optional<Clock::time_point> give_up;  // when output held after the stop is abandoned
  const auto stop_for_limit = [&] {
    output.timed_out = true;
    stop_group(pid, exit_fd, program);
    give_up = Clock::now() + kAbandonGrace;
  };

  Result<ExitWait> exited = wait_for_exit(pid, exit_fd, deadline, program);
  if (exited && exited.value() == ExitWait::time_passed) {
    stop_for_limit();
    exited = wait_for_exit(pid, exit_fd, std::nullopt, program);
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
      std::optional<Clock::time_point> next;
      const auto consider = [&](std::optional<Clock::time_point> when) {
        if (when && (!next || *when < *next))
          next = when;
      };
      if (!noticed && command.on_output_held)
        consider(exit_time + kOutputHeldNotice);
      if (!output.timed_out)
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
      if (!output.timed_out && deadline && now >= *deadline)
        stop_for_limit();
      if (give_up && now >= *give_up) {
        output.output_abandoned = true;
        wake_up(wake.write.get());
      }
      lock.lock();
      if (output.output_abandoned)
        break;
    }
  }
  // Nobody reads the rest of the body now that the child is gone.
  wake_up(wake.write.get());
  if (writer.joinable())
    writer.join();
  stdout_reader.join();
  stderr_reader.join();
  registration.end();
  Result<std::uint32_t> status = started.child.wait(program);
  if (!status)
    return status.error();
  output.status = status.value();
  output.stopped_leftovers = stop_leftovers(pid) && !output.timed_out;
  return output;
}

}  // namespace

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
