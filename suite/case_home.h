#pragma once

#include <filesystem>
#include <vector>

#include "runner/case_runner.h"
#include "support/directory.h"
#include "support/process.h"

namespace new_alarm_intake {

// A case's temporary home, whose removal is never silent: remove() at the end of a case fails
// the case when the home cannot be removed. When the case ends early, the runner gets the home
// and the run of kivo it holds, and once the verdict is in it builds the failure's reproduce
// line from that run and, with --artifacts, keeps what the run left; only then is the home
// removed, and a failure to remove it noted in the case's output. With --keep-home
// (runner::run_settings().keep_failed_home) such a home is kept instead and its path told in a
// notice; not while an interrupt is being handled, which removes it.
class CaseHome {
 public:
  explicit CaseHome(runner::SourceLocation where = runner::SourceLocation::current());
  CaseHome(const CaseHome&) = delete;
  CaseHome& operator=(const CaseHome&) = delete;
  ~CaseHome();

  const std::filesystem::path& path() const;
  // Writes the entries into the home (see write_entries) and keeps them as what the home held
  // before kivo started; fails the case when they cannot be written. Writes into the home go
  // through this, never through its path.
  void write(std::vector<support::TreeEntry> entries,
             runner::SourceLocation where = runner::SourceLocation::current());
  void remove(runner::SourceLocation where = runner::SourceLocation::current());

  // The kivo run in this home, which the kept script reruns unless told another.
  void set_tool(std::filesystem::path tool);
  // The command about to run in this home, kept for the failure's reproduce line.
  void hold_command(support::ToolCommand command);
  // What that run left, kept as the case reads it.
  support::ToolOutput& hold_output(support::ToolOutput output);

 private:
  class Held;
  Held& held() const;

  // The one node is handed to the runner whole, so that nothing is allocated while a failure
  // unwinds.
  runner::EvidenceList evidence_;
};

}  // namespace new_alarm_intake
