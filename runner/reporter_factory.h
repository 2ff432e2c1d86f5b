#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner/report_sink.h"
#include "runner/reporter.h"
#include "runner/run_plan.h"

namespace runner {

// Where the reporters write: the report itself, and what must stay beside it.
struct ReportStreams {
  ReportSink& output;
  ReportSink& errors;
};

// The reporter of the plan's format, and a JUnit file's beside it when the plan asks for one.
// one_at_a_time: cases run one after another, so a case's line may open before it runs.
std::vector<std::unique_ptr<Reporter>> make_reporters(const ReportPlan& plan,
                                                      const std::string& suite_name,
                                                      bool one_at_a_time, ReportStreams streams);

}  // namespace runner
