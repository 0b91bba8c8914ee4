#pragma once

namespace control {
// Puts every module's run-wide state back to its initial values (tests run it before each case).
void reset_all();
}  // namespace control
