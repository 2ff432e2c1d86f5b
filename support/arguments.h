#pragma once

#include <string>
#include <vector>

namespace support {

// The program's arguments as UTF-8, program name first. On Windows they come from the
// UTF-16 command line, so non-ASCII paths survive whatever the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace support
