#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/environment_block_win32.h"
#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#include "support/process.h"
#include "support/process_os.h"
#include "support/process_testing_win32.h"
#include "support/shell_line.h"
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

// Under spawn_mutex(): the test hook of testing::abandon_next_starts.
int starts_to_abandon = 0;

// CreateProcessW, suspended, with the given standard handles. wine now and then abandons a start
// with ERROR_INTERNAL_ERROR: the new process ended before it had finished starting, so none of
// the program ran, and the start is made again, three times in all. Called under spawn_mutex().
bool create_suspended(const std::wstring& application, const std::wstring& line,
                      std::wstring& environment, STARTUPINFOEXW& startup,
                      PROCESS_INFORMATION& info) {
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    // The system may write into the command line, so each try gets a buffer of its own.
    std::wstring writable_line = line;
    bool created = false;
    if (starts_to_abandon > 0) {
      --starts_to_abandon;
      SetLastError(ERROR_INTERNAL_ERROR);
    } else {
      created = CreateProcessW(
          application.c_str(), writable_line.data(), nullptr, nullptr, TRUE,
          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
          environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &info);
    }
    if (created || GetLastError() != ERROR_INTERNAL_ERROR || tries == kTries)
      return created;
  }
}

// The environment name of a "NAME=value" entry; entries such as "=C:=C:\dir" keep the
// leading '=' in the name.
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return win32::compare_ignoring_case(a, b) == 0;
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
    return win32::compare_ignoring_case(entry_name(a), entry_name(b)) < 0;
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
// own rules (%VAR% expanded, & ends a command), so no quoting keeps an argument intact.
bool is_batch_file(const std::filesystem::path& program) {
  const std::wstring_view name = win32::resolved_file_name(program.native());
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

// Each argument quoted as the reproduce line quotes it, in the UTF-16 that path_to_text's form
// names (an unpaired surrogate included).
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments) {
  // The program name is read up to the closing quote with no backslash escapes, and a path
  // cannot hold a quote.
  std::wstring line = L'"' + std::wstring(program) + L'"';
  for (const std::string& argument : arguments)
    line += L' ' + win32::widen_lossless(windows_argument(argument));
  return line;
}

struct Pipe {
  Handle read;
  Handle write;
};

// What an output pipe is asked to hold: fewer, larger reads for tools that print a lot.
constexpr DWORD kOutputPipeSize = 1024 * 1024;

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
  if (!SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return win32::last_error();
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
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return win32::last_error();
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

// The exit status of what a run stops (limit, leftovers, interrupt).
constexpr UINT kStoppedStatus = 1;

// A job that kills its processes when its last handle closes, so that nothing the child
// starts can outlive the run, even when the suite itself is killed. Without a breakaway limit,
// a start that asks to leave the job (CREATE_BREAKAWAY_FROM_JOB) fails instead.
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

// This thread, as CancelSynchronousIo needs it: a helper thread serves many runs, so it is
// opened once.
HANDLE current_thread() {
  struct Owned {
    Handle handle;
    Owned() {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      handle = Handle(self);
    }
  };
  thread_local const Owned self;
  return self.handle.get();
}

// The pipe's state is only in ntdll's NtQueryInformationFile, which the Windows SDK's
// winternl.h leaves undeclared for this class; the call and its types are declared here, and the
// function found at run time, so that no header's declaration is needed or can clash.
struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using QueryInformationFile = LONG(NTAPI*)(HANDLE file, IoStatusBlock* status, void* information,
                                          ULONG length, ULONG information_class);
constexpr ULONG kFilePipeLocalInformation = 24;

QueryInformationFile query_information_file() {
  static const QueryInformationFile query = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC found =
        ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationFile") : nullptr;
    return reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(found));
  }();
  return query;
}

// What NtQueryInformationFile gives for FilePipeLocalInformation (FILE_PIPE_LOCAL_INFORMATION).
struct PipeLocalInformation {
  ULONG NamedPipeType;
  ULONG NamedPipeConfiguration;
  ULONG MaximumInstances;
  ULONG CurrentInstances;
  ULONG InboundQuota;
  ULONG ReadDataAvailable;
  ULONG OutboundQuota;
  ULONG WriteQuotaAvailable;
  ULONG NamedPipeState;
  ULONG NamedPipeEnd;
};
constexpr ULONG kPipeClosingState = 4;  // FILE_PIPE_CLOSING_STATE: the other end has closed

}  // namespace

namespace detail {

// The helper threads block in ReadFile and WriteFile on synchronous pipes; interrupting them is
// CancelSynchronousIo on the thread that is in the call.
struct Child {
  Handle job;  // holds the process and everything it starts; closing it kills them all
  Handle process;
  Handle input;                   // the run's end of the program's standard input
  std::array<Handle, 2> outputs;  // the run's ends of its standard output and error
  Handle notice;                  // an event set by a reader that passed the output limit
  bool reaped = false;

  std::mutex io_mutex;
  bool interrupted = false;
  std::array<HANDLE, 3> io_threads{};  // by slot: input, standard output, standard error

  const Handle& output(OutputStream stream) const {
    return outputs[static_cast<std::size_t>(stream)];
  }
};

namespace {

std::size_t slot_of(OutputStream stream) {
  return 1 + static_cast<std::size_t>(stream);
}

// Holds a slot for the calling thread's I/O call: false when the run was interrupted before it
// could start.
class IoCall {
 public:
  IoCall(Child& child, std::size_t slot) : child_(child), slot_(slot) {
    const std::lock_guard lock(child_.io_mutex);
    started_ = !child_.interrupted;
    if (started_)
      child_.io_threads[slot_] = current_thread();
  }
  IoCall(const IoCall&) = delete;
  IoCall& operator=(const IoCall&) = delete;
  ~IoCall() {
    // Once out of the slot, no interrupt of this run can reach the thread's next work.
    const std::lock_guard lock(child_.io_mutex);
    child_.io_threads[slot_] = nullptr;
  }
  explicit operator bool() const { return started_; }

 private:
  Child& child_;
  std::size_t slot_;
  bool started_ = false;
};

}  // namespace

void ChildDeleter::operator()(Child* child) const noexcept {
  if (!child->reaped && child->process) {
    TerminateJobObject(child->job.get(), kStoppedStatus);
    WaitForSingleObject(child->process.get(), INFINITE);
  }
  delete child;
}

Result<OwnedChild> spawn(const ToolCommand& command, bool with_notice) {
  const std::optional<std::wstring> application = application_path(command.program);
  if (!application)
    return spawn_error(command.program, {ERROR_FILE_NOT_FOUND, std::system_category()});
  if (is_batch_file(*application)) {
    return spawn_error(command.program, {},
                       "refusing to start a batch file: cmd.exe would parse its arguments "
                       "again and could change or split them");
  }
  const std::wstring line = command_line(*application, command.arguments);
  std::wstring environment;
  if (!command.environment.empty() || !command.removed_environment.empty())
    environment = environment_block(command);

  OwnedChild child(new Child);
  if (auto ec = make_job(child->job))
    return spawn_error(command.program, ec);
  if (with_notice) {
    child->notice = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!child->notice)
      return Error{"create an event for", command.program, win32::last_error(), {}};
  }

  const std::scoped_lock lock(spawn_mutex());
  // Declared after the lock, so the child's ends are closed before it is released.
  Pipe input;
  Pipe output;
  Pipe error;
  if (auto ec = make_pipe(input))
    return spawn_error(command.program, ec);
  for (Pipe* pipe : {&output, &error})
    if (auto ec = make_pipe(*pipe, kOutputPipeSize))
      return spawn_error(command.program, ec);
  for (const Handle* end : {&input.read, &output.write, &error.write})
    if (auto ec = make_inheritable(*end))
      return spawn_error(command.program, ec);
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
  // CreateProcessW finds a program past MAX_PATH only through the \\?\ form; the child's own
  // name in its command line keeps the usual form. Suspended until it is in its job, so that
  // nothing it starts can escape the job.
  const std::wstring started =
      application->size() < MAX_PATH ? *application : win32::long_form(*application);
  if (!create_suspended(started, line, environment, startup, info))
    return spawn_error(command.program, win32::last_error());
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (!AssignProcessToJobObject(child->job.get(), process.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::error_code code = win32::last_error();
    TerminateProcess(process.get(), kStoppedStatus);
    WaitForSingleObject(process.get(), INFINITE);
    return spawn_error(command.program, code);
  }
  child->process = std::move(process);
  child->input = std::move(input.write);
  child->outputs = {std::move(output.read), std::move(error.read)};
  return child;
}

// A program that stops reading makes writes fail with ERROR_NO_DATA or ERROR_BROKEN_PIPE; the
// body is then simply not needed, so every write error ends the writing quietly.
void write_input(Child& child, std::string_view body) noexcept {
  while (!body.empty()) {
    const IoCall call(child, 0);
    if (!call)
      break;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(body.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(child.input.get(), body.data(), chunk, &written, nullptr))
      break;
    body.remove_prefix(written);
  }
  child.input.reset();
}

void close_input(Child& child) noexcept {
  child.input.reset();
}

// ReadFile itself waits, and nothing tells beforehand how much it will bring.
std::optional<std::size_t> await_output(Child& child, OutputStream) noexcept {
  const std::lock_guard lock(child.io_mutex);
  if (child.interrupted)
    return std::nullopt;
  return 0;
}

ReadResult read_output(Child& child, OutputStream stream, char* into, std::size_t room) noexcept {
  const IoCall call(child, slot_of(stream));
  if (!call)
    return {ReadStatus::interrupted};
  DWORD count = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
  if (ReadFile(child.output(stream).get(), into, asked, &count, nullptr))
    return {ReadStatus::data, count};
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:  // the writing ends are closed: that is the end, not a failure
      return {ReadStatus::end};
    case ERROR_OPERATION_ABORTED:
      return {ReadStatus::interrupted};
    default:
      return {ReadStatus::failed};
  }
}

void interrupt_io(Child& child) noexcept {
  const std::lock_guard lock(child.io_mutex);
  child.interrupted = true;
  for (const HANDLE thread : child.io_threads)
    if (thread != nullptr)
      CancelSynchronousIo(thread);
}

// The state of the pipe, which a synchronous handle reports only while no read is under way.
bool output_held(Child& child, OutputStream stream) noexcept {
  const QueryInformationFile query = query_information_file();
  IoStatusBlock status{};
  PipeLocalInformation information{};
  if (query == nullptr || query(child.output(stream).get(), &status, &information,
                                sizeof information, kFilePipeLocalInformation) < 0)
    return false;
  return information.NamedPipeState != kPipeClosingState;
}

void raise_notice(Child& child) noexcept {
  if (child.notice)
    SetEvent(child.notice.get());
}

Result<ExitWait> wait_for_exit(Child& child,
                               std::optional<std::chrono::steady_clock::time_point> until,
                               bool watch_notice) {
  DWORD timeout = INFINITE;
  if (until) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    timeout = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
  }
  const HANDLE events[2] = {child.process.get(), child.notice.get()};
  const DWORD count = watch_notice && child.notice ? 2 : 1;
  switch (WaitForMultipleObjects(count, events, FALSE, timeout)) {
    case WAIT_OBJECT_0:
      return ExitWait::exited;
    case WAIT_OBJECT_0 + 1:
      return ExitWait::noticed;
    case WAIT_TIMEOUT:
      return ExitWait::time_passed;
    default:
      return Error{"wait for", std::nullopt, win32::last_error(), {}};
  }
}

// A job has no polite stop: its processes are ended at once.
bool stop_tree(Child& child, Stop how) noexcept {
  if (how == Stop::polite)
    return false;
  TerminateJobObject(child.job.get(), kStoppedStatus);
  return true;
}

Result<std::uint32_t> reap(Child& child) {
  DWORD status = 0;
  if (!GetExitCodeProcess(child.process.get(), &status))
    return Error{"wait for", std::nullopt, win32::last_error(), {}};
  child.reaped = true;
  return static_cast<std::uint32_t>(status);
}

namespace {

// Processes of the job that have not ended; none when the job cannot be asked.
DWORD active_processes(Child& child) noexcept {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(child.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr))
    return 0;
  return accounting.ActiveProcesses;
}

}  // namespace

bool tree_alive(Child& child) noexcept {
  return active_processes(child) > 0;
}

bool others_alive(Child& child) noexcept {
  const bool program_running = WaitForSingleObject(child.process.get(), 0) == WAIT_TIMEOUT;
  return active_processes(child) > (program_running ? 1U : 0U);
}

}  // namespace detail

// A job holds every descendant, whatever it does, until the job is terminated or closed.
void adopt_orphans() noexcept {}

void stop_orphans() noexcept {}

void testing::abandon_next_starts(int count) {
  const std::scoped_lock lock(spawn_mutex());
  starts_to_abandon = count;
}

}  // namespace support
