/*
 * Implements the bench's statistics and text output: nearest-rank percentiles on a sorted copy,
 * printf-style formatting into strings, fixed-width labelled lines and table rows, and a Summary
 * that stores the goal rows and prints them as one table at the end.
 */
#include "bench/helper-bench/bench_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace quorvel::bench {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Rank is ceil(p% of n), clamped to 1..n; e.g. with 5 values p=50 gives rank 3 (the median), p=0
  // rank 1 (the minimum) and p=100 rank 5.
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

std::string fmt(const char* format, ...) {
  // vsnprintf cuts output longer than 511 characters but still terminates the buffer.
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string percentiles(const std::vector<double>& v, const std::vector<double>& ps,
                        const char* unit) {
  if (v.empty()) return "n/a";
  std::string s;
  // Each percentile is rounded to a whole number, and each call sorts its own copy of v.
  for (double p : ps) s += (s.empty() ? "" : " / ") + fmt("%.0f", percentile(v, p));
  return s + " " + unit;
}

std::string mib(long kb) { return fmt("%.1f MiB", static_cast<double>(kb) / 1024.0); }

void line(const std::string& label, const std::string& value) {
  std::printf("  %-58s %s\n", label.c_str(), value.c_str());
}

void row(const std::string& label, const std::string& helper, const std::string& bare,
         const std::string& goal) {
  std::printf("  %-52s %-26s %-20s %s\n", label.c_str(), helper.c_str(), bare.c_str(),
              goal.c_str());
}

void rowHeader() { row("", "helper", "bare pocketsphinx", "goal"); }

void Summary::add(std::string figure, std::string helper, std::string bare, std::string goal) {
  rows_.push_back({std::move(figure), std::move(helper), std::move(bare), std::move(goal)});
}

void Summary::print() const {
  if (rows_.empty()) return;
  std::printf("\nSummary: the helper next to bare pocketsphinx and the goals\n");
  std::printf("  %-62s %-24s %-20s %s\n", "figure", "helper", "bare pocketsphinx", "goal");
  for (const Row& r : rows_) {
    std::printf("  %-62s %-24s %-20s %s\n", r.figure.c_str(), r.helper.c_str(), r.bare.c_str(),
                r.goal.c_str());
  }
}

}  // namespace quorvel::bench
