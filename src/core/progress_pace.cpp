#include "core/progress_pace.hpp"

namespace printing {

std::vector<std::string> ProgressPace::offer(const std::string& line, int of_phase, double now) {
  std::vector<std::string> shown;
  if (of_phase != phase) {
    shown = finish();
    phase = of_phase;
  } else if (now - shown_at < interval) {
    held.assign(1, line);
    return shown;
  }
  shown.push_back(line);
  shown_at = now;
  held.clear();
  return shown;
}

std::vector<std::string> ProgressPace::finish() {
  std::vector<std::string> shown;
  shown.swap(held);
  phase = 0;
  return shown;
}

}  // namespace printing
