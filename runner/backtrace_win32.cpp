#include <windows.h>

#include <string>

#include "runner/backtrace.h"
#include "runner/backtrace_frames.h"

#ifdef RUNNER_HAVE_LIBBACKTRACE
#include <backtrace.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "support/environment.h"
#include "support/wide_text_win32.h"
#endif

namespace runner {

#ifdef RUNNER_HAVE_LIBBACKTRACE
namespace {

using detail::demangled;
using detail::TraceFrame;

struct Program {
  std::optional<std::filesystem::path> path;
  // The C runtime's open() takes this name; libbacktrace keeps a pointer to it.
  std::optional<std::string> narrow_name;
  std::uintptr_t base = 0;
  std::uintptr_t size = 0;
  // The loader may place the program elsewhere than it was linked for (ASLR), while this
  // libbacktrace looks addresses up as linked.
  std::uintptr_t moved_by = 0;
};

// The base address the program was linked for, from its file's PE header: the header in
// memory may carry the address it was loaded at instead.
std::optional<std::uintptr_t> linked_base(const std::filesystem::path& program) {
  std::ifstream file(program, std::ios::binary);
  std::array<char, 4096> header{};
  file.read(header.data(), header.size());
  const auto read = [&](std::size_t at, auto value) -> std::optional<decltype(value)> {
    if (at + sizeof value > static_cast<std::size_t>(file.gcount()))
      return std::nullopt;
    std::memcpy(&value, header.data() + at, sizeof value);
    return value;
  };
  const auto pe_at = read(offsetof(IMAGE_DOS_HEADER, e_lfanew), LONG{});
  if (!pe_at || *pe_at < 0)
    return std::nullopt;
  const auto at = static_cast<std::size_t>(*pe_at);
  if (read(at, DWORD{}) != DWORD{IMAGE_NT_SIGNATURE} ||
      read(at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.Magic), WORD{}) !=
          WORD{IMAGE_NT_OPTIONAL_HDR64_MAGIC})
    return std::nullopt;
  const auto base = read(at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.ImageBase), ULONGLONG{});
  if (!base)
    return std::nullopt;
  return static_cast<std::uintptr_t>(*base);
}

const Program& program() {
  static const Program found = [] {
    Program program;
    const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    program.base = reinterpret_cast<std::uintptr_t>(image);
    program.size = nt->OptionalHeader.SizeOfImage;
    if (auto path = support::current_executable()) {
      program.path = std::move(path).value();
      program.narrow_name = support::win32::ansi_path(*program.path);
      program.moved_by = program.base - linked_base(*program.path).value_or(program.base);
    }
    return program;
  }();
  return found;
}

void ignore_error(void*, const char*, int) {}

// One state for the program's life, as the library asks; it reads the program's DWARF on first
// use, from any thread. Without a name it can open, it finds nothing, and frames stay unnamed.
backtrace_state* debug_info() {
  static backtrace_state* const state = backtrace_create_state(
      program().narrow_name ? program().narrow_name->c_str() : nullptr, 1, ignore_error, nullptr);
  return state;
}

// Where the function holding address starts, from the unwind table every x64 function with a
// frame has; nullopt for a leaf function, which has no entry.
std::optional<std::uintptr_t> function_start(std::uintptr_t address) {
  DWORD64 image = 0;
  const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(address, &image, nullptr);
  if (function == nullptr)
    return std::nullopt;
  return static_cast<std::uintptr_t>(image) + function->BeginAddress;
}

struct SymbolLookup {
  TraceFrame* frame;
  std::optional<std::uintptr_t> start;  // where the function starts, as linked
};

// A frame the debug information says nothing of is named from the symbol table. That table
// gives the nearest symbol below the address, which for a function it does not list (a static
// one in the runtime's libraries) is another function's name: the name is taken only when the
// symbol starts the very function the unwind table finds.
void name_from_symbols(void* data, std::uintptr_t, const char* symbol, std::uintptr_t value,
                       std::uintptr_t) {
  const auto& lookup = *static_cast<SymbolLookup*>(data);
  if (symbol != nullptr && (!lookup.start || *lookup.start == value))
    lookup.frame->function = demangled(symbol);
}

// Whether address lies in ntdll.dll, where every thread starts.
bool in_thread_start(std::uintptr_t address) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             reinterpret_cast<LPCWSTR>(address), &module) &&
         module == GetModuleHandleW(L"ntdll.dll");
}

// Frames in the system's libraries: the module's name is all there is to say.
std::string module_of(std::uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module))
    return {};
  std::wstring name(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
  name.resize(length);
  return support::win32::narrow(std::filesystem::path(name).filename().native());
}

// The frames of the program itself, one a function (inlined ones too), innermost first.
std::vector<TraceFrame> frames_at(std::uintptr_t address) {
  std::vector<TraceFrame> frames;
  const Program& self = program();
  if (address < self.base || address - self.base >= self.size || debug_info() == nullptr) {
    const std::string module = module_of(address);
    frames.push_back({module.empty() ? std::string() : "<unknown> in " + module, {}, 0});
    return frames;
  }
  struct Lookup {
    std::vector<TraceFrame>& frames;
    std::optional<std::uintptr_t> start;
  } lookup{frames, {}};
  // A return address points past the call, maybe into the next line's code.
  if (const std::optional<std::uintptr_t> start = function_start(address - 1))
    lookup.start = *start - self.moved_by;
  const auto on_frame = [](void* data, std::uintptr_t pc, const char* file, int line,
                           const char* function) -> int {
    auto& found = *static_cast<Lookup*>(data);
    TraceFrame frame{function != nullptr ? demangled(function) : std::string(),
                     file != nullptr ? file : "", line};
    if (function == nullptr) {
      SymbolLookup symbol{&frame, found.start};
      backtrace_syminfo(debug_info(), pc, name_from_symbols, ignore_error, &symbol);
    }
    found.frames.push_back(std::move(frame));
    return 0;
  };
  backtrace_pcinfo(debug_info(), address - 1 - self.moved_by, on_frame, ignore_error, &lookup);
  return frames;
}

}  // namespace

bool backtrace_supported() {
  return true;
}

std::string capture_backtrace() {
  std::array<void*, 64> addresses{};
  // Skips this function: the trace starts at its caller.
  const USHORT count =
      CaptureStackBackTrace(1, static_cast<DWORD>(addresses.size()), addresses.data(), nullptr);
  std::vector<TraceFrame> frames;
  for (USHORT index = 0; index < count && frames.size() < addresses.size(); ++index) {
    const auto address = reinterpret_cast<std::uintptr_t>(addresses[index]);
    for (TraceFrame& frame : frames_at(address))
      frames.push_back(std::move(frame));
    // The thread's start is the last frame: what the walk finds beyond it is not a caller.
    if (in_thread_start(address))
      break;
  }
  return detail::format_trace(frames);
}

#else

// This build has no reader of the program's DWARF, and a trace would hold only addresses.
bool backtrace_supported() {
  return false;
}

std::string capture_backtrace() {
  return {};
}

#endif

}  // namespace runner
