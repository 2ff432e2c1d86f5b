/*
 * Carries out the stub tool's actions through the Win32 API. Windows has no fork, so a process
 * left behind is a new copy of this executable whose command line names the actions it is to
 * perform. The functions share no state, and the announce_in operand is ignored here. Failures end
 * the process with 100 for usage or a failed start, 101 for a write and 102 for a read.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "support/environment.h"
#include "support/wide_text_win32.h"
#include "test_support/programs/stub_tool_platform.h"

namespace stub_tool {

void usage(std::string_view message) {
  const std::string line = "stub_tool: " + std::string(message) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  ExitProcess(100);
}

void exit_with(std::uint32_t status) {
  ExitProcess(status);
}

void write_all(Stream stream, std::string_view bytes) {
  const HANDLE out = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      ExitProcess(101);
    // WriteFile may report fewer bytes than asked for, so the loop goes on with the rest.
    bytes.remove_prefix(written);
  }
}

std::size_t read_input(char* buffer, std::size_t size) {
  DWORD count = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &count,
                nullptr)) {
    // Once the writing end of a pipe is closed, ReadFile fails with this error instead of reading
    // zero bytes; it counts as the end of input.
    if (GetLastError() == ERROR_BROKEN_PIPE)
      return 0;
    ExitProcess(102);
  }
  return count;
}

void sleep_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Our own standard output and error, inherited, keep the parent's pipes open in the grandchild.
void leave_grandchild(long ms, const std::string& text, const std::string&) {
  const auto self = support::current_executable();
  if (!self)
    usage("cannot locate the stub tool");
  // The copy sleeps and then writes the text, as in: "stub.exe" sleep 500 out "late".
  // CreateProcessW may modify the buffer, so the line is a mutable string.
  std::wstring line = L"\"" + self.value().native() + L"\" sleep " + std::to_wstring(ms) +
                      L" out \"" + support::win32::widen(text) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdOutput, startup.hStdError})
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  // Inheritance needs both the TRUE here and the flag set on each handle above.
  if (!CreateProcessW(self.value().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info))
    usage("cannot start the grandchild");
  // Closing these handles does not end the process; it merely gives up our hold on it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void leave_detached(long ms, const std::string& path, const std::string&) {
  const auto self = support::current_executable();
  if (!self)
    usage("cannot locate the stub tool");
  std::wstring line = L"\"" + self.value().native() + L"\" append-for " + std::to_wstring(ms) +
                      L" \"" + support::win32::widen(path) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // FALSE passes on no handles and DETACHED_PROCESS gives the copy no console of ours, so it keeps
  // none of our pipes open.
  if (!CreateProcessW(self.value().c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &info))
    usage("cannot start the detached process");
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

namespace {

// Asks to start a copy of itself outside its job. Prints "refused N" with the error, or, when
// the start succeeded, "in job" or "outside the job" for where the copy runs (which it then
// ends).
void try_breakaway() {
  const auto self = support::current_executable();
  if (!self)
    usage("cannot locate the stub tool");
  std::wstring line = L"\"" + self.value().native() + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // Started suspended, the copy runs none of its code before it is ended below; where it was
  // placed can be asked all the same.
  if (!CreateProcessW(self.value().c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_BREAKAWAY_FROM_JOB | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &info)) {
    write_all(Stream::out, "refused " + std::to_string(GetLastError()) + "\n");
    return;
  }
  BOOL in_job = FALSE;
  // A null job asks about any job at all, so a copy that left one job but is still in an outer one
  // counts as "in job".
  IsProcessInJob(info.hProcess, nullptr, &in_job);
  write_all(Stream::out, in_job ? "in job\n" : "outside the job\n");
  // A suspended process would otherwise stay forever, as closing its handles does not end it.
  TerminateProcess(info.hProcess, 1);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

// None of these actions takes operands, so the index and the results are left alone.
bool platform_action(const std::string& action, const std::vector<std::string>&, std::size_t&, int&,
                     bool&) {
  if (action == "breakaway") {
    try_breakaway();
    return true;
  }
  if (action == "error-mode") {
    write_all(Stream::out, std::to_string(GetErrorMode()) + "\n");
    return true;
  }
  if (action == "crash") {
    // An access violation: with the default error mode Windows may show a dialog here.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  return false;
}

}  // namespace stub_tool
