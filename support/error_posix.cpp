#include <system_error>

#include "support/error.h"

namespace support {

std::string system_message(int code) {
  return std::system_category().message(code);
}

std::error_code system_equivalent(std::error_code code) {
  return code;
}

}  // namespace support
