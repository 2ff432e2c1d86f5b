#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>

#include "runner/backtrace.h"

namespace runner {
namespace {

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// backtrace_symbols gives "image(mangled+offset) [address]"; the function's name is what a
// reader needs, so it is demangled and the rest kept only when no name is known.
std::string describe_frame(std::string_view symbol) {
  const auto open = symbol.find('(');
  const auto plus = symbol.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  const std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  return status == 0 ? std::string(demangled.get()) : mangled;
}

}  // namespace

bool backtrace_supported() {
  return true;
}

std::string capture_backtrace() {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  const std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames.data(), count));
  if (!symbols) {
    return {};
  }
  std::ostringstream trace;
  // Frame 0 is this function.
  for (int frame = 1; frame < count; ++frame) {
    trace << std::setw(4) << (frame - 1) << ": " << describe_frame(symbols.get()[frame]) << '\n';
  }
  return trace.str();
}

}  // namespace runner
