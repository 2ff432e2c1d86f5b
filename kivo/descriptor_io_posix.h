#pragma once

// POSIX only: the steps on a descriptor that kivo reports when they fail.

#include <cstddef>
#include <string>

#include "support/error.h"
#include "support/file_descriptor.h"

namespace kivo {

// Closes file now, so that a failing close can be reported.
support::Result<void> close_checked(support::FileDescriptor& file);

// Reads fd to its end or until max_bytes bytes have come.
support::Result<std::string> read_up_to(int fd, std::size_t max_bytes);

}  // namespace kivo
