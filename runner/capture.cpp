#include "runner/capture.h"

#include <cstdio>

namespace runner {
namespace {

thread_local std::ostream* current_case_output = nullptr;

}  // namespace

CaseOutputScope::CaseOutputScope(std::ostream& target) : previous_(current_case_output) {
  current_case_output = &target;
}

CaseOutputScope::~CaseOutputScope() {
  current_case_output = previous_;
}

std::ostream* CaseOutputScope::current() {
  return current_case_output;
}

// The buffer member is constructed after the base, so it is attached only once it exists.
StandardOutputStream::StandardOutputStream() : std::ostream(nullptr) {
  rdbuf(&buffer_);
}

StandardOutputStream::Buffer::int_type StandardOutputStream::Buffer::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof())) {
    return traits_type::not_eof(character);
  }
  return std::fputc(traits_type::to_char_type(character), stdout) == EOF ? traits_type::eof()
                                                                         : character;
}

std::streamsize StandardOutputStream::Buffer::xsputn(const char* text, std::streamsize count) {
  return static_cast<std::streamsize>(
      std::fwrite(text, 1, static_cast<std::size_t>(count), stdout));
}

}  // namespace runner
