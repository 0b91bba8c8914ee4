#include "control/zor.hpp"

#include "platform/stop.hpp"

namespace control {

void run(int, char**) { platform::STOP("ZOR_5"); }

}  // namespace control
