#pragma once

#include <string>
#include <string_view>

#include "support/standard_streams.h"

namespace runner {

// Where a reporter writes: a standard stream in the program, a string in tests.
class ReportSink {
 public:
  virtual void write(std::string_view text) = 0;
  virtual void flush() {}

 protected:
  ~ReportSink() = default;
};

// A standard stream. On standard output a failed write is a RunnerError naming what was being
// written, or OutputClosed when the reader has gone; on standard error it is dropped, as there
// is nowhere left to say it.
class StandardStreamSink final : public ReportSink {
 public:
  StandardStreamSink(support::StandardStream stream, std::string_view what)
      : stream_(stream), what_(what) {}
  void write(std::string_view text) override;
  void flush() override;

 private:
  [[noreturn]] void fail_write();

  support::StandardStream stream_;
  std::string what_;
};

class StringSink final : public ReportSink {
 public:
  void write(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace runner
