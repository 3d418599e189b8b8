// One long line broken into rows 75 cells wide, as the chat panel breaks a long
// message: 4 MB of words, 4 MB of CJK ideographs (no blank in it), and, for the
// common case, 20,000 short lines of 200 bytes each taken one at a time.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/line_break/line_break.h"

namespace {

constexpr size_t kLong = size_t{4} << 20;
constexpr int kColumn = 75;

std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

void BM_WrapLongLine(benchmark::State& state) {
  const std::string line = repeated(state.range(0) == 0 ? " word" : "\u4F60\u597D\u4E16\u754C", kLong);
  size_t rows = 0;
  for (auto _ : state) {
    line_break::Wrap(line, kColumn, 0, [&rows](const line_break::Row&) { ++rows; });
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_WrapLongLine)->ArgName("cjk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WrapShortLines(benchmark::State& state) {
  const std::string line = repeated("lorem ipsum dolor sit amet ", 200).substr(0, 200);
  for (auto _ : state) {
    size_t rows = 0;
    for (int i = 0; i < 20'000; ++i) rows += line_break::Wrap(line, kColumn).size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 20'000 * line.size()));
}
BENCHMARK(BM_WrapShortLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
