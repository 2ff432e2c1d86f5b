// Throughput of decode_utf8_lossy over the kinds of output a tool produces.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "support/text.h"

namespace {

constexpr std::size_t kInputSize = 1 << 20;

std::string repeat_to_size(const std::string& unit) {
  std::string out;
  out.reserve(kInputSize + unit.size());
  // Adds whole units only, so no sequence is cut at the end: the 55-byte ASCII line gives 19066
  // copies, 1048630 bytes. An empty unit would loop forever.
  while (out.size() < kInputSize)
    out += unit;
  return out;
}

std::string ascii_input() {
  return repeat_to_size("2024-05-01T10:00:00Z alarm scheduled for test-id in 1h\n");
}

std::string multibyte_input() {
  // No ASCII run here reaches eight bytes, so skip_ascii never advances by a whole word.
  return repeat_to_size("caf\xC3\xA9 \xE2\x82\xAC 5 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\n");
}

// Mostly bytes that cannot start or continue a sequence, as from a binary stream.
std::string invalid_input() {
  std::string out(kInputSize, '\0');
  std::uint32_t state = 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    // The top seven bits with 0x80 set give 80-FF: the first state, 1015568748, shifts to 0x1E and
    // yields 9E.
    c = static_cast<char>(0x80 | (state >> 25));
  }
  return out;
}

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    // A const string can't bind to the rvalue overload, so each iteration decodes into a new
    // string.
    std::string text = support::decode_utf8_lossy(input);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void BM_DecodeAscii(benchmark::State& state) {
  run(state, ascii_input());
}
void BM_DecodeMultibyte(benchmark::State& state) {
  run(state, multibyte_input());
}
void BM_DecodeInvalid(benchmark::State& state) {
  run(state, invalid_input());
}

BENCHMARK(BM_DecodeAscii);
BENCHMARK(BM_DecodeMultibyte);
BENCHMARK(BM_DecodeInvalid);

}  // namespace

BENCHMARK_MAIN();
