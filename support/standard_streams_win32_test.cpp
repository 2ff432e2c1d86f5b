// Text to a Windows console goes as UTF-16, so the console's code page cannot garble it.

#include <gtest/gtest.h>

#include <string>

#include "support/handle_win32.h"
#include "support/standard_streams.h"

namespace support {
namespace {

TEST(Win32Console, TextShowsRightWhateverTheCodePage) {
  // Under CTest the test may have no console, or (under wine) one without a screen; it then
  // makes a console of its own and frees it after.
  const auto open_console = [] {
    return win32::Handle(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
  };
  const auto usable = [](const win32::Handle& handle) {
    DWORD mode = 0;
    return handle && GetConsoleMode(handle.get(), &mode);
  };
  win32::Handle console = open_console();
  bool made = false;
  if (!usable(console)) {
    console.reset();
    FreeConsole();
    made = AllocConsole() != 0;
    console = open_console();
  }
  struct Release {
    bool made;
    ~Release() {
      if (made)
        FreeConsole();
    }
  } release{made};
  if (!usable(console))
    GTEST_SKIP() << "no usable console here (wine's has no screen without a display): error "
                 << GetLastError();
  // In code page 437 the UTF-8 bytes of "é" show as "├⌐".
  const UINT code_page = GetConsoleOutputCP();
  SetConsoleOutputCP(437);
  CONSOLE_SCREEN_BUFFER_INFO before{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(console.get(), &before));

  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, console.get());
  const bool written =
      write_standard_stream(StandardStream::error, "caf\xC3\xA9 \xE2\x9C\x93 \xCE\xA9");
  SetStdHandle(STD_ERROR_HANDLE, saved);
  SetConsoleOutputCP(code_page);
  ASSERT_TRUE(written);

  std::wstring shown(8, L'\0');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(console.get(), shown.data(),
                                          static_cast<DWORD>(shown.size()), before.dwCursorPosition,
                                          &read));
  shown.resize(read);
  EXPECT_EQ(shown, L"caf\u00e9 \u2713 \u03a9");
}

}  // namespace
}  // namespace support
