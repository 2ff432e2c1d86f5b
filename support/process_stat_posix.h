#pragma once

// POSIX only: how the scan for processes left behind reads /proc, apart so that its tests can
// reach it.

#include <sys/types.h>

#include <optional>

#include "support/file_descriptor.h"

namespace support::detail {

// What the scans for processes left behind read of a process.
struct ProcessStat {
  char state = 0;  // 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
  unsigned flags = 0;                 // the kernel's PF_* flags
  long threads = 0;                   // those alive; a zombie leader counts the others
  unsigned long long start_time = 0;  // in clock ticks since boot
};

// /proc/<pid>/stat opened for reading; none when the process is already gone.
FileDescriptor open_process_stat(pid_t pid) noexcept;

// Reads a stat file opened before; nullopt when the process has gone in between (the read then
// fails with ESRCH), for none, or for a line that does not parse. Never throws.
std::optional<ProcessStat> read_process_stat(const FileDescriptor& stat) noexcept;

}  // namespace support::detail
