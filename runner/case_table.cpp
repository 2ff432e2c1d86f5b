#include "runner/case_table.h"

#include <algorithm>

namespace runner {

// The root is cut here rather than by -fmacro-prefix-map, so that it works alike with every
// compiler, MSVC included; MSVC also writes the path with backslashes.
std::string shown_source_path(std::string_view file) {
  constexpr std::string_view root = RUNNER_SOURCE_ROOT;
  std::string shown(file);
  std::ranges::replace(shown, '\\', '/');
  if (shown.size() > root.size() && shown.starts_with(root) && shown[root.size()] == '/')
    shown.erase(0, root.size() + 1);
  return shown;
}

std::string termination_failure(int status) {
  return "the test returned a termination value with a non-zero status code (" +
         std::to_string(status) + ") which indicates a failure";
}

}  // namespace runner
