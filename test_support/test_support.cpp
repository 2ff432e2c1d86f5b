#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/environment.h"
#include "support/error.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace test_support {
namespace {

support::TempDir fresh_directory() {
  support::Result<support::TempDir> directory = support::TempDir::create();
  if (!directory)
    throw std::runtime_error("scratch directory: " + support::describe(directory.error()));
  return std::move(directory).value();
}

void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _wputenv_s updates the C runtime's copy as well as the process block that children get.
  const std::wstring wide_name = support::path_from_text(name).native();
  const std::wstring wide_value = value ? support::path_from_text(*value).native() : L"";
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace

ScratchDir::ScratchDir() : directory_(fresh_directory()) {}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(support::environment_text(name_)) {
  set_variable(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  set_variable(name_, previous_);
}

std::filesystem::path built_program(std::string_view name) {
  const std::string variable = "BUILT_BIN_" + std::string(name);
  std::optional<std::filesystem::path> path = support::environment_path(variable);
  if (!path || path->empty())
    throw std::runtime_error(variable + " is not set; run the tests through ctest");
  return std::move(*path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + support::printable(support::path_to_text(path)));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace test_support
