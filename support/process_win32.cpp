#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/environment_block_win32.h"
#include "support/handle_win32.h"
#include "support/live_runs.h"
#include "support/long_path_win32.h"
#include "support/process.h"
#include "support/process_testing.h"
#include "support/wide_text_win32.h"

namespace support {
namespace {

using win32::Handle;

// Pipes and child are made under this lock, and the child's ends are closed before it is
// released, so no other spawn in this process can hand them to its child.
std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

Error spawn_error(const std::filesystem::path& program, std::error_code code,
                  std::string reason = {}) {
  return Error{"spawn", program, code, std::move(reason)};
}

// The environment name of a "NAME=value" entry; entries such as "=C:=C:\dir" keep the
// leading '=' in the name.
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool name_before(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// Our environment less the removed names, with the overrides applied: an override replaces an
// inherited variable whatever the case of its name, and the block is sorted the way
// CreateProcessW expects.
std::wstring environment_block(const ToolCommand& command) {
  std::vector<std::wstring> entries = win32::environment_block_entries();
  for (const std::string& name : command.removed_environment) {
    const std::wstring wide_name = win32::widen_lossless(name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      return same_name(entry_name(entry), wide_name);
    });
  }
  for (const auto& [name, value] : command.environment) {
    const std::wstring wide_name = win32::widen_lossless(name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      return same_name(entry_name(entry), wide_name);
    });
    entries.push_back(wide_name + L'=' + win32::widen_lossless(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return name_before(entry_name(a), entry_name(b));
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty block still needs its two terminators.
  if (block.empty())
    block += L'\0';
  block += L'\0';
  return block;
}

// CreateProcessW runs a batch file through cmd.exe, which parses the command line again by its
// own rules (%VAR% expanded, & ends a command), so no quoting keeps an argument intact. The
// system drops trailing dots and spaces from a file name, so "x.bat." is a batch file too.
bool is_batch_file(const std::filesystem::path& program) {
  std::wstring_view name = program.native();
  if (const std::size_t slash = name.find_last_of(L"\\/:"); slash != std::wstring_view::npos)
    name.remove_prefix(slash + 1);
  while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
    name.remove_suffix(1);
  if (name.size() < 4)
    return false;
  const std::wstring_view extension = name.substr(name.size() - 4);
  return same_name(extension, L".bat") || same_name(extension, L".cmd");
}

// Always a full path, so the system never searches for the program.
std::optional<std::wstring> application_path(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(program, ec);
  if (ec || program.empty())
    return std::nullopt;
  return full.native();
}

// Quoted so that the child's standard argument parsing gives back each argument exactly, in the
// UTF-16 that path_to_text's form names (an unpaired surrogate included).
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments) {
  // The program name is read up to the closing quote with no backslash escapes, and a path
  // cannot hold a quote.
  std::wstring line = L'"' + std::wstring(program) + L'"';
  for (const std::string& text : arguments) {
    const std::wstring argument = win32::widen_lossless(text);
    line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += argument;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows: then each one is doubled.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

struct Pipe {
  Handle read;
  Handle write;
};

// What an output pipe is asked to hold: fewer, larger reads for tools that print a lot.
constexpr DWORD kOutputPipeSize = 1024 * 1024;
// The most one read asks for: the buffer is lengthened (zero-filled) over it beforehand.
constexpr std::size_t kReadWindow = 1024 * 1024;

std::error_code make_pipe(Pipe& pipe, DWORD size = 0) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, size))
    return win32::last_error();
  pipe.read = Handle(read);
  pipe.write = Handle(write);
  return {};
}

std::error_code make_inheritable(const Handle& handle) {
  if (!SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return win32::last_error();
  }
  return {};
}

class AttributeList {
 public:
  // Limits what the child inherits to exactly these handles.
  std::error_code init(std::array<HANDLE, 3>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return win32::last_error();
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return win32::last_error();
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  ~AttributeList() {
    if (list_ != nullptr)
      DeleteProcThreadAttributeList(list_);
  }

 private:
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Child {
  Handle job;  // holds the process and everything it starts; closing it kills them all
  Handle process;
  Handle input;   // our end of its standard input
  Handle output;  // our end of its standard output
  Handle error;   // our end of its standard error
};

// The exit status of what run() stops (limit, leftovers, interrupt).
constexpr UINT kStoppedStatus = 1;

// A job that kills its processes when its last handle closes, so that nothing the child
// starts can outlive the run, even when the suite itself is killed.
std::error_code make_job(Handle& job) {
  job = Handle(CreateJobObjectW(nullptr, nullptr));
  if (!job)
    return win32::last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return win32::last_error();
  return {};
}

struct StopJobs {
  static void one(HANDLE job) noexcept { TerminateJobObject(job, kStoppedStatus); }
  static void all(const std::map<std::uint64_t, HANDLE>& jobs) noexcept {
    for (const auto& [id, job] : jobs)
      one(job);
  }
};

// The jobs an interrupt must stop.
using JobRegistry = detail::LiveRuns<HANDLE, StopJobs>;

JobRegistry& registry() {
  static JobRegistry instance;
  return instance;
}

// Whether a process of the job is still running.
bool job_has_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr))
    return false;
  return accounting.ActiveProcesses > 0;
}

// A process that has just closed its end of the pipes may still be on its way out: returns
// whether anything of the job is still alive after up to `patience`.
bool job_outlasts(HANDLE job, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (job_has_processes(job)) {
    if (std::chrono::steady_clock::now() >= until)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Result<Child> spawn(const ToolCommand& command) {
  if (std::optional<Error> invalid = invalid_command(command))
    return std::move(*invalid);
  const std::optional<std::wstring> application = application_path(command.program);
  if (!application) {
    return spawn_error(command.program, {ERROR_FILE_NOT_FOUND, std::system_category()});
  }
  if (is_batch_file(*application)) {
    return spawn_error(command.program, {},
                       "refusing to start a batch file: cmd.exe would parse its arguments "
                       "again and could change or split them");
  }
  std::wstring line = command_line(*application, command.arguments);
  std::wstring environment;
  if (!command.environment.empty() || !command.removed_environment.empty())
    environment = environment_block(command);

  Handle job;
  if (auto ec = make_job(job))
    return spawn_error(command.program, ec);

  const std::scoped_lock lock(spawn_mutex());
  // Declared after the lock, so the child's ends are closed before it is released.
  Pipe input;
  Pipe output;
  Pipe error;
  if (auto ec = make_pipe(input))
    return spawn_error(command.program, ec);
  for (Pipe* pipe : {&output, &error}) {
    if (auto ec = make_pipe(*pipe, kOutputPipeSize))
      return spawn_error(command.program, ec);
  }
  for (const Handle* end : {&input.read, &output.write, &error.write}) {
    if (auto ec = make_inheritable(*end))
      return spawn_error(command.program, ec);
  }
  std::array<HANDLE, 3> inherited{input.read.get(), output.write.get(), error.write.get()};
  AttributeList attributes;
  if (auto ec = attributes.init(inherited))
    return spawn_error(command.program, ec);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.read.get();
  startup.StartupInfo.hStdOutput = output.write.get();
  startup.StartupInfo.hStdError = error.write.get();
  startup.lpAttributeList = attributes.get();
  PROCESS_INFORMATION info{};
  // The system may write into the command line, so it gets a buffer of its own.
  // CreateProcessW finds a program past MAX_PATH only through the \\?\ form; the child's own
  // name in its command line keeps the usual form. Suspended until it is in its job, so that
  // nothing it starts can escape the job.
  const std::wstring started =
      application->size() < MAX_PATH ? *application : win32::long_form(*application);
  if (!CreateProcessW(started.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                      environment.empty() ? nullptr : environment.data(), nullptr,
                      &startup.StartupInfo, &info)) {
    return spawn_error(command.program, win32::last_error());
  }
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (!AssignProcessToJobObject(job.get(), process.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::error_code code = win32::last_error();
    TerminateProcess(process.get(), kStoppedStatus);
    WaitForSingleObject(process.get(), INFINITE);
    return spawn_error(command.program, code);
  }
  return Child{std::move(job), std::move(process), std::move(input.write), std::move(output.read),
               std::move(error.read)};
}

// What a reader thread owns: a reader left running after a failed wait keeps it alive.
struct Capture {
  Handle pipe;
  std::string bytes;
  std::atomic<bool> waiting{false};  // blocked in a read: nothing has come for it to take
};

// Reads straight into the buffer, up to a pipe's worth at a time, cutting it back to what
// arrived. On a read error, or with no memory left, the buffer is emptied but the pipe still
// drained, so that the child never blocks on a full pipe. Returns true, and stops reading, once
// more than `limit` bytes came; the buffer then holds the first `limit`.
bool read_all(Capture& capture, std::size_t limit) {
  std::string& bytes = capture.bytes;
  std::array<char, 16 * 1024> spill;  // for output read only to be dropped
  bool failed = false;
  bool overflowed = false;
  std::size_t total = 0;  // kept or not
  for (;;) {
    const std::size_t size = bytes.size();
    if (!failed && !detail::make_room(bytes, 1, 0)) {
      failed = true;
      std::string().swap(bytes);
    }
    // One byte past the limit is all it takes to know it was passed.
    const std::size_t wanted = limit - total == SIZE_MAX ? SIZE_MAX : limit - total + 1;
    char* target = spill.data();
    DWORD room = static_cast<DWORD>(std::min(spill.size(), wanted));
    if (!failed) {
      room = static_cast<DWORD>(std::min({bytes.capacity() - size, kReadWindow, wanted}));
      bytes.resize(size + room);  // within the capacity: cannot throw
      target = bytes.data() + size;
    }
    DWORD count = 0;
    detail::before_read();
    capture.waiting = true;
    const bool read = ReadFile(capture.pipe.get(), target, room, &count, nullptr);
    capture.waiting = false;
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (!failed)
      bytes.resize(size + (read ? count : 0));
    if (!read) {
      // The child's end is closed: that is the end of its output, not a failure.
      if (error != ERROR_BROKEN_PIPE)
        std::string().swap(bytes);
      break;
    }
    total += count;
    if (total > limit) {
      if (!failed)
        bytes.resize(limit);  // smaller: cannot throw
      overflowed = true;
      break;
    }
  }
  capture.pipe.reset();
  return overflowed;
}

// A child that stops reading makes writes fail with ERROR_NO_DATA or ERROR_BROKEN_PIPE; the
// body is then simply not needed, so every write error ends the writing quietly.
void write_all(Handle& pipe, const std::string& body) {
  std::string_view rest(body);
  while (!rest.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(pipe.get(), rest.data(), chunk, &written, nullptr))
      break;
    rest.remove_prefix(written);
  }
  pipe.reset();
}

// Owns the run's threads. If one cannot be started, or an exception leaves run() while some
// are running, the child's job is stopped first so that its pipes close and the threads can
// end.
class Workers {
 public:
  Workers(const Handle& job, const Handle& process) : job_(job), process_(process) {
    threads_.reserve(3);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    if (std::any_of(threads_.begin(), threads_.end(), [](auto& t) { return t.joinable(); })) {
      stop_and_join();
    }
  }

  template <typename F>
  std::thread& start(F&& body) {
    try {
      detail::before_thread_creation();
      return threads_.emplace_back(std::forward<F>(body));
    } catch (const std::system_error& failure) {
      stop_and_join();
      throw std::system_error(failure.code(), "failed to spawn thread");
    }
  }

 private:
  void stop_and_join() noexcept {
    TerminateJobObject(job_.get(), kStoppedStatus);
    WaitForSingleObject(process_.get(), INFINITE);
    for (std::thread& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

  const Handle& job_;
  const Handle& process_;
  std::vector<std::thread> threads_;
};

using Clock = std::chrono::steady_clock;

// The readers tell the thread in run() when they are done; shared, as a reader may outlive
// the run once its output is abandoned.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  int readers_left = 2;
  std::array<bool, 2> finished{};  // by OutputStream
  std::optional<OutputStream> overflowed{};
  Handle overflow_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // wakes the wait for exit

  void reader_done(OutputStream stream, bool passed_limit) {
    const std::lock_guard lock(mutex);
    if (passed_limit && !overflowed) {
      overflowed = stream;
      SetEvent(overflow_event.get());
    }
    finished[static_cast<std::size_t>(stream)] = true;
    --readers_left;
    changed.notify_all();
  }
};

DWORD milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

}  // namespace

Result<ToolOutput> run(const ToolCommand& command) {
  Result<Child> spawned = spawn(command);
  if (!spawned)
    return spawned.error();
  Child child = std::move(spawned).value();
  const JobRegistry::Registration registration(registry(), child.job.get());

  auto output = std::make_shared<Capture>();
  auto error = std::make_shared<Capture>();
  output->pipe = std::move(child.output);
  error->pipe = std::move(child.error);
  auto progress = std::make_shared<Progress>();
  if (!progress->overflow_event)
    return Error{"create an event for", command.program, win32::last_error(), {}};
  const std::size_t limit = command.output_limit.value_or(SIZE_MAX);
  ToolOutput result;
  bool stopped = false;  // at a limit
  {
    Workers workers(child.job, child.process);
    std::thread* writer = nullptr;
    if (command.body)
      writer = &workers.start([&child, &body = *command.body] { write_all(child.input, body); });
    else
      child.input.reset();
    std::thread& out_reader = workers.start([output, progress, limit] {
      progress->reader_done(OutputStream::standard_output, read_all(*output, limit));
    });
    std::thread& err_reader = workers.start([error, progress, limit] {
      progress->reader_done(OutputStream::standard_error, read_all(*error, limit));
    });

    std::optional<Clock::time_point> deadline;
    if (command.time_limit)
      deadline = Clock::now() + *command.time_limit;
    std::optional<Clock::time_point> give_up;
    const auto stop = [&] {
      stopped = true;
      TerminateJobObject(child.job.get(), kStoppedStatus);
      give_up = Clock::now() + kAbandonGrace;
    };
    const HANDLE events[2] = {child.process.get(), progress->overflow_event.get()};
    DWORD waited = WaitForMultipleObjects(2, events, FALSE,
                                          deadline ? milliseconds_until(*deadline) : INFINITE);
    if (waited == WAIT_TIMEOUT || waited == WAIT_OBJECT_0 + 1) {
      result.timed_out = waited == WAIT_TIMEOUT;
      stop();
      waited = WaitForSingleObject(child.process.get(), INFINITE);
    }
    if (waited == WAIT_FAILED) {
      const std::error_code code = win32::last_error();
      // The readers own what they use and end when the pipes close.
      out_reader.detach();
      err_reader.detach();
      return Error{"wait for", command.program, code, {}};
    }
    const auto exit_time = Clock::now();
    bool noticed = false;
    std::unique_lock lock(progress->mutex);
    while (progress->readers_left > 0) {
      if (progress->overflowed && !stopped) {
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
        progress->changed.wait(lock);
        continue;
      }
      if (progress->changed.wait_until(lock, *next) != std::cv_status::timeout)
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
        result.timed_out = true;
        result.exited_before_limit = true;
        stop();
      }
      lock.lock();
      if (give_up && now >= *give_up && progress->readers_left > 0) {
        // Something outside the job holds the pipes (a reader waits on it), or a reader is
        // still taking in what came before the stop; either is left to end on its own.
        result.output_abandoned = true;
        result.output_held_outside = (!progress->finished[0] && output->waiting) ||
                                     (!progress->finished[1] && error->waiting);
        break;
      }
    }
    const std::array<bool, 2> finished = progress->finished;
    result.overflowed = progress->overflowed;
    lock.unlock();
    if (result.output_abandoned) {
      // A reader still running owns its buffer: what it has is not taken, to not race it.
      if (finished[0])
        out_reader.join();
      else
        out_reader.detach();
      if (finished[1])
        err_reader.join();
      else
        err_reader.detach();
    } else {
      out_reader.join();
      err_reader.join();
    }
    // With the child gone its input has no reader left in the job.
    if (writer != nullptr)
      writer->join();
    if (finished[0])
      result.stdout_bytes = std::move(output->bytes);
    if (finished[1])
      result.stderr_bytes = std::move(error->bytes);
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(child.process.get(), &status)) {
    return Error{"wait for", command.program, win32::last_error(), {}};
  }
  if (job_outlasts(child.job.get(), stopped ? std::chrono::milliseconds(0) : kExitGrace)) {
    TerminateJobObject(child.job.get(), kStoppedStatus);
    result.stopped_leftovers = !stopped;
  }
  result.status = static_cast<std::uint32_t>(status);
  return result;
}

std::size_t stop_all_runs() noexcept {
  return registry().stop_all();
}

void testing::allow_runs_again() {
  registry().allow_again();
}

}  // namespace support
