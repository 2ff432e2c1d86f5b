#include "runner/report_sink.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "runner/runner_error.h"

namespace runner {

void StandardStreamSink::write(std::string_view text) {
  if (!support::write_standard_stream(stream_, text) &&
      stream_ == support::StandardStream::output) {
    fail_write();
  }
}

void StandardStreamSink::flush() {
  const bool output = stream_ == support::StandardStream::output;
  if (std::fflush(output ? stdout : stderr) != 0 && output) {
    fail_write();
  }
}

void StandardStreamSink::fail_write() {
  const int error = errno;
  if (error == EPIPE)
    throw OutputClosed();
  throw RunnerError("cannot write the " + what_ +
                    " to standard output: " + std::generic_category().message(error));
}

}  // namespace runner
