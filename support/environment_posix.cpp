/*
 * Reads the environment through getenv for single variables and through environ for listings, and
 * asks the system for the program's path and host name. The three single-value readers share one
 * lookup and differ in what they accept: text must be valid UTF-8, while values and paths keep
 * their bytes. Results are copies, so they do not depend on later changes to the environment.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "support/environment.h"
#include "support/text.h"

// POSIX leaves it to the program to declare this variable.
extern "C" char** environ;

namespace support {

namespace {

// The raw value; nullptr when unset.
const char* environment_bytes(std::string_view name) {
  // getenv would match "A=B" against the entry "A=B=c", so such names are never set.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
    return nullptr;
  // The copy supplies the terminating NUL that a string_view need not have. The result points into
  // the environment, so callers copy it at once.
  return std::getenv(std::string(name).c_str());
}

}  // namespace

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = environment_bytes(name);
  // An empty value is valid text and comes back as an empty string, not as nullopt.
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = environment_bytes(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  const char* value = environment_bytes(name);
  if (value == nullptr)
    return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  // environ itself can be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> environment_names_with_prefix(std::string_view prefix) {
  std::vector<std::string> names;
  for (const std::string& entry : environment_entries()) {
    const std::string_view line(entry);
    // The first '=' ends the name: "A=B=c" is variable A.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view name = line.substr(0, equals);
    if (name.starts_with(prefix) && is_valid_utf8(name))
      names.emplace_back(name);
  }
  // std::unique drops only neighbouring duplicates, so sorting has to come first.
  std::sort(names.begin(), names.end());
  // A parent may hand us the same name twice; it is still one variable.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::filesystem::path> current_executable() {
  std::error_code code;
  // On Linux this link names the running executable; the overload with a code reports failure
  // without throwing.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code)
    return Error{"locate the running program", "/proc/self/exe", code, {}};
  return path;
}

std::string host_name() {
  // The array starts zeroed and its last byte is withheld from gethostname, so a name cut short
  // still ends in NUL.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0)
    return {};
  return name.data();
}

}  // namespace support
