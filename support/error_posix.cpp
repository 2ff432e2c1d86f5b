/*
 * Answers from the standard error categories alone: codes pass through unmapped and no number is
 * added to the text.
 */
#include <system_error>

#include "support/error.h"

namespace support {

std::string system_message(int code, std::string_view) {
  return std::system_category().message(code);
}

std::error_code system_equivalent(std::error_code code) {
  return code;
}

std::string code_reason(const std::error_code& code) {
  return code.message();
}

}  // namespace support
