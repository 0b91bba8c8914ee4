#include "control/reset_all.hpp"

#include "equations/allocation.hpp"
#include "input/aux_routines.hpp"

// One line per module with state, in the order the run fills them.

namespace control {

void reset_all() {
  allocation::reset();
  aux_routines::reset();
}

}  // namespace control
