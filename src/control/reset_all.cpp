#include "control/reset_all.hpp"

#include "equations/allocation.hpp"

// One line per module with state, in the order the run fills them.

namespace control {

void reset_all() {
  allocation::reset();
}

}  // namespace control
