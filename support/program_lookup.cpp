/*
 * Tries each candidate name in one PATH folder before moving to the next, so folder order outranks
 * extension order and the first runnable file ends the search. The folders, names, separators and
 * runnable test come from support::detail, whose definitions differ by platform.
 */
#include "support/program_lookup.h"

#include <string>

#include "support/program_lookup_os.h"

namespace support {

bool names_a_path(std::string_view word) {
  return word.find_first_of(detail::directory_separators()) != std::string_view::npos;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  if (name.empty() || names_a_path(name))
    return std::nullopt;
  const std::vector<std::filesystem::path> names = detail::candidate_names(name);
  for (const std::filesystem::path& folder : detail::search_folders()) {
    for (const std::filesystem::path& candidate : names) {
      std::filesystem::path path = folder / candidate;
      if (detail::is_runnable_file(path))
        return path;
    }
  }
  return std::nullopt;
}

std::string_view target_triple() {
#if defined(__x86_64__) || defined(_M_X64)
  static const std::string triple = "x86_64-" + std::string(detail::target_system());
#elif defined(__aarch64__) || defined(_M_ARM64)
  static const std::string triple = "aarch64-" + std::string(detail::target_system());
#else
  static const std::string triple = "unknown-" + std::string(detail::target_system());
#endif
  // The view points into a function-local static, built on the first call and kept until the
  // program exits, so callers may hold on to it.
  return triple;
}

std::optional<Error> unrunnable_program(const std::filesystem::path& path) {
  return detail::unrunnable_file(path);
}

}  // namespace support
