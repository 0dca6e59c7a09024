// What every figure of the helper bench prints with: percentiles, formatting, the labelled lines
// of each section, and the summary table that sets the figures next to their goals at the end.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::bench {

// A run that could not be measured (the helper did not answer, a tool failed).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Nearest-rank percentile: the smallest value with at least p% of the values at or below it;
// NaN for no values.
double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

// printf into a string.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "x / y / z ms" of the 50th, 99th and 100th percentiles (or the given ones), "n/a" for none.
std::string percentiles(const std::vector<double>& v, const std::vector<double>& ps,
                        const char* unit);
std::string mib(long kb);
// One labelled figure of a section: "  label ....... value".
void line(const std::string& label, const std::string& value);

// One figure of a section's table: the helper, bare pocketsphinx and the goal side by side.
void row(const std::string& label, const std::string& helper, const std::string& bare,
         const std::string& goal);
void rowHeader();

// The figures that carry a goal, collected as the sections run and printed together at the end.
class Summary {
 public:
  void add(std::string figure, std::string helper, std::string bare, std::string goal);
  void print() const;

 private:
  struct Row {
    std::string figure, helper, bare, goal;
  };
  std::vector<Row> rows_;
};

}  // namespace quorvel::bench
