#include "suite/home_seed.h"

namespace new_alarm_intake {

// JSON needs these escaped; a build path holding one would otherwise break settings.json.
std::string json_string_content(std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (byte < 0x20) {
      escaped += "\\u00";
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string settings_text(std::string_view tool_build_path) {
  std::string tool_path_text(tool_build_path);
  for (char& c : tool_path_text)
    if (c == '\\')
      c = '/';
  const std::string value = json_string_content(tool_path_text);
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
