// The run stop. A user's mistake or a normal end unwinds to main as a typed Stop;
// main writes the stop text as the last line on standard output, closes the files
// and exits with the stop's status. Library code never calls std::exit.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct Stop {
  std::string text;
  int exit_status;
};

// Exit status 0 for the normal ends ("ZOR_5", "REPRINT", "Help", and the empty text
// after the keyword table of the help mode); 1 for every other text.
int exit_status_for(std::string_view text);

[[noreturn]] void STOP(std::string_view text);
[[noreturn]] void STOP(std::string_view text, int exit_status);

}  // namespace platform
