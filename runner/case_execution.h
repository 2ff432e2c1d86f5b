#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner/case_table.h"
#include "runner/checks.h"

namespace runner {

enum class Verdict { passed, failed, ignored };

// Why a case failed, in the parts it is built from, so that a message quoting a large output is
// never copied again to be shown: the line naming the case and the place, the message, then a
// line break and any notes.
struct FailureText {
  std::string head{};
  std::string message{};
  std::string tail{};
  std::vector<QuotedOutput> outputs{};  // where message quotes the tool's output

  std::array<std::string_view, 3> parts() const { return {head, message, tail}; }
  std::string joined() const;
};

// A try of a case that failed and was run again.
struct FailedTry {
  std::string label{};  // "try N of M:\n" (after a blank line but for the first)
  std::string output{};
  FailureText failure{};
  std::chrono::duration<double> elapsed{};
  std::vector<std::string> notices{};  // what the try said while it ran, as case_notice() got it
  std::string artifacts{};  // the folder the try's artifacts went to; empty: none were kept
};

// One try as the reports show it, its parts held by the result it comes from.
struct TryView {
  std::string_view label{};
  std::string_view output{};
  const FailureText* failure = nullptr;
  const std::vector<std::string>* notices = nullptr;
  std::string_view artifacts{};
};

struct CaseResult {
  const CaseEntry* entry = nullptr;
  Verdict verdict = Verdict::passed;
  std::string output{};   // what the case wrote itself; empty without capture
  FailureText failure{};  // with or without capture
  bool captured = false;  // then the failure text was printed after output, into the capture
  std::chrono::duration<double> elapsed{};  // of every try
  // With retries: the tries before the last, each of which failed, in order; the last try is
  // the result's own, headed by try_label when there were several.
  std::vector<FailedTry> failed_tries{};
  std::string try_label{};
  std::size_t tries_allowed = 1;
  std::vector<std::string> notices{};  // the last try's, as in FailedTry
  std::string artifacts{};             // the last try's, as in FailedTry
  // With --artifacts, once a try failed: the case's folder of them, and each file written there
  // besides the copied trees, over every try.
  std::string artifacts_folder{};
  std::vector<std::string> attachments{};

  std::size_t tries() const { return failed_tries.size() + 1; }
  // Passed, but only on a later try.
  bool flaky() const { return verdict == Verdict::passed && !failed_tries.empty(); }
  // Every try in the order it ran, this result's own last.
  std::vector<TryView> tries_in_order() const;
  // What the case printed, in order: each try's heading, output and failure text; nothing
  // without capture.
  std::vector<std::string_view> printed() const;
  bool printed_anything() const;
};

// What every case of a run gets while it runs.
struct CaseSettings {
  RunSettings run{};        // what the case reads through run_settings()
  bool capture = true;      // output kept for the report, not written at once
  std::size_t retries = 0;  // a failing case runs again up to this many times
};

// Told of each case_notice(), on the case's own thread.
class CaseNoticeListener {
 public:
  virtual void case_notice(const CaseEntry& entry, std::string_view text) = 0;

 protected:
  ~CaseNoticeListener() = default;
};

// Runs one case on the calling thread and settles its verdict, catching whatever it throws; a
// failing case runs again, up to settings.retries more times, until a try passes.
// While it runs, the case reaches settings and notices through its context (run_settings(),
// case_notice()). What the case writes through case_output(), and its failure text, go into the
// result with capture and straight to standard output without.
CaseResult execute_case(const CaseEntry& entry, const CaseSettings& settings,
                        CaseNoticeListener& notices);

}  // namespace runner
