#ifndef ORSA_BENCH_BENCHSUPPORT_H
#define ORSA_BENCH_BENCHSUPPORT_H

// Small helpers of the benchmarks that compare our code with a reference:
// both sides run in the same process on the same input, round after round in
// alternating order (the machine is shared and its speed drifts), and the
// medians and their ratio are printed as table rows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace orsa_bench {

inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "row<TAB>benchmark<TAB>measure<TAB>value": the lines bench/run collects.
inline void Row(const std::string& bench, const std::string& measure, double value) {
  std::printf("row\t%s\t%s\t%.3f\n", bench.c_str(), measure.c_str(), value);
  std::fflush(stdout);
}

// The value below which `fraction` of the samples lie (nearest rank).
inline double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()));
  if (rank >= samples.size()) rank = samples.size() - 1;
  return samples[rank];
}

inline double Median(const std::vector<double>& samples) { return Percentile(samples, 0.5); }

// Runs `ours` and `theirs` `rounds` times each, alternating which goes first;
// each returns one measure of a round (higher is better or not: the caller
// decides what the ratio means). Returns the two medians.
struct Medians {
  double ours = 0;
  double theirs = 0;
};
inline Medians Alternate(int rounds, const std::function<double()>& ours,
                         const std::function<double()>& theirs) {
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(ours());
      b.push_back(theirs());
    } else {
      b.push_back(theirs());
      a.push_back(ours());
    }
  }
  return Medians{Median(a), Median(b)};
}

}  // namespace orsa_bench

#endif  // ORSA_BENCH_BENCHSUPPORT_H
