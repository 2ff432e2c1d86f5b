#include <pthread.h>

#include <algorithm>
#include <array>

#include "runner/thread_name.h"

namespace runner {
namespace {

// Linux holds 16 bytes with the terminating zero.
constexpr std::size_t kThreadNameLimit = 15;

bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

void name_current_thread(std::string_view name) {
  std::size_t length = std::min(name.size(), kThreadNameLimit);
  // Never end on half a UTF-8 sequence.
  while (length < name.size() && length > 0 && is_utf8_continuation(name[length]))
    --length;
  const std::string cut(name.substr(0, length));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  std::array<char, kThreadNameLimit + 1> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0)
    return {};
  return name.data();
}

}  // namespace runner
