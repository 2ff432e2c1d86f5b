#pragma once

#include <optional>
#include <string>

namespace test_support {

// Sets (or, given nullopt, unsets) a variable of the test's own process and restores the old
// state when the scope ends. Tests that use it must not run threads that read the environment.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Whether the tests run under wine rather than on Windows (always false elsewhere), for the
// few behaviours wine does not reproduce.
bool running_under_wine();

// A name or value the system can hold that is not valid text: a byte on POSIX, an unpaired
// surrogate (in the form support::path_to_text gives it) on Windows.
std::string not_text_value();

}  // namespace test_support
