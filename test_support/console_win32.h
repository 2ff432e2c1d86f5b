#pragma once

// Windows only: a console for tests of what reaches one, set to a code page that garbles UTF-8
// (437, where the bytes of "é" show as "├⌐").

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <string>

#include "support/handle_win32.h"

namespace test_support {

class TestConsole {
 public:
  // Under CTest the test may have no console; it then makes one of its own and frees it when
  // done. A console it has but cannot use (wine's, without a screen) is left attached: without
  // one, every console program the later tests start would get a console of its own.
  TestConsole() {
    screen_ = open_screen();
    if (!usable() && GetConsoleCP() == 0) {
      made_ = AllocConsole() != 0;
      screen_ = open_screen();
    }
    if (usable()) {
      code_page_ = GetConsoleOutputCP();
      SetConsoleOutputCP(437);
    }
  }
  ~TestConsole() {
    if (code_page_ != 0)
      SetConsoleOutputCP(code_page_);
    screen_.reset();
    if (made_)
      FreeConsole();
  }
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  bool usable() const {
    DWORD mode = 0;
    return screen_ && GetConsoleMode(screen_.get(), &mode);
  }

  // An inheritable handle on the screen, for a child's standard stream.
  HANDLE screen() const { return screen_.get(); }

  COORD cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(screen_.get(), &info);
    return info.dwCursorPosition;
  }

  // The characters shown from from on, as many as count.
  std::wstring shown(COORD from, std::size_t count) const {
    std::wstring text(count, L'\0');
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen_.get(), text.data(), static_cast<DWORD>(text.size()),
                                     from, &read))
      return {};
    text.resize(read);
    return text;
  }

 private:
  static support::win32::Handle open_screen() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return support::win32::Handle(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr));
  }

  support::win32::Handle screen_;
  bool made_ = false;
  UINT code_page_ = 0;
};

// Points a standard handle at another for as long as it lives.
class StandardHandleScope {
 public:
  StandardHandleScope(DWORD which, HANDLE handle) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, handle);
  }
  ~StandardHandleScope() { SetStdHandle(which_, saved_); }
  StandardHandleScope(const StandardHandleScope&) = delete;
  StandardHandleScope& operator=(const StandardHandleScope&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

// Tests of what reaches a console. Where none can be had they are skipped, unless
// TEST_CONSOLE_REQUIRED is set: CTest runs them once more under a terminal, where one must work.
class Win32Console : public ::testing::Test {
 protected:
  void SetUp() override {
    if (console_.usable())
      return;
    if (GetEnvironmentVariableW(L"TEST_CONSOLE_REQUIRED", nullptr, 0) != 0)
      FAIL() << "no usable console, though TEST_CONSOLE_REQUIRED is set: error " << GetLastError();
    GTEST_SKIP() << "no usable console here (wine's has no screen without a terminal or a "
                    "display): error "
                 << GetLastError();
  }

  TestConsole console_;
};

}  // namespace test_support
