#pragma once

// The throw-away home each case runs kivo in, seeded with the configuration kivo expects.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/directory.h"
#include "support/error.h"

namespace new_alarm_intake {

inline constexpr std::string_view kLiveAgentIds = R"({"ids":[],"last_used":""})";

// settings.json naming the tool by its build path, with forward slashes on every platform.
std::string settings_text(std::string_view tool_build_path);

// What a case's home holds before kivo starts: .claude/settings.json,
// .claude/LIVE_AGENT_IDS.json and an empty spt folder, parents before what they hold.
std::vector<support::TreeEntry> home_seed(std::string_view tool_build_path);

// Makes the folders and writes the files entries name (parents before what they hold), all
// through the open home, so nothing lands outside it even if its path is swapped.
support::Result<void> write_entries(const support::Directory& home,
                                    std::span<const support::TreeEntry> entries);

}  // namespace new_alarm_intake
