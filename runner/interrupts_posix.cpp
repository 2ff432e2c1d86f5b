#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "runner/interrupts.h"

namespace runner {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

bool ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void handle_interrupts() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : kSignals)
    if (!ignored(signal))  // e.g. under nohup
      sigaddset(&handled, signal);
  // Blocked here, so in every thread started later: only the waiting thread takes them, and
  // all the work runs there rather than in a signal handler.
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::thread([handled] {
    int signal = 0;
    while (sigwait(&handled, &signal) != 0) {
    }
    // A second signal now finds the default action and this thread open to it: it ends the
    // process at once.
    for (const int other : kSignals)
      if (sigismember(&handled, other) == 1)
        (void)::signal(other, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    clean_up_after_interrupt(signal_name(signal));
    (void)::raise(signal);
    ::_exit(128 + signal);
  }).detach();
}

}  // namespace runner
