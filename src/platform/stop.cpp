#include "platform/stop.hpp"

namespace platform {

int exit_status_for(std::string_view text) {
  return (text == "ZOR_5" || text == "REPRINT" || text == "Help" || text.empty()) ? 0 : 1;
}

void STOP(std::string_view text) { throw Stop{std::string(text), exit_status_for(text)}; }

void STOP(std::string_view text, int exit_status) { throw Stop{std::string(text), exit_status}; }

}  // namespace platform
