#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/file_descriptor.h"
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

  void stop() noexcept {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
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

// SIGPIPE stays blocked in this thread only: a child that exits before reading its body must
// neither kill the suite nor change the suite's dispositions (which the child would inherit).
void write_body(Fd& fd, std::string_view body) noexcept {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool broken = false;
  while (!body.empty()) {
    const ssize_t written = ::write(fd.get(), body.data(), body.size());
    if (written < 0) {
      if (errno == EINTR)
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

// Reads to end of file. On a read error (or no memory) the buffer is emptied, but the pipe
// is still drained where possible so the child never blocks on a full pipe.
void read_all(int fd, std::string& buffer) noexcept {
  char chunk[64 * 1024];
  bool failed = false;
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      failed = failed || count < 0;
      break;
    }
    if (failed)
      continue;
    const auto got = static_cast<std::size_t>(count);
    try {
      // Fourfold: each reallocation faults in fresh pages, the main cost of large outputs.
      if (buffer.size() + got > buffer.capacity())
        buffer.reserve(std::max(4 * buffer.capacity(), buffer.size() + got));
      buffer.append(chunk, got);
    } catch (const std::bad_alloc&) {
      failed = true;
      std::string().swap(buffer);
    }
  }
  if (failed)
    std::string().swap(buffer);
}

template <typename Function>
std::jthread start_thread(Function&& function) {
  detail::before_thread_creation();
  return std::jthread(std::forward<Function>(function));
}

// Default dispositions and an empty mask in the child, whatever the suite (or its own parent)
// set up.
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
  if (error == 0)
    error =
        posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

// Feeds the body, drains both outputs and waits for the child.
Result<ToolOutput> collect(const ToolCommand& command, Started& started) {
  ToolOutput output;
  // Destroyed before `started`: on every way out the threads are joined first, and a child
  // still running is stopped (below) so that they can finish.
  std::jthread writer;
  std::jthread stdout_reader;
  std::jthread stderr_reader;
  if (!command.body)
    started.stdin_write.reset();  // the child reads end of input at once
  try {
    stdout_reader = start_thread([&] { read_all(started.stdout_read.get(), output.stdout_bytes); });
    stderr_reader = start_thread([&] { read_all(started.stderr_read.get(), output.stderr_bytes); });
    if (command.body)
      writer = start_thread([&] { write_body(started.stdin_write, *command.body); });
  } catch (const std::system_error& refused) {
    started.child.stop();
    throw std::system_error(refused.code(), "failed to spawn thread");
  }
  if (writer.joinable())
    writer.join();
  Result<std::uint32_t> status = started.child.wait(command.program);
  stdout_reader.join();
  stderr_reader.join();
  if (!status)
    return status.error();
  output.status = status.value();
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

}  // namespace support
