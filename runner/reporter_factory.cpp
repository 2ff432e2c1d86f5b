/*
 * Builds the reporters a plan asks for: first the one of its format, on the output stream, then a
 * JUnit one for the plan's file when it names one.
 */
#include "runner/reporter_factory.h"

#include "runner/console_reporter.h"
#include "runner/json_reporter.h"
#include "runner/junit_reporter.h"

namespace runner {

std::vector<std::unique_ptr<Reporter>> make_reporters(const ReportPlan& plan,
                                                      const std::string& suite_name,
                                                      bool one_at_a_time, ReportStreams streams) {
  const ConsoleSettings console{.colour = plan.colour,
                                .show_output = plan.show_output,
                                .one_at_a_time = one_at_a_time,
                                .report_time = plan.report_time};
  std::vector<std::unique_ptr<Reporter>> reporters;
  switch (plan.format) {
    case ReportFormat::pretty:
      reporters.push_back(std::make_unique<PrettyReporter>(streams.output, console));
      break;
    case ReportFormat::terse:
      reporters.push_back(std::make_unique<TerseReporter>(streams.output, console));
      break;
    case ReportFormat::json:
      // Takes the error stream as well, where its notices go, so each line of the output stays a
      // JSON object.
      reporters.push_back(
          std::make_unique<JsonReporter>(streams.output, streams.errors, plan.show_output));
      break;
    case ReportFormat::junit:
      // Points at the caller's sink, not at the by-value streams, so it stays valid after this
      // returns.
      reporters.push_back(
          std::make_unique<JunitReporter>(suite_name, JunitDestination{.output = &streams.output}));
      break;
  }
  // Independent of the format: junit with a file gives two JUnit reporters.
  if (plan.junit_file) {
    reporters.push_back(
        std::make_unique<JunitReporter>(suite_name, JunitDestination{.file = plan.junit_file}));
  }
  return reporters;
}

}  // namespace runner
