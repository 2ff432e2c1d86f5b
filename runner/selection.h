#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "runner/case_table.h"
#include "runner/options.h"
#include "runner/scheduler.h"

namespace runner {

struct Selection {
  std::vector<ScheduledCase> cases;  // in table order
  std::size_t filtered_out = 0;
};

// The cases the filters, skips and ignored options select; the rest are counted as filtered out.
Selection select_cases(std::span<const CaseEntry> cases, const Options& options);

}  // namespace runner
