// Text to a Windows console goes as UTF-16, so the console's code page cannot garble it.

#include <gtest/gtest.h>

#include <string>

#include "support/standard_streams.h"
#include "test_support/console_win32.h"

namespace support {
namespace {

using test_support::Win32Console;

TEST_F(Win32Console, TextShowsRightWhateverTheCodePage) {
  const test_support::TestConsole& console = console_;
  const COORD before = console.cursor();
  bool written = false;
  {
    const test_support::StandardHandleScope to_console(STD_ERROR_HANDLE, console.screen());
    written = write_standard_stream(StandardStream::error, "caf\xC3\xA9 \xE2\x9C\x93 \xCE\xA9");
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(console.shown(before, 8), L"caf\u00e9 \u2713 \u03a9");
}

}  // namespace
}  // namespace support
