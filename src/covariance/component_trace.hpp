// The history of the covariance components over an estimation, kept for the trace
// picture: every element (named and ordered as element_names gives them, data scale) at
// every REML evaluation or sampler round, −2 log L of every REML evaluation (analysis
// scale), and for the samplers chain 2's burn-in rounds and where the burn-in ended. A
// long chain is thinned as it grows, so the history stays small whatever its length.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace component_trace {

struct Point {
  double x = 0.0, y = 0.0;
};

// Points kept per line: enough to show a chain's mixing on a screen, few enough for a
// small file.
inline constexpr std::size_t MAX_POINTS = 2000;

// Points in the order added, at most max_points + 1 of them: those whose sequence number
// (0, 1, 2, ... over the points added) is a multiple of the stride, which doubles whenever
// more than max_points are kept, and the last point added. A point whose y is not finite
// (an evaluation at a point that is no covariance matrix) is not added.
class ThinnedSeries {
public:
  ThinnedSeries() = default;
  explicit ThinnedSeries(std::size_t max_points) : max_points_(max_points) {}
  void add(double x, double y);
  std::vector<Point> points() const;
  std::size_t added() const { return added_; }

private:
  std::size_t max_points_ = MAX_POINTS;
  std::size_t stride_ = 1;
  std::size_t added_ = 0;
  std::vector<Point> kept_;
  Point last_{};
};

// What the horizontal axis counts.
enum class Axis { evaluation, round };

struct State {
  Axis axis = Axis::evaluation;
  std::vector<std::string> names;
  // Per element, the line of chain 1 (a REML run has only this one) and of chain 2, which
  // runs in the burn-in only.
  std::array<std::vector<ThinnedSeries>, 2> chains;
  ThinnedSeries likelihood;  // −2 log L per REML evaluation, analysis scale
  double burn_in_end = 0.0;  // the last burn-in round; 0: no burn-in
};

inline State state_{};
inline void reset() { state_ = State{}; }

// A new history on the present elements of the registry.
void start(Axis axis);
// The present values of the elements at x on chain 1 or 2.
void record(double x, int chain = 1);
void record_likelihood(double x, double value);
void mark_burn_in_end(double x);
// Whether anything was recorded since the last start.
bool recorded();

}  // namespace component_trace
