/*
 * Records per-element and likelihood histories into ThinnedSeries lines held in the shared state_.
 * start must run before record, so that each chain has one line per element name; record asserts
 * that the registry's value count still matches that line count. Each line keeps its points by
 * sequence number and thins itself as it grows.
 */
#include "covariance/component_trace.hpp"

#include <cassert>
#include <cmath>

#include "covariance/elements.hpp"

namespace component_trace {

void ThinnedSeries::add(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  last_ = {x, y};
  // added_ counts every finite point, so a point is kept only when its sequence number is a
  // multiple of the stride; with stride 2, numbers 0, 2 and 4 are kept.
  if (added_++ % stride_ != 0) return;
  kept_.push_back(last_);
  if (kept_.size() <= max_points_) return;
  // kept_[j] has sequence number j · stride: those of the doubled stride are the even j.
  stride_ *= 2;
  std::size_t to = 0;
  for (std::size_t from = 0; from < kept_.size(); from += 2) kept_[to++] = kept_[from];
  kept_.resize(to);
}

std::vector<Point> ThinnedSeries::points() const {
  std::vector<Point> result = kept_;
  // The last point is appended only when it was not kept itself: with added_ 5 and stride 2 its
  // number 4 is already kept, while with added_ 4 number 3 is appended.
  if (added_ > 0 && (added_ - 1) % stride_ != 0) result.push_back(last_);
  return result;
}

void start(Axis axis) {
  state_ = State{};
  state_.axis = axis;
  state_.names = covariances::element_names();
  for (auto& lines : state_.chains) lines.assign(state_.names.size(), ThinnedSeries{});
}

void record(double x, int chain) {
  assert(chain == 1 || chain == 2);
  std::vector<ThinnedSeries>& lines = state_.chains[static_cast<std::size_t>(chain - 1)];
  const std::vector<double> values = covariances::element_values();
  assert(values.size() == lines.size());
  for (std::size_t k = 0; k < values.size(); ++k) lines[k].add(x, values[k]);
}

void record_likelihood(double x, double value) { state_.likelihood.add(x, value); }

void mark_burn_in_end(double x) { state_.burn_in_end = x; }

bool recorded() {
  if (state_.likelihood.added() > 0) return true;
  for (const ThinnedSeries& line : state_.chains[0])
    if (line.added() > 0) return true;
  return false;
}

}  // namespace component_trace
