/*
 * Supplies the POSIX rules for finding a program: the folders to search, the one name a word can
 * have there, and the tests of a path. is_runnable_file gives a plain yes or no, while
 * unrunnable_file makes the same stat and access checks one at a time to say which one failed.
 * Both follow links.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/environment.h"
#include "support/program_lookup_os.h"

namespace support::detail {

std::vector<std::filesystem::path> search_folders() {
  // execvp's own default when PATH is unset.
  const std::string list = environment_path("PATH").value_or("/bin:/usr/bin").native();
  std::vector<std::filesystem::path> folders;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(':', start);
    // When no colon is left, end is npos and substr stops at the end of the list: /bin::/usr/bin
    // gives /bin, . and /usr/bin.
    const std::string entry = list.substr(start, end - start);
    // An empty entry is the current folder, as POSIX shells read it.
    folders.emplace_back(entry.empty() ? "." : entry);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return folders;
}

std::vector<std::filesystem::path> candidate_names(std::string_view word) {
  return {std::filesystem::path(std::string(word))};
}

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat info {};
  // access alone would pass a folder, whose execute bit means it may be entered, so the type is
  // checked first.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<Error> unrunnable_file(const std::filesystem::path& path) {
  const auto refused = [&](std::string reason, int code = 0) {
    return Error{
        .operation = {},
        .path = path,
        .code = code != 0 ? std::error_code(code, std::system_category()) : std::error_code(),
        .reason = std::move(reason)};
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
      return refused({}, error);
    // stat also fails with ENOENT when a link's target is gone; lstat looks at the link itself and
    // tells the two cases apart.
    struct stat link {};
    if (!path.empty() && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return refused("a link to nothing");
    return refused("no such file");
  }
  if (S_ISDIR(info.st_mode))
    return refused("a folder");
  if (!S_ISREG(info.st_mode))
    return refused("not a regular file");
  if (::access(path.c_str(), X_OK) != 0) {
    const int error = errno;
    return error == EACCES ? refused("not executable") : refused({}, error);
  }
  return std::nullopt;
}

std::string_view directory_separators() {
  return "/";
}

}  // namespace support::detail

namespace support {

// Without extern, a const at namespace scope would be private to this file.
extern const bool kQuotedProgramWord = false;

std::string executable_name(std::string_view name) {
  return std::string(name);
}

std::string_view path_lookup_description() {
  return "PATH";
}

std::string_view detail::target_system() {
#if defined(__APPLE__)
  return "apple-darwin";
#elif defined(__linux__)
  return "linux-gnu";
#else
  return "unknown";
#endif
}

bool is_command_interpreter(const std::filesystem::path&) {
  return false;
}

}  // namespace support
