/*
 * Gathers what a run depends on outside its options, then settles both into one plan. The reading
 * of variables, the terminal, the processor count and a fresh seed happens in
 * current_run_environment, so resolve_run_plan decides from its arguments. Both walk the same
 * option table: the first stores a variable's text under the row's variable name, and the second
 * looks it up by that name and parses it into its own copy of the options. The plan is filled in
 * after that, so it no longer matters where a value came from.
 */
#include "runner/run_plan.h"

#include <algorithm>
#include <thread>
#include <utility>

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
  RunEnvironment environment{.no_colour = environment_setting("NO_COLOR"),
                             .terminal = environment_setting("TERM"),
                             .available_parallelism = std::thread::hardware_concurrency(),
                             .output_shows_colour = standard_output_shows_colour(),
                             .fresh_seed = fresh_shuffle_seed()};
  // A variable that is not set gets no entry, while one set to an empty text does and goes on to
  // be parsed.
  for (const OptionRow& row : option_table()) {
    if (row.given == nullptr)
      continue;  // no option's variable: read where it is used, if anywhere
    if (std::optional<std::string> value = environment_setting(row.variable))
      environment.option_variables.emplace(row.variable, *std::move(value));
  }
  return environment;
}

std::variant<RunPlan, UsageError> resolve_run_plan(Options options,
                                                   const RunEnvironment& environment) {
  // The command line wins; a variable stands in for an option it does not give.
  for (const OptionRow& row : option_table()) {
    // Testing the option before the lookup means a malformed variable goes unparsed when its
    // option was given.
    if (row.given == nullptr || row.given(options))
      continue;
    const auto value = environment.option_variables.find(row.variable);
    if (value == environment.option_variables.end())
      continue;
    // The first refused variable in table order ends the resolving, so no partly filled plan is
    // returned.
    if (std::optional<UsageError> error = parse_variable(row, value->second, options))
      return *std::move(error);
  }
  RunPlan plan;
  // hardware_concurrency may return 0 when the count is unknown, and the plan still needs one
  // thread.
  plan.threads = options.test_threads.value_or(std::max(environment.available_parallelism, 1U));
  plan.case_settings = {.run = options.run,
                        .artifacts = options.artifacts,
                        .capture = options.capture,
                        .retries = options.retries.value_or(0)};
  plan.fail_fast = options.fail_fast;
  if (options.shuffle || options.shuffle_seed)  // a seed asks for a shuffle by itself
    plan.shuffle_seed = options.shuffle_seed ? *options.shuffle_seed : environment.fresh_seed;
  plan.report = {.format = options.format,
                 .colour = colour_wanted(options.colour, environment),
                 .show_output = options.show_output,
                 .report_time = options.report_time};
  if (options.junit_path)
    plan.report.junit_file = support::path_from_text(*options.junit_path);
  return plan;
}

}  // namespace runner
