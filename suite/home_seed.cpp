#include "suite/home_seed.h"

#include <optional>
#include <utility>

#include "support/text.h"

namespace new_alarm_intake {

std::string settings_text(std::string_view tool_build_path) {
  std::string tool_path_text(tool_build_path);
  for (char& c : tool_path_text)
    if (c == '\\')
      c = '/';
  // Escaped, as a build path holding a quote would otherwise break settings.json; its bytes are
  // kept, so the path names the same file.
  const std::string value = support::json_string_content(tool_path_text);
  return R"({"env":{"KIVO":")" + value + R"(","LIVE":")" + value + R"( live"},"hooks":{}})";
}

std::vector<support::TreeEntry> home_seed(std::string_view tool_build_path) {
  using Kind = support::TreeEntry::Kind;
  return {{.path = ".claude", .kind = Kind::directory},
          {.path = ".claude/settings.json", .bytes = settings_text(tool_build_path)},
          {.path = ".claude/LIVE_AGENT_IDS.json", .bytes = std::string(kLiveAgentIds)},
          {.path = "spt", .kind = Kind::directory}};
}

support::Result<void> write_entries(const support::Directory& home,
                                    std::span<const support::TreeEntry> entries) {
  for (const support::TreeEntry& entry : entries) {
    // Each parent is opened again from the home: the trees written are a handful of entries.
    std::optional<support::Directory> parent;
    std::string_view rest = entry.path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;
         rest.remove_prefix(slash + 1)) {
      support::Result<support::Directory> opened =
          (parent ? *parent : home).make_subdirectory(rest.substr(0, slash));
      if (!opened)
        return opened.error();
      parent.emplace(std::move(opened).value());
    }
    const support::Directory& into = parent ? *parent : home;
    if (entry.kind == support::TreeEntry::Kind::directory) {
      if (support::Result<support::Directory> made = into.make_subdirectory(rest); !made)
        return made.error();
    } else if (support::Result<void> written = into.write_file(rest, entry.bytes); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace new_alarm_intake
