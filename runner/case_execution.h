#pragma once

#include <chrono>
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

}  // namespace runner
