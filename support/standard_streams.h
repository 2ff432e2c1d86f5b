#pragma once

namespace support {

// Opens each missing standard stream (0-2) on the null device and leaves it open: a program
// started without one would otherwise have its next descriptor, a pipe say, land on that number
// and its own output go into it. Safe to call again; does nothing where all three are open.
void open_missing_standard_streams();

}  // namespace support
