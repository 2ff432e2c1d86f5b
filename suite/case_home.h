#pragma once

#include <filesystem>
#include <optional>

#include "runner/case_runner.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace new_alarm_intake {

// A case's temporary home, whose removal is never silent: remove() at the end of a case fails
// the case when the home cannot be removed, and when the case ends early the destructor removes
// it and notes a failure in the case's output, which the report shows with the case's failure.
// With --keep-home (runner::run_settings().keep_failed_home), a home whose case ends early is kept
// instead, and its path told in a notice; not while an interrupt is being handled, which removes
// it. With --artifacts, a case that ends early first hands over what the run of kivo it holds
// left: the home and the output are read and copied then, never for a case that passes.
class CaseHome {
 public:
  explicit CaseHome(runner::SourceLocation where = runner::SourceLocation::current());
  CaseHome(const CaseHome&) = delete;
  CaseHome& operator=(const CaseHome&) = delete;
  ~CaseHome();

  const std::filesystem::path& path() const { return directory_.path(); }
  // Writes into the home go through this, never through its path.
  const support::Directory& directory() const { return directory_.directory(); }
  void remove(runner::SourceLocation where = runner::SourceLocation::current());

  // Keeps kivo's run in this home, as the case reads it, for the artifacts of a failure.
  support::ToolOutput& hold_run(support::ToolCommand command, support::ToolOutput output);

 private:
  struct HeldRun {
    support::ToolCommand command;
    support::ToolOutput output;
  };

  support::TempDir directory_;
  std::optional<HeldRun> run_;
};

}  // namespace new_alarm_intake
