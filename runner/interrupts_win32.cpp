#include <windows.h>

#include <atomic>

#include "runner/interrupts.h"

namespace runner {
namespace {

// What a console process ends with when Ctrl-C ends it.
constexpr UINT kControlCExit = 0xC000013A;

std::atomic<bool> cleaning_up{false};

BOOL WINAPI on_console_event(DWORD event) {
  const char* what = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
      what = "Ctrl-C";
      break;
    case CTRL_BREAK_EVENT:
      what = "Ctrl-Break";
      break;
    case CTRL_CLOSE_EVENT:
      what = "closing the console";
      break;
    default:
      return FALSE;
  }
  // Each event comes on a thread of its own: a second one ends the process at once. Ended
  // without exit's clean-up: other threads may still be using what it would destroy.
  if (!cleaning_up.exchange(true))
    clean_up_after_interrupt(what);
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  return TRUE;
}

}  // namespace

void handle_interrupts() {
  // Inherited by every tool: a crash comes back as its exit status, never as a dialog that
  // blocks an unattended run.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace runner
