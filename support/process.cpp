#include "support/process.h"

#include <atomic>
#include <system_error>

#include "support/process_testing.h"

namespace support {

ToolCommand& ToolCommand::arg(std::string value) {
  arguments.push_back(std::move(value));
  return *this;
}

ToolCommand& ToolCommand::args(std::initializer_list<std::string_view> values) {
  for (const std::string_view value : values)
    arguments.emplace_back(value);
  return *this;
}

ToolCommand& ToolCommand::env(std::string name, std::string value) {
  environment.emplace_back(std::move(name), std::move(value));
  return *this;
}

ToolCommand& ToolCommand::set_body(std::string bytes) {
  body = std::move(bytes);
  return *this;
}

namespace {

std::atomic<int> threads_before_failure{-1};

}  // namespace

void testing::fail_thread_creation_after(int successes) {
  threads_before_failure.store(successes);
}

void detail::before_thread_creation() {
  int left = threads_before_failure.load();
  while (left >= 0) {
    if (threads_before_failure.compare_exchange_weak(left, left - 1)) {
      if (left == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread creation refused by test hook");
      return;
    }
  }
}

}  // namespace support
