/*
 * Puts report text on a standard stream and throws when standard output fails: write and flush
 * both end in fail_write, which turns errno into OutputClosed or a RunnerError.
 */
#include "runner/report_sink.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "runner/runner_error.h"
#include "support/error.h"

namespace runner {

void StandardStreamSink::write(std::string_view text) {
  if (!support::write_standard_stream(stream_, text) && stream_ == support::StandardStream::output)
    fail_write();
}

void StandardStreamSink::flush() {
  const bool output = stream_ == support::StandardStream::output;
  // Buffered text may first meet a full disk here, so a flush is checked like a write.
  if (std::fflush(output ? stdout : stderr) != 0 && output)
    fail_write();
}

void StandardStreamSink::fail_write() {
  // Taken before any other call, which could change errno and so the error reported.
  const int error = errno;
  if (support::reader_gone(error))
    throw OutputClosed();
  // The system's text where it has one for the C runtime's number, as every other message.
  const std::error_code code = support::system_equivalent({error, std::generic_category()});
  throw RunnerError("cannot write the " + what_ + " to standard output: " +
                    (code.category() == std::system_category()
                         ? support::system_message(code.value())
                         : code.message()));
}

}  // namespace runner
