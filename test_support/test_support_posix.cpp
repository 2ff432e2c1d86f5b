#include <cstdlib>

#include "test_support/environment.h"
#include "test_support/platform.h"

namespace test_support {

void detail::set_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

bool running_under_wine() {
  return false;
}

}  // namespace test_support
