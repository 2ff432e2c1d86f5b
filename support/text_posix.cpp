#include "support/text.h"

namespace support {

// File names and variables are bytes: ED A0 80 is three invalid bytes, not a surrogate.
extern const bool kTextHoldsSurrogates = false;

// POSIX paths are byte strings; they pass through as they are.
std::string path_to_text(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text);
}

}  // namespace support
