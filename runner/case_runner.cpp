#include "runner/case_runner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runner/environment_setting.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/runner_error.h"
#include "runner/scheduler.h"
#include "runner/selection.h"
#include "runner/standard_streams.h"
#include "support/arguments.h"
#include "support/standard_streams.h"
#include "support/text.h"

namespace runner {
namespace {

constexpr int kFailureStatus = 101;

[[noreturn]] void exit_with_error(std::string_view reason) {
  // Values from the command line or environment may hold line ends or escape sequences.
  const std::string line = "error: " + support::printable(reason) + "\n";
  support::write_standard_stream(support::StandardStream::error, line);
  std::exit(kFailureStatus);
}

bool colour_wanted(ColourChoice choice) {
  switch (choice) {
    case ColourChoice::always:
      return true;
    case ColourChoice::never:
      return false;
    case ColourChoice::automatic:
      break;
  }
  const auto no_colour = environment_setting("NO_COLOR");
  return (!no_colour || no_colour->empty()) && standard_output_shows_colour();
}

// Does what the options ask; returns whether every selected case passed.
bool run(std::span<const CaseEntry> cases, const Options& options, std::string_view program) {
  if (options.help) {
    ReportOutput output("usage");
    output.write(usage_text(program));
    output.flush();
    return true;
  }
  const Selection selection = select_cases(cases, options);
  if (options.list) {
    ReportOutput output("listing");
    write_listing(selection.cases, options.format, output);
    return true;
  }
  const auto threads =
      resolve_thread_count(options.test_threads, environment_setting(kThreadsVariable),
                           std::thread::hardware_concurrency());
  if (const auto* error = std::get_if<UsageError>(&threads)) {
    throw RunnerError(error->message);
  }
  const std::size_t thread_count = std::get<std::size_t>(threads);

  ReportOutput output("report");
  Report report(output, {.format = options.format,
                         .colour = colour_wanted(options.colour),
                         .show_output = options.show_output,
                         .one_at_a_time = thread_count == 1});
  const auto started = std::chrono::steady_clock::now();
  report.run_started(selection.cases.size());
  run_schedule(selection.cases, {.threads = thread_count, .capture = options.capture}, report);
  return report.run_finished(std::chrono::steady_clock::now() - started, selection.filtered_out);
}

}  // namespace

void run_cases(std::span<const CaseEntry> cases, int argc, char** argv) {
  prepare_standard_streams();
  // UTF-8 everywhere: Windows hands main its arguments in the ANSI code page.
  const std::vector<std::string> texts = support::program_arguments(argc, argv);
  const std::vector<std::string_view> arguments(texts.begin() + (texts.empty() ? 0 : 1),
                                                texts.end());
  const std::string_view program =
      texts.empty() ? std::string_view("suite") : std::string_view(texts.front());
  const auto parsed = parse_options(arguments);
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    exit_with_error(error->message);
  }
  bool passed = false;
  try {
    passed = run(cases, std::get<Options>(parsed), program);
  } catch (const RunnerError& error) {
    exit_with_error(error.what());
  } catch (const std::exception& error) {
    exit_with_error("the case runner failed: " + std::string(error.what()));
  }
  if (!passed) {
    std::exit(kFailureStatus);
  }
}

}  // namespace runner
