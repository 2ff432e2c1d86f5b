#include "support/error.h"

#include "support/text.h"

namespace support {
namespace {

// Never throws, even for a Windows path holding an unpaired surrogate.
std::string shown_path(const std::filesystem::path& path) {
  return path.empty() ? std::string("\"\"") : printable(path_to_text(path));
}

}  // namespace

std::string describe_reason(const Error& error) {
  const std::error_code code = system_equivalent(error.code);
  std::string message = error.reason;
  if (message.empty() && code) {
    message = code.category() == std::system_category()
                  ? system_message(code.value(), error.path ? shown_path(*error.path) : "")
                  : code.message();
  }
  std::string line = printable(message);
  if (code) {
    line += " (os error ";
    line += std::to_string(code.value());
    line += ", category ";
    line += code.category().name();
    line += ')';
  }
  return line;
}

std::string describe(const Error& error) {
  std::string line = error.operation;
  if (error.path) {
    line += ' ';
    line += shown_path(*error.path);
  }
  const std::string reason = describe_reason(error);
  if (!reason.empty()) {
    // A code without a text shows only its number, in parentheses.
    line += reason.starts_with(" (") ? "" : ": ";
    line += reason;
  }
  return line;
}

}  // namespace support
