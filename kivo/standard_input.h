#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

namespace kivo {

// Standard input in binary mode, read to its end or until max_bytes bytes have come.
support::Result<std::string> read_standard_input(std::size_t max_bytes);

}  // namespace kivo
