#include <execinfo.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifdef RUNNER_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#include "runner/backtrace.h"
#include "runner/backtrace_frames.h"

namespace runner {
namespace {

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

using detail::demangled;
using detail::TraceFrame;

// backtrace_symbols gives "image(mangled+offset) [address]"; the function's name is what a
// reader needs, so it is demangled and the rest kept only when no name is known.
std::string describe_frame(std::string_view symbol) {
  const auto open = symbol.find('(');
  const auto plus = symbol.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(symbol);
  return demangled(std::string(symbol.substr(open + 1, plus - open - 1)).c_str());
}

// Names only, from the symbol table.
[[gnu::noinline]] std::string symbol_trace() {
  std::array<void*, 64> addresses{};
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  const std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(addresses.data(), count));
  if (!symbols)
    return {};
  std::vector<TraceFrame> frames;
  // Frames 0 and 1 are this function and its caller.
  for (int frame = 2; frame < count; ++frame)
    frames.push_back({describe_frame(symbols.get()[frame]), {}, 0});
  return detail::format_trace(frames);
}

#ifdef RUNNER_HAVE_LIBBACKTRACE
void ignore_error(void*, const char*, int) {}

// One state for the program's life, as the library asks; it reads the program's DWARF on first
// use, from any thread.
backtrace_state* debug_info() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

// A frame the debug information says nothing of is named from the symbol table.
void name_from_symbols(void* data, std::uintptr_t, const char* symbol, std::uintptr_t,
                       std::uintptr_t) {
  if (symbol != nullptr)
    static_cast<TraceFrame*>(data)->function = demangled(symbol);
}

[[gnu::noinline]] std::string debug_info_trace() {
  struct Walk {
    std::vector<TraceFrame> frames;
  } walk;
  const auto on_frame = [](void* data, std::uintptr_t pc, const char* file, int line,
                           const char* function) -> int {
    auto& frames = static_cast<Walk*>(data)->frames;
    TraceFrame frame{function != nullptr ? demangled(function) : std::string(),
                     file != nullptr ? file : "", line};
    if (function == nullptr)
      backtrace_syminfo(debug_info(), pc, name_from_symbols, ignore_error, &frame);
    frames.push_back(std::move(frame));
    return frames.size() >= 64 ? 1 : 0;
  };
  // Skips this function and its caller.
  if (debug_info() == nullptr)
    return {};
  backtrace_full(debug_info(), 2, on_frame, ignore_error, &walk);
  return detail::format_trace(walk.frames);
}
#endif

}  // namespace

bool backtrace_supported() {
  return true;
}

std::string capture_backtrace() {
#ifdef RUNNER_HAVE_LIBBACKTRACE
  if (std::string trace = debug_info_trace(); !trace.empty())
    return trace;
#endif
  return symbol_trace();
}

}  // namespace runner
