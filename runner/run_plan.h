#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "runner/case_execution.h"
#include "runner/options.h"

namespace runner {

// How the run is reported.
struct ReportPlan {
  ReportFormat format = ReportFormat::pretty;
  bool colour = false;
  bool show_output = false;
  bool report_time = false;
  std::optional<std::filesystem::path> junit_file{};
};

// The run's settings, resolved once from the command line and the environment.
struct RunPlan {
  std::size_t threads = 1;
  bool fail_fast = false;
  std::optional<std::uint64_t> shuffle_seed{};  // set when the cases are shuffled
  CaseSettings case_settings{};  // what each case gets: its time limit, keep-home, capture
  ReportPlan report{};
};

// What the plan reads besides the options, so that resolving it is a plain function.
struct RunEnvironment {
  std::optional<std::string> threads{};       // CASE_RUNNER_THREADS
  std::optional<std::string> timeout{};       // CASE_RUNNER_TIMEOUT
  std::optional<std::string> output_limit{};  // CASE_RUNNER_OUTPUT_LIMIT
  std::optional<std::string> retries{};       // CASE_RUNNER_RETRIES
  std::optional<std::string> artifacts{};     // CASE_RUNNER_ARTIFACTS
  std::optional<std::string> no_colour{};     // NO_COLOR
  std::optional<std::string> terminal{};      // TERM
  unsigned available_parallelism = 0;
  bool output_shows_colour = false;
  std::uint64_t fresh_seed = 0;  // the seed --shuffle alone uses
};

// This process's environment and standard output.
RunEnvironment current_run_environment();

// Every setting settled, or the first that is wrong, said as a command-line error is.
std::variant<RunPlan, UsageError> resolve_run_plan(const Options& options,
                                                   const RunEnvironment& environment);

}  // namespace runner
