#include "control/reset_all.hpp"

// One line per module with state, in the order the run fills them.

namespace control {

void reset_all() {
}

}  // namespace control
