#pragma once

#include <string>
#include <vector>

namespace support {

// The program's arguments as text in path_to_text's form, program name first. On Windows they
// come from the UTF-16 command line, so non-ASCII paths survive whatever the ANSI code page,
// and a name holding an unpaired surrogate still names its file.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace support
