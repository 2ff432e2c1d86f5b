#include "support/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/process_testing.h"
#include "support/text.h"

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

ToolCommand& ToolCommand::unset_env(std::string name) {
  removed_environment.push_back(std::move(name));
  return *this;
}

ToolCommand& ToolCommand::set_body(std::string bytes) {
  body = std::move(bytes);
  return *this;
}

namespace {

std::atomic<int> threads_before_failure{-1};
std::atomic<std::size_t> output_capacity_limit{SIZE_MAX};
std::atomic<std::chrono::milliseconds::rep> read_delay{0};

// A reader's first buffer: enough for what most tools print, small enough to cost nothing.
constexpr std::size_t kFirstOutputCapacity = 64 * 1024;

bool try_reserve(std::string& buffer, std::size_t capacity) noexcept {
  if (capacity > output_capacity_limit.load())
    return false;
  try {
    buffer.reserve(capacity);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

}  // namespace

std::optional<Error> invalid_command(const ToolCommand& command) {
  const auto invalid = [&](std::string reason) {
    return Error{"spawn", command.program, std::make_error_code(std::errc::invalid_argument),
                 std::move(reason)};
  };
  if (has_nul(path_to_text(command.program)))
    return invalid("program path holds NUL");
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    if (has_nul(command.arguments[i]))
      return invalid("argument " + std::to_string(i + 1) + " holds NUL");
  }
  for (const auto& [name, value] : command.environment) {
    if (!valid_variable_name(name))
      return invalid("environment variable name is empty or holds '=' or NUL: \"" +
                     printable(name) + "\"");
    if (has_nul(value))
      return invalid("value of environment variable " + printable(name) + " holds NUL");
  }
  for (const std::string& name : command.removed_environment) {
    if (!valid_variable_name(name))
      return invalid("environment variable name is empty or holds '=' or NUL: \"" +
                     printable(name) + "\"");
  }
  return std::nullopt;
}

void testing::fail_thread_creation_after(int successes) {
  threads_before_failure.store(successes);
}

void testing::limit_output_capacity(std::size_t bytes) {
  output_capacity_limit.store(bytes);
}

void testing::delay_reads(std::chrono::milliseconds delay) {
  read_delay.store(delay.count());
}

void detail::before_read() noexcept {
  if (const auto delay = read_delay.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

bool detail::make_room(std::string& buffer, std::size_t count, std::size_t reservation) noexcept {
  const std::size_t size = buffer.size();
  if (count > buffer.max_size() - size)
    return false;
  const std::size_t needed = size + count;
  const std::size_t capacity = buffer.capacity();
  if (needed > capacity) {
    std::size_t preferred = 4 * capacity;
    if (capacity < kFirstOutputCapacity)
      preferred = kFirstOutputCapacity;
    else if (capacity < reservation)
      preferred = reservation;
    // The reservation is a wish: with too little memory for it, plain doubling may still do.
    if (!try_reserve(buffer, std::max(needed, preferred)) &&
        !try_reserve(buffer, std::max(needed, 2 * capacity)) && !try_reserve(buffer, needed))
      return false;
  }
  return true;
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
