#pragma once

namespace control {
// The whole run: banner, parameter file, listing, set-up phases, method, final report.
// Ends by throwing platform::Stop (the normal end included); main turns it into the exit.
[[noreturn]] void run(int argc, char** argv);
}  // namespace control
