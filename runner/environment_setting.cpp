/*
 * Looks the variable up as text first, then in raw form converted to text; nullopt means that both
 * lookups came back empty-handed.
 */
#include "runner/environment_setting.h"

#include "support/environment.h"
#include "support/text.h"

namespace runner {

std::optional<std::string> environment_setting(std::string_view name) {
  if (std::optional<std::string> text = support::environment_text(name))
    return text;
  if (const auto raw = support::environment_path(name))
    return support::path_to_text(*raw);
  return std::nullopt;
}

}  // namespace runner
