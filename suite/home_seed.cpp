#include "suite/home_seed.h"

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

support::Result<void> seed_home(const support::Directory& home, std::string_view tool_build_path) {
  support::Result<support::Directory> claude = home.make_subdirectory(".claude");
  if (!claude)
    return claude.error();
  if (auto written = claude.value().write_file("settings.json", settings_text(tool_build_path));
      !written)
    return written;
  if (auto written = claude.value().write_file("LIVE_AGENT_IDS.json", kLiveAgentIds); !written)
    return written;
  if (support::Result<support::Directory> spt = home.make_subdirectory("spt"); !spt)
    return spt.error();
  return {};
}

}  // namespace new_alarm_intake
