#include <pthread.h>

#include <array>

#include "runner/thread_name.h"
#include "support/text.h"

namespace runner {
namespace {

// Linux holds 16 bytes with the terminating zero.
constexpr std::size_t kThreadNameLimit = 15;

}  // namespace

void name_current_thread(std::string_view name) {
  // Never end on half a UTF-8 sequence.
  const std::string cut(name.substr(0, support::utf8_cut(name, kThreadNameLimit)));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  std::array<char, kThreadNameLimit + 1> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0)
    return {};
  return name.data();
}

}  // namespace runner
