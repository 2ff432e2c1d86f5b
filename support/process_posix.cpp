#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/file_descriptor.h"
#include "support/process.h"
#include "support/process_os.h"
#include "support/process_stat_posix.h"
#include "support/standard_streams.h"

extern "C" char** environ;

namespace support {

namespace {

using Fd = FileDescriptor;
using Clock = std::chrono::steady_clock;

// Every process a run starts has this variable: the marks of the runs it descends from, innermost
// last, separated by spaces. What a program leaves is told by it once this process adopts it.
constexpr std::string_view kRunMarkVariable = "SUPERVISOR_RUN_MARK";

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

// One of posix_spawn's objects, destroyed only when it was made.
template <typename Value, int (*make)(Value*), int (*destroy)(Value*)>
struct SpawnObject {
  Value value;
  int error = make(&value);

  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (error == 0)
      destroy(&value);
  }
};

using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;

// The owned strings and the null-terminated pointer array execve wants. Entries may also point
// at strings it does not own (the suite's own environment, as it stands).
class CStrings {
 public:
  void push_back(std::string value) { strings_.push_back(std::move(value)); }
  void push_back_unowned(char* value) { unowned_.push_back(value); }
  char* const* get() {
    pointers_ = unowned_;
    for (std::string& value : strings_)
      pointers_.push_back(value.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> unowned_;
  std::vector<char*> pointers_;
};

// The inherited environment less the removed names, with every override in place of the
// entries of the same name (getenv would see only the first of two), new names appended in
// order, last value winning, and the run's mark after the marks inherited. A command that
// changes nothing gets the suite's other entries as they are, without copying them: only the
// array is its own, in case another thread sets a variable.
CStrings child_environment(const ToolCommand& command, std::string_view mark) {
  CStrings entries;
  const std::string mark_entry = std::string(kRunMarkVariable) + '=';
  std::string marks = mark_entry;
  const auto inherit_marks = [&](std::string_view line) {
    if (!line.starts_with(mark_entry))
      return false;
    marks.append(line.substr(mark_entry.size())).push_back(' ');
    return true;
  };
  if (command.environment.empty() && command.removed_environment.empty()) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      if (!inherit_marks(*entry))
        entries.push_back_unowned(*entry);
    entries.push_back(marks.append(mark));
    return entries;
  }
  std::map<std::string, std::string, std::less<>> overrides;
  for (const auto& [name, value] : command.environment)
    overrides[name] = value;
  const std::set<std::string, std::less<>> removed(command.removed_environment.begin(),
                                                   command.removed_environment.end());
  std::set<std::string_view> placed{kRunMarkVariable};
  for (const std::string& entry : environment_entries()) {
    const std::string_view line(entry);
    if (inherit_marks(line))
      continue;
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
  entries.push_back(marks.append(mark));
  return entries;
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

// Until it is reaped the child's number is its own, whichever group it has moved to since: the
// child is signalled by that number as well as its first group.
void signal_tool(pid_t pid, int signal) noexcept {
  if (pid <= 0)
    return;  // no program: -1 would reach every process there is
  ::kill(-pid, signal);
  ::kill(pid, signal);
}

// The process id a /proc entry is named after, if it is one.
std::optional<pid_t> pid_named(const char* name) noexcept {
  pid_t pid = 0;
  const char* const end = name + std::char_traits<char>::length(name);
  const auto [stop, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || stop != end)
    return std::nullopt;
  return pid;
}

// Calls found(pid, stat) for each process /proc lists until it returns true, and says whether one
// did; without /proc, nullopt. A process that ends during the scan is simply gone.
template <typename Found>
std::optional<bool> any_process(const Found& found) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc)
    return std::nullopt;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::optional<pid_t> pid = pid_named(entry->d_name);
    if (!pid)
      continue;
    const std::optional<detail::ProcessStat> stat =
        detail::read_process_stat(detail::open_process_stat(*pid));
    if (stat && found(*pid, *stat))
      return true;
  }
  return false;
}

// Whether a process other than a zombie, and other than `except`, is in the group. A zombie
// stays in its group until its new parent reaps it, which some init processes never do; only
// /proc tells the two apart, and without it every member counts as alive.
bool has_live_member(pid_t group, pid_t except) noexcept {
  if (group <= 0 || ::kill(-group, 0) != 0)
    return false;
  return any_process([&](pid_t pid, const detail::ProcessStat& stat) {
           return pid != except && stat.group == group && stat.state != 'Z' && stat.state != 'X';
         })
      .value_or(true);
}

// Whether orphans are this process's to reap: then what a run's program leaves outside its
// group, in whatever group or session, ends up among this process's children.
std::atomic<bool> adopting{false};

// Every program a run started and has not reaped yet: what only its own run may wait for.
struct LivePrograms {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LivePrograms& live_programs() {
  static auto* const programs = new LivePrograms;
  return *programs;
}

void forget_program(pid_t pid) noexcept {
  LivePrograms& programs = live_programs();
  const std::lock_guard lock(programs.mutex);
  programs.pids.erase(pid);
}

// A whole /proc file of the process; none when it cannot be opened (the process has gone, or
// the file does not exist). A zombie's environ is empty.
std::optional<std::string> read_proc_file(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

// This process's children, those it adopted among them. The kernel hands an orphan to the first
// thread of its new parent that is alive, this process's first thread, so that thread's list
// holds every orphan; without such lists (a kernel built without them), every process whose
// parent this is.
std::vector<pid_t> own_children() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  if (const std::optional<std::string> listed =
          read_proc_file(self, "task/" + std::to_string(self) + "/children")) {
    const char* at = listed->data();
    const char* const end = at + listed->size();
    while (at < end) {
      pid_t pid = 0;
      const auto [next, error] = std::from_chars(at, end, pid);
      if (error != std::errc())
        break;
      children.push_back(pid);
      at = next + 1;  // past the space
    }
    return children;
  }
  (void)any_process([&](pid_t pid, const detail::ProcessStat& stat) {
    if (stat.parent == self)
      children.push_back(pid);
    return false;
  });
  return children;
}

// Whether the environment holds the run's mark in its variable. A process may have cleared or
// overwritten its environment: then it carries none.
bool carries_mark(std::string_view environment, std::string_view mark) {
  const std::string entry = std::string(kRunMarkVariable) + '=';
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string_view::npos)
      end = environment.size();
    std::string_view line = environment.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(entry))
      continue;
    line.remove_prefix(entry.size());
    while (!line.empty()) {
      const std::size_t space = std::min(line.find(' '), line.size());
      if (line.substr(0, space) == mark)
        return true;
      line.remove_prefix(std::min(space + 1, line.size()));
    }
  }
  return false;
}

// The processes this process adopted that carry the run's mark, zombies aside (they carry no
// environment any more). A run's own program carries its mark too, and is a child of the thread
// that started it, which may be the first: it is never among them, so that only its run reaps it.
std::vector<pid_t> adopted_with_mark(std::string_view mark) {
  std::vector<pid_t> marked;
  if (!adopting.load() || mark.empty())
    return marked;
  for (const pid_t pid : own_children())
    if (carries_mark(read_proc_file(pid, "environ").value_or(""), mark))
      marked.push_back(pid);
  LivePrograms& programs = live_programs();
  const std::lock_guard lock(programs.mutex);
  std::erase_if(marked, [&](pid_t pid) { return programs.pids.contains(pid); });
  return marked;
}

// How long a process killed among those adopted is waited for; only one stuck in the kernel
// (a hung network file system) takes longer, and is then left for the suite's end.
constexpr std::chrono::seconds kKilledExitWait{10};

// Waits, up to `until`, for a process this one adopted and has killed to exit, and reaps it: by
// its number only, so that no run's own program is ever reaped here.
void reap_adopted(pid_t pid, Clock::time_point until) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0) {
      if (errno == EINTR)
        continue;
      return;  // ECHILD: gone
    }
    if (info.si_pid == pid || Clock::now() >= until)
      return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Kills and reaps each process in `find()`, then again what their deaths handed over to this
// process (their children), until none is found or kExitGrace has passed. Returns whether it
// found any.
template <typename Find>
bool kill_adopted(const Find& find) noexcept {
  bool killed = false;
  try {
    const auto until = Clock::now() + kExitGrace;
    for (std::vector<pid_t> found = find(); !found.empty() && Clock::now() < until;
         found = find()) {
      killed = true;
      for (const pid_t pid : found)
        ::kill(pid, SIGKILL);
      // A killed process reads as having no environment while it unmaps its memory, which can
      // take seconds for a large one (a sanitizer's shadow), so no later find() sees it: it is
      // waited for here, past the grace, and SIGKILL leaves it no way to stay.
      const auto killed_until = std::max(until, Clock::now() + kKilledExitWait);
      for (const pid_t pid : found)
        reap_adopted(pid, killed_until);
    }
  } catch (...) {
    // Out of memory for the list: what is left goes at the suite's exit.
  }
  return killed;
}

// Signals what the run's program left among this process's adopted children; a forced stop also
// reaps them, and then stops what their deaths hand over, the whole tree down. Returns whether
// there was any.
bool signal_adopted(std::string_view mark, int signal) noexcept {
  if (signal == SIGKILL)
    return kill_adopted([mark] { return adopted_with_mark(mark); });
  try {
    const std::vector<pid_t> found = adopted_with_mark(mark);
    for (const pid_t pid : found)
      ::kill(pid, signal);
    return !found.empty();
  } catch (...) {
    return false;  // out of memory for the list: the forced stop comes next
  }
}

// Whether a process this one adopted is on its way out: it has given up its memory, so its
// environment reads empty, but not yet handed over its children, which may carry a run's mark.
// A leader that is a zombie while its other threads still exit is on its way out too: its
// children may have gone to one of them.
bool adopted_one_exiting() {
  constexpr unsigned kExiting = 0x4;  // PF_EXITING
  for (const pid_t pid : own_children()) {
    const std::optional<detail::ProcessStat> stat =
        detail::read_process_stat(detail::open_process_stat(pid));
    if (stat && (stat->flags & kExiting) != 0 &&
        ((stat->state != 'Z' && stat->state != 'X') || stat->threads > 1))
      return true;
  }
  return false;
}

bool any_adopted_alive(std::string_view mark) noexcept {
  try {
    // One on its way out is waited for: what it hands over may be the run's.
    return !adopted_with_mark(mark).empty() || (adopting.load() && adopted_one_exiting());
  } catch (...) {
    return true;  // unknown: the forced stop tells
  }
}

// The children this process had when it began to adopt, by number, with their start times.
std::map<pid_t, unsigned long long>& children_before() {
  static auto* const children = new std::map<pid_t, unsigned long long>;
  return *children;
}

// A mark no other run, of this process or any other, has had: this process's id and a count.
std::string next_mark() {
  static std::atomic<unsigned long long> runs{0};
  return std::to_string(::getpid()) + '.' + std::to_string(++runs);
}

// Whether the wake-up pipe has been written to: then every call on the helper threads returns.
bool woken(const pollfd& wake) {
  return (wake.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Waits for events on fd or a wake-up; what happened on fd, or 0 once woken or on a poll
// failure.
short await(int fd, short events, int wake) noexcept {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return 0;
    }
    if (woken(fds[1]))
      return 0;
    if (fds[0].revents != 0)
      return fds[0].revents;
  }
}

// One byte that is never read: every poll on the read end sees it from then on.
void write_wake_byte(int fd) noexcept {
  const char byte = 0;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace detail {

struct Child {
  enum class State { running, reaped, lost };

  pid_t pid = -1;
  Fd exit_fd;                 // readable once the program has exited, where the kernel has them
  Fd input;                   // the run's end of the program's standard input
  std::array<Fd, 2> outputs;  // the run's ends of its standard output and error
  Pipe wake;                  // written once to interrupt the helper threads
  Pipe notice;                // written by a reader that passed the output limit
  std::atomic<bool> woken{false};
  // A run leaves the interrupt registry before it reaps, so a number that registry can reach
  // always still belongs to the program (its zombie at least holds it), and so does its first
  // group id; past the reaping, only the group is signalled.
  std::atomic<State> state{State::running};
  pid_t group = 0;   // set when reaped
  std::string mark;  // the run's own, in the environment of every process the program starts
  // Whether a stop reached a process the program left. One that a polite stop ends is a zombie
  // by the next look, which tells no mark, so the stop itself keeps count.
  std::atomic<bool> stopped_adopted{false};

  const Fd& output(OutputStream stream) const { return outputs[static_cast<std::size_t>(stream)]; }
};

void ChildDeleter::operator()(Child* child) const noexcept {
  // Not yet waited for: the whole group goes, and the program is reaped, so no path out of a
  // run leaves a running or zombie child behind.
  if (child->state == Child::State::running && child->pid > 0) {
    signal_tool(child->pid, SIGKILL);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_program(child->pid);
    signal_adopted(child->mark, SIGKILL);
  }
  delete child;
}

Result<OwnedChild> spawn(const ToolCommand& command, bool with_notice) {
  CStrings argv;
  argv.push_back(command.program.native());
  for (const std::string& argument : command.arguments)
    argv.push_back(argument);
  OwnedChild child(new Child);
  child->mark = next_mark();
  CStrings envp = child_environment(command, child->mark);
  SpawnAttributes attributes;
  if (const int error = reset_child_signals(attributes))
    return Error{"spawn", command.program, os_error(error), {}};

  // Every spawn in the process goes through here, so a child only ever holds its own ends.
  const std::lock_guard lock(spawn_mutex());
  // Else pipes could land on 0-2 and the suite's own output go into a child's pipe.
  open_missing_standard_streams();
  for (Pipe* pipe : {&child->wake, &child->notice}) {
    if (pipe == &child->notice && !with_notice)
      continue;
    if (const std::error_code pipe_error = make_pipe(*pipe))
      return Error{"create a pipe for", command.program, pipe_error, {}};
  }
  Pipe input;
  Pipe output;
  Pipe errors;
  for (Pipe* pipe : {&input, &output, &errors})
    if (const std::error_code pipe_error = make_pipe(*pipe))
      return Error{"create pipes for", command.program, pipe_error, {}};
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
  {
    LivePrograms& programs = live_programs();
    const std::lock_guard programs_lock(programs.mutex);
    programs.pids.insert(pid);
  }
  child->pid = pid;
  child->exit_fd = open_exit_descriptor(pid);
  child->input = std::move(input.write);
  child->outputs = {std::move(output.read), std::move(errors.read)};
  // The child's ends close here, still under the lock.
  return child;
}

// SIGPIPE stays blocked in this thread only: a child that exits before reading its body must
// neither kill the suite nor change the suite's dispositions (which the child would inherit).
// Non-blocking, so that a wake-up ends it even when nobody reads the pipe.
void write_input(Child& child, std::string_view body) noexcept {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const int fd = child.input.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool broken = false;
  while (!body.empty()) {
    const ssize_t written = ::write(fd, body.data(), body.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN && await(fd, POLLOUT, child.wake.read.get()) != 0)
        continue;
      broken = errno == EPIPE;
      break;  // any write error only means the child stopped reading
    }
    body.remove_prefix(static_cast<std::size_t>(written));
  }
  child.input.reset();
  if (broken) {
    // Consume the SIGPIPE our write left pending on this thread.
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  // The helper thread goes on to other runs' work with its mask as it was.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void close_input(Child& child) noexcept {
  child.input.reset();
}

std::optional<std::size_t> await_output(Child& child, OutputStream stream) noexcept {
  const int fd = child.output(stream).get();
  const short events = await(fd, POLLIN, child.wake.read.get());
  if (events == 0)
    return std::nullopt;
  if ((events & POLLIN) == 0)
    return 0;  // every writer has gone and nothing is left: the end
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) < 0 || pending < 0)
    pending = 0;
  return static_cast<std::size_t>(pending);
}

ReadResult read_output(Child& child, OutputStream stream, char* into, std::size_t room) noexcept {
  for (;;) {
    const ssize_t count = ::read(child.output(stream).get(), into, room);
    if (count > 0)
      return {ReadStatus::data, static_cast<std::size_t>(count)};
    if (count == 0)
      return {ReadStatus::end};
    if (errno != EINTR)
      return {ReadStatus::failed};
  }
}

void interrupt_io(Child& child) noexcept {
  if (!child.woken.exchange(true))
    write_wake_byte(child.wake.write.get());
}

// A pipe whose every writer has gone reports POLLHUP, even with data left in it.
bool output_held(Child& child, OutputStream stream) noexcept {
  pollfd fd{child.output(stream).get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) == 0;
}

void raise_notice(Child& child) noexcept {
  if (child.notice.write)
    write_wake_byte(child.notice.write.get());
}

// The program is left unreaped, so that its number (and so its group id) stays its own.
Result<ExitWait> wait_for_exit(Child& child, std::optional<Clock::time_point> until,
                               bool watch_notice) {
  const int notice = watch_notice && child.notice.read ? child.notice.read.get() : -1;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR)
        continue;
      const int error = errno;
      // ECHILD (SIGCHLD ignored, child reaped by someone else) says nothing about success.
      child.state = Child::State::lost;
      return Error{"wait for", std::nullopt, os_error(error), {}};
    }
    if (info.si_pid == child.pid)
      return ExitWait::exited;
    auto left = std::chrono::milliseconds(10);
    if (until) {
      const auto now = Clock::now();
      if (now >= *until)
        return ExitWait::time_passed;
      left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    }
    pollfd fds[2] = {{child.exit_fd.get(), POLLIN, 0}, {notice, POLLIN, 0}};
    // Without an exit descriptor: look again every few milliseconds (poll skips a -1).
    int timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    if (!child.exit_fd)
      timeout = std::min(timeout, 10);
    else if (!until)
      timeout = -1;
    if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      return ExitWait::noticed;
  }
}

bool stop_tree(Child& child, Stop how) noexcept {
  const int signal = how == Stop::polite ? SIGTERM : SIGKILL;
  switch (child.state.load()) {
    case Child::State::running:
      signal_tool(child.pid, signal);
      break;
    case Child::State::reaped:
      if (child.group > 0)
        ::kill(-child.group, signal);
      break;
    case Child::State::lost:
      break;
  }
  // The mark, unlike the number, stays the run's whatever became of the program.
  if (signal_adopted(child.mark, signal))
    child.stopped_adopted = true;
  return true;
}

Result<std::uint32_t> reap(Child& child) {
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(child.pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  const int error = result < 0 ? errno : 0;
  forget_program(child.pid);
  // Afterwards the number is never used again, whatever the outcome: once wait has failed it
  // may belong to a stranger.
  child.group = child.pid;
  child.state = error == 0 ? Child::State::reaped : Child::State::lost;
  if (error != 0)
    return Error{"wait for", std::nullopt, os_error(error), {}};
  if (WIFEXITED(status))
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return Error{"wait for", std::nullopt, {}, "unexpected wait status " + std::to_string(status)};
}

bool tree_alive(Child& child) noexcept {
  switch (child.state.load()) {
    case Child::State::running:
      return true;
    case Child::State::reaped:
      return has_live_member(child.group, 0) || any_adopted_alive(child.mark);
    case Child::State::lost:
      break;
  }
  return any_adopted_alive(child.mark);
}

bool others_alive(Child& child) noexcept {
  if (child.stopped_adopted)
    return true;
  if (child.state == Child::State::running)
    return has_live_member(child.pid, child.pid) || any_adopted_alive(child.mark);
  return tree_alive(child);
}

FileDescriptor open_process_stat(pid_t pid) noexcept {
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

std::optional<ProcessStat> read_process_stat(const FileDescriptor& stat) noexcept {
  if (!stat)
    return std::nullopt;
  // "pid (name) state ppid pgrp ... starttime ...": the name is at most 64 bytes (a kernel
  // worker's), and the 20 fields up to starttime fit in the rest.
  char line[512];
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
  // Fields counted from 1 as proc(5) does; `at` stands on the space before field `next`.
  int next = 4;
  const auto field = [&](int number, auto& value) {
    for (; next < number; ++next) {
      at = std::find(at + 1, end, ' ');
      if (at == end)
        return false;
    }
    const auto parsed = std::from_chars(at + 1, end, value);
    at = parsed.ptr;
    ++next;
    return parsed.ec == std::errc() && at != end;
  };
  if (!field(4, result.parent) || !field(5, result.group) || !field(9, result.flags) ||
      !field(20, result.threads) || !field(22, result.start_time))
    return std::nullopt;
  return result;
}

}  // namespace detail

void adopt_orphans() noexcept {
#ifdef PR_SET_CHILD_SUBREAPER
  try {
    // Children this process already had (a shell exec'd the suite with a job running,
    // `job & exec suite`) are none of a run's; their numbers stay theirs while they live.
    for (const pid_t pid : own_children())
      if (const std::optional<detail::ProcessStat> stat =
              detail::read_process_stat(detail::open_process_stat(pid)))
        children_before().emplace(pid, stat->start_time);
  } catch (...) {
    return;  // out of memory at the start: nothing is adopted
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0)
    adopting.store(true);
#endif
}

void stop_orphans() noexcept {
  if (!adopting.load())
    return;
  const auto had_before = [](pid_t pid) {
    const auto found = children_before().find(pid);
    if (found == children_before().end())
      return false;
    const std::optional<detail::ProcessStat> stat =
        detail::read_process_stat(detail::open_process_stat(pid));
    return stat && stat->start_time == found->second;
  };
  // No program starts meanwhile, so every one not yet reaped is among the live ones.
  const std::lock_guard lock(spawn_mutex());
  kill_adopted([&] {
    std::vector<pid_t> orphans = own_children();
    LivePrograms& programs = live_programs();
    const std::lock_guard programs_lock(programs.mutex);
    std::erase_if(orphans,
                  [&](pid_t pid) { return programs.pids.contains(pid) || had_before(pid); });
    return orphans;
  });
}

}  // namespace support
