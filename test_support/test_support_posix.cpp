#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/platform.h"

namespace test_support {

void detail::set_variable(const std::string& name, const std::optional<std::string>& value) {
  // Tests change the environment only while no thread of theirs reads it.
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  else
    ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
}

bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code failed;
  std::filesystem::create_directory_symlink(target, link, failed);
  return !failed;
}

bool running_under_wine() {
  return false;
}

std::string not_text_value() {
  return "\xFF";
}

}  // namespace test_support
