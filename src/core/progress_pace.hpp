// The pace of progress lines on the screen. A sampler makes a line every round; on a small
// model that is thousands of lines a second, which nobody reads and which bury the rest of
// the screen. The pace shows a line when it opens a phase of the run or when at least
// `interval` seconds of elapsed time have passed since the last line shown; a line it holds
// back is shown when its phase ends, so the first and the last line of every phase always
// reach the screen. It is given the time with each line and reads no clock itself.
#pragma once

#include <string>
#include <vector>

namespace printing {

struct ProgressPace {
  double interval = 0.5;  // seconds between two lines shown within a phase
  int phase = 0;          // phase of the last line offered; 0 before the first
  double shown_at = 0.0;  // time of the last line shown
  std::vector<std::string> held;  // the last line offered, when it was not shown

  // The lines to show now for `line` of phase `of_phase` (1, 2, ...) offered at time
  // `now`: the line held back from the previous phase when the phase changes, then
  // `line` when it opens its phase or its time has come.
  std::vector<std::string> offer(const std::string& line, int of_phase, double now);
  // The line held back from the phase that ends here (none when its last line was
  // shown); the next line offered opens a phase.
  std::vector<std::string> finish();
};

}  // namespace printing
