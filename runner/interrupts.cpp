#include "runner/interrupts.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace runner {
namespace {

std::atomic<bool> interrupted{false};

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void wait_if_interrupted() {
  while (interrupted.load())
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void clean_up_after_interrupt(std::string_view what) noexcept {
  interrupted = true;
  try {
    // Counted before the tools stop: a case whose tool is stopped may remove its own home.
    const std::size_t homes = support::close_temp_dirs();
    const std::size_t tools = support::stop_all_runs();
    support::remove_all_temp_dirs();
    const std::string line = "interrupted by " + std::string(what) + "; stopped " +
                             counted(tools, "tool", "tools") + " and removed " +
                             counted(homes, "home", "homes") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory for the line: the clean-up itself is done.
  }
}

}  // namespace runner
