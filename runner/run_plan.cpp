#include "runner/run_plan.h"

#include <thread>

#include "runner/case_order.h"
#include "runner/environment_setting.h"
#include "runner/terminal.h"
#include "support/text.h"

namespace runner {
namespace {

bool colour_wanted(ColourChoice choice, const RunEnvironment& environment) {
  switch (choice) {
    case ColourChoice::always:
      return true;
    case ColourChoice::never:
      return false;
    case ColourChoice::automatic:
      break;
  }
  // A dumb terminal shows escapes as they are, as a file would.
  return (!environment.no_colour || environment.no_colour->empty()) &&
         environment.terminal != "dumb" && environment.output_shows_colour;
}

}  // namespace

RunEnvironment current_run_environment() {
  return {.threads = environment_setting(kThreadsVariable),
          .timeout = environment_setting(kTimeoutVariable),
          .output_limit = environment_setting(kOutputLimitVariable),
          .retries = environment_setting(kRetriesVariable),
          .artifacts = environment_setting(kArtifactsVariable),
          .no_colour = environment_setting("NO_COLOR"),
          .terminal = environment_setting("TERM"),
          .available_parallelism = std::thread::hardware_concurrency(),
          .output_shows_colour = standard_output_shows_colour(),
          .fresh_seed = fresh_shuffle_seed()};
}

std::variant<RunPlan, UsageError> resolve_run_plan(const Options& options,
                                                   const RunEnvironment& environment) {
  RunPlan plan;
  const auto threads = resolve_thread_count(options.test_threads, environment.threads,
                                            environment.available_parallelism);
  if (const auto* error = std::get_if<UsageError>(&threads)) {
    return *error;
  }
  plan.threads = std::get<std::size_t>(threads);
  const auto time_limit = resolve_time_limit(options.timeout, environment.timeout);
  if (const auto* error = std::get_if<UsageError>(&time_limit)) {
    return *error;
  }
  const auto output_limit = resolve_output_limit(options.output_limit, environment.output_limit);
  if (const auto* error = std::get_if<UsageError>(&output_limit)) {
    return *error;
  }
  const auto retries = resolve_retries(options.retries, environment.retries);
  if (const auto* error = std::get_if<UsageError>(&retries)) {
    return *error;
  }
  plan.case_settings = {.time_limit = std::get<std::optional<double>>(time_limit),
                        .output_limit = std::get<std::optional<std::size_t>>(output_limit),
                        .keep_failed_home = options.keep_home,
                        .capture = options.capture,
                        .retries = std::get<std::size_t>(retries)};
  if (const std::optional<std::string>& artifacts =
          options.artifacts ? options.artifacts : environment.artifacts;
      artifacts && !artifacts->empty())
    plan.case_settings.artifacts_folder = support::path_from_text(*artifacts);
  plan.fail_fast = options.fail_fast;
  if (options.shuffle || options.shuffle_seed) {  // a seed asks for a shuffle by itself
    plan.shuffle_seed = options.shuffle_seed ? *options.shuffle_seed : environment.fresh_seed;
  }
  plan.report = {.format = options.format,
                 .colour = colour_wanted(options.colour, environment),
                 .show_output = options.show_output,
                 .report_time = options.report_time};
  if (options.junit_path) {
    plan.report.junit_file = support::path_from_text(*options.junit_path);
  }
  return plan;
}

}  // namespace runner
