#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runner/case_table.h"

namespace runner {

enum class Verdict { passed, failed, ignored };

struct CaseResult {
  const CaseEntry* entry = nullptr;
  Verdict verdict = Verdict::passed;
  std::string output{};   // what the case wrote, then any failure text; empty without capture
  std::string failure{};  // the failure text alone, with or without capture
  std::chrono::duration<double> elapsed{};
};

// Runs one case on the calling thread and settles its verdict, catching whatever it throws.
// What the case writes through case_output(), and its failure text, go into the result with
// capture and straight to standard output without.
CaseResult execute_case(const CaseEntry& entry, bool capture);

// What case_time_limit() returns; set once before any case runs.
void set_case_time_limit(std::optional<double> seconds);

// The report tells case_notice() when a case's line is open ("test x ... " with no outcome yet,
// one case at a time), so that a notice starts on a line of its own; it learns in return
// whether a notice broke the line, and then opens it again.
void set_case_line_open(bool open);
bool case_line_broken();

}  // namespace runner
