#include "runner/capture.h"

#include "support/standard_streams.h"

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

// Through the support layer, so that a Windows console shows the text as UTF-16 rather than in
// its code page; a pipe or a file still gets the bytes as they are.
StandardOutputStream::Buffer::int_type StandardOutputStream::Buffer::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof()))
    return traits_type::not_eof(character);
  const char text = traits_type::to_char_type(character);
  return support::write_standard_stream(support::StandardStream::output, {&text, 1})
             ? character
             : traits_type::eof();
}

std::streamsize StandardOutputStream::Buffer::xsputn(const char* text, std::streamsize count) {
  return support::write_standard_stream(support::StandardStream::output,
                                        {text, static_cast<std::size_t>(count)})
             ? count
             : 0;
}

}  // namespace runner
