#pragma once

// The throw-away home each case runs kivo in, seeded with the configuration kivo expects.
#include <string>
#include <string_view>

#include "support/directory.h"
#include "support/error.h"

namespace new_alarm_intake {

inline constexpr std::string_view kLiveAgentIds = R"({"ids":[],"last_used":""})";

// settings.json naming the tool by its build path, with forward slashes on every platform.
std::string settings_text(std::string_view tool_build_path);

// Writes home/.claude/settings.json and home/.claude/LIVE_AGENT_IDS.json and makes home/spt,
// all through the open home, so nothing lands outside it even if its path is swapped.
support::Result<void> seed_home(const support::Directory& home, std::string_view tool_build_path);

}  // namespace new_alarm_intake
