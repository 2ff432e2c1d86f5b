#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runner/case_table.h"

namespace runner {

enum class Verdict { passed, failed, ignored };

// Why a case failed, in the parts it is built from, so that a message quoting a large output is
// never copied again to be shown: the line naming the case and the place, the message, then a
// line break and any notes.
struct FailureText {
  std::string head{};
  std::string message{};
  std::string tail{};

  bool empty() const { return head.empty() && message.empty() && tail.empty(); }
  std::array<std::string_view, 3> parts() const { return {head, message, tail}; }
  std::string joined() const;
};

struct CaseResult {
  const CaseEntry* entry = nullptr;
  Verdict verdict = Verdict::passed;
  std::string output{};   // what the case wrote itself; empty without capture
  FailureText failure{};  // with or without capture
  bool captured = false;  // then the failure text was printed after output, into the capture
  std::chrono::duration<double> elapsed{};

  // What the case printed, in order: its output and its failure text; nothing without capture.
  std::array<std::string_view, 4> printed() const;
  bool printed_anything() const;
  std::string printed_text() const;
};

// Runs one case on the calling thread and settles its verdict, catching whatever it throws.
// What the case writes through case_output(), and its failure text, go into the result with
// capture and straight to standard output without.
CaseResult execute_case(const CaseEntry& entry, bool capture);

// What case_time_limit() returns; set once before any case runs.
void set_case_time_limit(std::optional<double> seconds);

// What case_output_limit() returns; set once before any case runs.
void set_case_output_limit(std::optional<std::size_t> bytes);

// The report tells case_notice() when a case's line is open ("test x ... " with no outcome yet,
// one case at a time), so that a notice starts on a line of its own; it learns in return
// whether a notice broke the line, and then opens it again.
void set_case_line_open(bool open);
bool case_line_broken();

}  // namespace runner
