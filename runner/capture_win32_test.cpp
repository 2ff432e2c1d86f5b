// A case's output without capture reaches a Windows console as UTF-16, whatever its code page.

#include <gtest/gtest.h>

#include "runner/capture.h"
#include "test_support/console_win32.h"

namespace runner {
namespace {

using test_support::Win32Console;

TEST_F(Win32Console, UncapturedCaseOutputShowsRightWhateverTheCodePage) {
  const test_support::TestConsole& console = console_;
  const COORD before = console.cursor();
  {
    const test_support::StandardHandleScope to_console(STD_OUTPUT_HANDLE, console.screen());
    StandardOutputStream output;
    // A lone character takes the stream's other path.
    output << "caf\xC3\xA9 \xE2\x9C\x93" << ' ' << "\xCE\xA9" << std::flush;
    ASSERT_TRUE(output.good());
  }
  EXPECT_EQ(console.shown(before, 8), L"caf\u00e9 \u2713 \u03a9");
}

}  // namespace
}  // namespace runner
