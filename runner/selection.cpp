/*
 * Walks the case table once and keeps, in table order, the entries that pass the filters, the
 * skips and the ignored option, counting the rest.
 */
#include "runner/selection.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace runner {
namespace {

// Without exact, a pattern may match anywhere in the name, so an empty pattern matches every name.
bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

}  // namespace

Selection select_cases(std::span<const CaseEntry> cases, const Options& options) {
  Selection selection;
  for (const CaseEntry& entry : cases) {
    // An empty filter list admits every name and an empty skip list removes none, as any_of over
    // nothing is false. A name matching both a filter and a skip is left out.
    const bool selected =
        (options.filters.empty() || matches_any(entry.name, options.filters, options.exact)) &&
        !matches_any(entry.name, options.skips, options.exact) &&
        (options.ignored != IgnoredCases::only || entry.ignored);
    if (selected) {
      // The entry is kept by address, so the table behind the span must outlive the selection.
      selection.cases.push_back(
          {.entry = &entry, .ignored = entry.ignored && options.ignored == IgnoredCases::skip});
    } else {
      ++selection.filtered_out;
    }
  }
  return selection;
}

}  // namespace runner
