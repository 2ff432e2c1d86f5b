#pragma once

// Windows only: the process environment block, walked in one place.

#include <string>
#include <vector>

namespace support::win32 {

// Every "NAME=value" entry of the block, in its order, "=C:=C:\\dir" entries included.
std::vector<std::wstring> environment_block_entries();

}  // namespace support::win32
