/*
 * Reads standard input into a string in chunks, up to a byte limit, and turns C runtime failures
 * into support::Error.
 */
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "kivo/standard_input.h"

namespace kivo {
namespace {

// Takes errno as it stands, so call it straight after the failing call.
support::Error crt_error(std::string operation) {
  return {std::move(operation), std::nullopt, {errno, std::generic_category()}, {}};
}

}  // namespace

support::Result<std::string> read_standard_input(std::size_t max_bytes) {
  // Text mode would turn CR LF into LF and stop at Ctrl-Z.
  if (_setmode(_fileno(stdin), _O_BINARY) == -1)
    return crt_error("switch to binary mode");
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < max_bytes) {
    // The request shrinks near the limit: for 100000 bytes, full reads ask for 65536, then 34464.
    const std::size_t got =
        std::fread(chunk, 1, std::min(sizeof chunk, max_bytes - bytes.size()), stdin);
    bytes.append(chunk, got);
    // A short read goes round again; only an empty one tells end from error.
    if (got == 0) {
      if (std::ferror(stdin))
        return crt_error({});
      break;
    }
  }
  return bytes;
}

}  // namespace kivo
