#pragma once

// The throw-away home each case runs kivo in, seeded with the configuration kivo expects.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/directory.h"
#include "support/error.h"
#include "support/process.h"

namespace new_alarm_intake {

inline constexpr std::string_view kLiveAgentIds = R"({"ids":[],"last_used":""})";

// text as the content of a JSON string: quotes, backslashes and control characters escaped.
std::string json_string_content(std::string_view text);

// settings.json naming the tool by its build path, with forward slashes on every platform.
std::string settings_text(std::string_view tool_build_path);

// Writes home/.claude/settings.json and home/.claude/LIVE_AGENT_IDS.json and makes home/spt,
// all through the open home, so nothing lands outside it even if its path is swapped.
support::Result<void> seed_home(const support::Directory& home, std::string_view tool_build_path);

// Seeds home with the configuration kivo expects and prepares a command that runs kivo
// against it; fails the case when either cannot be done.
support::ToolCommand isolated_tool_command(const support::Directory& home);

}  // namespace new_alarm_intake
