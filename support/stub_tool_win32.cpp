// The process tests' child on Windows: the actions of stub_tool.cpp that exist there, with the
// same output, so the portable tests run unchanged. Arguments and environment are read as
// UTF-16 and printed as UTF-8.
//   exit N                 exit with status N at once (any 32-bit value)
//   out TEXT, err TEXT     write TEXT to stdout / stderr
//   out-hex HEX, err-hex HEX   write the bytes HEX spells
//   both N                 write N patterned bytes to stdout and N to stderr, alternating
//                          chunks larger than a pipe holds
//   echo                   copy stdin to stdout until end of input
//   args                   print every remaining argument escaped, one per line, and stop
//   env NAME               print each environment entry called NAME (in any case) escaped
//   grandchild MS TEXT     leave behind a process that holds stdout and stderr for MS
//                          milliseconds and then writes TEXT to stdout
//   sleep MS               sleep MS milliseconds
//   touch PATH             create the file PATH
//   wait-for PATH          wait until PATH exists
// Escaped text keeps bytes 0x21-0x7E except '\' and writes every other byte as \xHH.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/handle_win32.h"
#include "support/stub_tool_encoding.h"
#include "support/wide_text_win32.h"

namespace {

using support::stub::escaped;
using support::stub::pattern;

using support::win32::narrow;
using support::win32::widen;

[[noreturn]] void usage(std::string_view message) {
  const std::string line = "stub_tool: " + std::string(message) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  ExitProcess(100);
}

void write_all(DWORD which, std::string_view bytes) {
  const HANDLE out = GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      ExitProcess(101);
    }
    bytes.remove_prefix(written);
  }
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
    write_all(STD_OUTPUT_HANDLE, std::string_view(out).substr(done % out_period, count));
    write_all(STD_ERROR_HANDLE, std::string_view(err).substr(done % err_period, count));
    done += count;
  }
}

void echo() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE)
        return;
      ExitProcess(102);
    }
    write_all(STD_OUTPUT_HANDLE, std::string_view(buffer.data(), count));
  }
}

void print_env(const std::wstring& name) {
  struct FreeBlock {
    void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
  };
  std::unique_ptr<wchar_t, FreeBlock> block(GetEnvironmentStringsW());
  std::string lines;
  for (const wchar_t* entry = block.get(); entry != nullptr && *entry != L'\0';) {
    const std::wstring_view line(entry);
    entry += line.size() + 1;
    const std::wstring_view entry_name = line.substr(0, line.find(L'=', 1));
    if (CompareStringOrdinal(entry_name.data(), static_cast<int>(entry_name.size()), name.data(),
                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      lines += escaped(narrow(line)) + "\n";
    }
  }
  write_all(STD_OUTPUT_HANDLE, lines);
}

void sleep_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Our own standard output and error, inherited, keep the parent's pipes open in the grandchild.
void grandchild(const std::wstring& ms, const std::wstring& text) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" sleep " + ms + L" out \"" + text + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdOutput, startup.hStdError})
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    usage("cannot start the grandchild");
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  auto operand = [&](std::size_t& i) -> const std::wstring& {
    if (++i >= args.size())
      usage("missing operand after " + narrow(args[i - 1]));
    return args[i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& action = args[i];
    if (action == L"exit") {
      ExitProcess(static_cast<UINT>(std::stoul(operand(i))));
    } else if (action == L"out") {
      write_all(STD_OUTPUT_HANDLE, narrow(operand(i)));
    } else if (action == L"err") {
      write_all(STD_ERROR_HANDLE, narrow(operand(i)));
    } else if (action == L"out-hex") {
      write_all(STD_OUTPUT_HANDLE, from_hex(narrow(operand(i))));
    } else if (action == L"err-hex") {
      write_all(STD_ERROR_HANDLE, from_hex(narrow(operand(i))));
    } else if (action == L"both") {
      both(std::stoul(operand(i)));
    } else if (action == L"echo") {
      echo();
    } else if (action == L"args") {
      std::string lines;
      for (++i; i < args.size(); ++i)
        lines += escaped(narrow(args[i])) + "\n";
      write_all(STD_OUTPUT_HANDLE, lines);
    } else if (action == L"env") {
      print_env(operand(i));
    } else if (action == L"grandchild") {
      const std::wstring& ms = operand(i);
      grandchild(ms, operand(i));
    } else if (action == L"sleep") {
      sleep_ms(std::stol(operand(i)));
    } else if (action == L"touch") {
      std::ofstream(std::filesystem::path(operand(i))).put('x');
    } else if (action == L"wait-for") {
      const std::filesystem::path path(operand(i));
      std::error_code ec;
      while (!std::filesystem::exists(path, ec))
        sleep_ms(5);
    } else {
      usage("unknown action " + narrow(action));
    }
  }
  return 0;
}
