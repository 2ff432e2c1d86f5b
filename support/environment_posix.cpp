#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "support/environment.h"

extern "C" char** environ;

namespace support {

namespace {

// Well-formed UTF-8 per the Unicode Standard's Table 3-7: no overlongs, surrogates or
// values beyond U+10FFFF.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        low = 0xA0;
      if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - i < length)
      return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high)
      return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF)
        return false;
    }
    i += length;
  }
  return true;
}

// The raw value; nullptr when unset.
const char* environment_bytes(std::string_view name) {
  // getenv would match "A=B" against the entry "A=B=c", so such names are never set.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
    return nullptr;
  return std::getenv(std::string(name).c_str());
}

}  // namespace

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = environment_bytes(name);
  if (value == nullptr || !valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  const char* value = environment_bytes(name);
  if (value == nullptr)
    return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<std::string> environment_names_with_prefix(std::string_view prefix) {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view name = line.substr(0, equals);
    if (name.starts_with(prefix) && valid_utf8(name))
      names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  // A parent may hand us the same name twice; it is still one variable.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::filesystem::path> current_executable() {
  std::error_code code;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code)
    return Error{"locate the running program", "/proc/self/exe", code, {}};
  return path;
}

}  // namespace support
