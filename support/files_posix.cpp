#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "support/file_descriptor.h"
#include "support/files.h"
#include "support/files_os.h"

namespace support {
namespace {

// Close-on-exec from the start: a child another thread spawns meanwhile never inherits it.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int opened = -1;
  // A signal can interrupt an open that waits, such as one on a FIFO without a reader; only that
  // failure is tried again.
  do {
    opened = ::open(path, flags | O_CLOEXEC, mode);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// What the signal path removes: written only with the interrupts held back, so the handler
// never sees half a name, nor one that is not ours yet.
std::atomic<bool> signal_path_set_up{false};
char beside_for_signals[PATH_MAX];
volatile std::sig_atomic_t beside_marked = 0;

extern "C" void remove_beside_then_end(int signal) {
  if (beside_marked != 0)
    (void)::unlink(beside_for_signals);
  // SA_RESETHAND made the action the default again: it ends the process once this returns.
  (void)::raise(signal);
}

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterrupts)
    sigaddset(&set, signal);
  return set;
}

}  // namespace

void remove_files_beside_on_interrupt() {
  for (const int signal : kInterrupts) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;  // e.g. under nohup
    struct sigaction action {};
    action.sa_handler = remove_beside_then_end;
    action.sa_flags = SA_RESETHAND;
    // Another of them meanwhile waits for the removal.
    action.sa_mask = interrupts();
    (void)::sigaction(signal, &action, nullptr);
  }
  signal_path_set_up = true;
}

bool is_regular_file(const std::filesystem::path& path) {
  // The overload taking an error code reports a failed lookup as false instead of throwing.
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

bool file_name_is(const std::filesystem::path& file_name, std::string_view name) {
  return file_name.native() == name;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int opened = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (opened < 0)
    return Error{"open for writing", path, os_error(errno), {}};
  detail::OutputFile file(opened);
  return detail::write_and_close(file, path, bytes);
}

Result<void> place_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::filesystem::path& aside) {
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
      return {};
    if (errno == ENOENT) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
      if (errno == EEXIST)
        continue;  // another writer's came first: swap it out instead
      return Error{"rename", from, os_error(errno), {}};
    }
    if (errno != EINVAL && errno != ENOSYS)
      return Error{"rename", from, os_error(errno), {}};
      // A file system that cannot swap: move aside.
#endif
    if (std::rename(to.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      return Error{"rename", to, os_error(errno), {}};
    if (std::rename(from.c_str(), to.c_str()) == 0)
      return {};
    if (errno != EEXIST && errno != ENOTEMPTY)
      return Error{"rename", from, os_error(errno), {}};
    if (Result<void> cleared = remove_tree(aside); !cleared)
      return cleared;
  }
  return Error{"rename", from, std::make_error_code(std::errc::file_exists),
               "other writers kept putting a folder in its place"};
}

namespace detail {

std::error_code OutputFile::write(std::string_view bytes) {
  // One call may take only part: if 4 of 10 bytes go out, the next round offers the remaining 6.
  // Empty input makes no call and succeeds.
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code OutputFile::close() noexcept {
  if (native_ < 0)
    return {};
  // Not retried on EINTR: Linux releases the descriptor even then.
  if (::close(static_cast<int>(std::exchange(native_, -1))) != 0)
    return os_error(errno);
  return {};
}

std::error_code create_new_file(const std::filesystem::path& path, OutputFile& out,
                                bool owner_only) {
  const int opened = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                   owner_only ? 0600 : 0666);
  if (opened < 0)
    return os_error(errno);
  out = OutputFile(opened);
  return {};
}

std::error_code create_unnamed_file(const std::filesystem::path& folder, OutputFile& out,
                                    bool owner_only) {
#if defined(O_TMPFILE)
  const int opened = open_retrying(folder.c_str(), O_TMPFILE | O_WRONLY, owner_only ? 0600 : 0666);
  if (opened < 0) {
    // A kernel before 3.11 takes the flag for O_DIRECTORY alone; some file systems have none.
    if (errno == EISDIR || errno == EOPNOTSUPP)
      return std::make_error_code(std::errc::operation_not_supported);
    return os_error(errno);
  }
  out = OutputFile(opened);
  // It is named through /proc: linkat by descriptor alone needs CAP_DAC_READ_SEARCH.
  const std::string named_by = "/proc/self/fd/" + std::to_string(opened);
  if (::access(named_by.c_str(), F_OK) != 0) {
    (void)out.close();
    return std::make_error_code(std::errc::operation_not_supported);
  }
  return {};
#else
  (void)folder;
  (void)out;
  (void)owner_only;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

std::error_code name_file(const OutputFile& file, const std::filesystem::path& path) {
  const std::string named_by = "/proc/self/fd/" + std::to_string(file.native());
  if (::linkat(AT_FDCWD, named_by.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return os_error(errno);
  return {};
}

std::error_code change_beside(const std::function<std::error_code()>& step,
                              const std::filesystem::path& beside) {
  if (!signal_path_set_up)
    return step();
  const sigset_t held = interrupts();
  sigset_t before;
  (void)::pthread_sigmask(SIG_BLOCK, &held, &before);
  const std::error_code code = step();
  if (!code) {
    const std::size_t length = beside.native().size();
    // A longer path than the system takes could not have been made.
    beside_marked = 0;
    if (length > 0 && length < sizeof beside_for_signals) {
      std::memcpy(beside_for_signals, beside.c_str(), length + 1);
      beside_marked = 1;
    }
  }
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return code;
}

Result<bool> names_special_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 &&
         (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode));
}

std::error_code open_special_file(const std::filesystem::path& path, OutputFile& out) {
  // No O_CREAT: should the device go meanwhile, nothing is made in its place.
  const int opened = open_retrying(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_NOFOLLOW);
  if (opened < 0)
    return os_error(errno);
  out = OutputFile(opened);
  return {};
}

std::error_code check_special_file_writable(const std::filesystem::path& path) {
  // AT_EACCESS tests the effective user and group, the ones a real open would be judged by, rather
  // than the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return os_error(errno);
  return {};
}

std::optional<std::uint32_t> regular_file_permissions(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  // The mask drops the file type and keeps the set-id and sticky bits with the rwx ones: 0100600
  // becomes 0600.
  return static_cast<std::uint32_t>(status.st_mode & 07777);
}

std::error_code set_permissions(const OutputFile& file, std::uint32_t permissions) {
  // fchmod, unlike open's mode, is not narrowed by the umask.
  if (::fchmod(static_cast<int>(file.native()), static_cast<mode_t>(permissions)) != 0)
    return os_error(errno);
  return {};
}

std::error_code flush_to_disk(const OutputFile& file) {
  if (::fsync(static_cast<int>(file.native())) != 0)
    return os_error(errno);
  return {};
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool durable) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return os_error(errno);
  if (durable) {
    // The rename lives in the folder. The file is in place by now, so a folder that cannot be
    // synced is not worth failing for.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    const FileDescriptor opened(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (opened)
      (void)::fsync(opened.get());
  }
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  (void)::unlink(path.c_str());
}

}  // namespace detail
}  // namespace support
