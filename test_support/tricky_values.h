#pragma once

// Values a shell or PowerShell would take apart if they were quoted wrongly, for the tests of
// what writes a command for a person to rerun.

#include <string>

namespace test_support {

inline const std::string kTrickyValues[] = {
    "plain",
    "two words",
    "it's",
    "\"double\"",
    "$HOME ${PATH}",
    "`date` $(date)",
    "back\\slash\\",
    "a\\\"b \\\\\"c\\",
    "100% %s %d",
    "*.txt ~ ? [a]",
    "-leading-dash",
    "",
    "line\nbreak",
    "trailing line feed\n\n",
    "tab\there\r",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
    "invalid \xFF\xFE utf-8",
    "\u2018curly\u2019",
};

}  // namespace test_support
