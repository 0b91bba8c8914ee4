// The trace picture <job>_trace.svg of an estimation: one small panel per covariance
// element (titled as in the components table) with its value against the REML evaluation
// or the sampler's round, for REML a panel of −2 log L (data scale) in front, for the
// samplers chain 2's burn-in beside chain 1 and a dashed line where the burn-in ended.
// Axes carry a few round-number ticks. The picture is plain SVG text written here.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "covariance/component_trace.hpp"

namespace trace_svg {

using component_trace::Point;

struct Panel {
  std::string title;
  std::vector<Point> line;         // REML, or chain 1
  std::vector<Point> second_line;  // chain 2 in the burn-in; may be empty
  double marker = 0.0;             // x of the end of the burn-in; 0: none
};

struct Picture {
  std::string heading;
  std::string x_label;
  bool chains = false;  // a legend for the two chains and the burn-in line
  std::vector<Panel> panels;
};

// An axis from lo to hi in steps of 1, 2 or 5 × 10^k (and at least min_step), about
// `intervals` of them, that covers [low, high]; a range without width is widened
// around its value.
struct Scale {
  double lo = 0.0, hi = 1.0, step = 1.0;
};
Scale round_scale(double low, double high, int intervals, double min_step = 0.0);
// The multiples of the step from lo to hi.
std::vector<double> ticks(const Scale& scale);
// The label of a tick: as few digits as tell the scale's ticks apart.
std::string tick_label(double value, const Scale& scale);

void write(std::ostream& out, const Picture& picture);

std::string file_name();
// The picture of the recorded history into <job>_trace.svg; nothing when nothing was
// recorded (a run that estimated nothing).
void WRITE_TRACE();

}  // namespace trace_svg
