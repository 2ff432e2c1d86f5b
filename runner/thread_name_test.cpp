/*
 * Names a fresh thread, reads the name back on that same thread and checks where the platform cuts
 * it.
 */
#include "runner/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace runner {
namespace {

std::string name_seen_by_a_thread_named(std::string_view name) {
  std::string seen;
  // join() finishes the thread before seen is returned, so the captured references stay valid and
  // the read does not race with the write.
  std::jthread([&] {
    name_current_thread(name);
    seen = current_thread_name();
  }).join();
  return seen;
}

TEST(ThreadName, NamesTheCallingThreadWithinThePlatformLimit) {
  EXPECT_EQ(name_seen_by_a_thread_named("short"), "short");
#ifdef _WIN32
  EXPECT_EQ(name_seen_by_a_thread_named("a_rather_long_case_name"), "a_rather_long_case_name");
#else
  // The first 15 of the 23 bytes are left.
  EXPECT_EQ(name_seen_by_a_thread_named("a_rather_long_case_name"), "a_rather_long_c");
  // Fourteen bytes and a two-byte character: the cut drops the whole character.
  EXPECT_EQ(name_seen_by_a_thread_named("abcdefghijklmn\xC3\xA9z"), "abcdefghijklmn");
#endif
}

}  // namespace
}  // namespace runner
