#include "control/reset_all.hpp"

#include "equations/allocation.hpp"
#include "input/aux_routines.hpp"
#include "platform/format_cache.hpp"

// One line per module with state, in the order the run fills them.

namespace control {

void reset_all() {
  platform::reset();
  allocation::reset();
  aux_routines::reset();
}

}  // namespace control
