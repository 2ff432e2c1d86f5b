#pragma once

#include <ostream>
#include <streambuf>

namespace runner {

// Routes case_output() on the calling thread to target for as long as the scope lives.
class CaseOutputScope {
 public:
  explicit CaseOutputScope(std::ostream& target);
  ~CaseOutputScope();
  CaseOutputScope(const CaseOutputScope&) = delete;
  CaseOutputScope& operator=(const CaseOutputScope&) = delete;

  // Where case_output() goes on the calling thread; nullptr outside any scope.
  static std::ostream* current();

 private:
  std::ostream* previous_;
};

// An unbuffered stream onto standard output. Each thread uses its own, so threads share only
// the C library's locked stdout, never stream state.
class StandardOutputStream : public std::ostream {
 public:
  StandardOutputStream();

 private:
  class Buffer : public std::streambuf {
   protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
  };
  Buffer buffer_;
};

}  // namespace runner
