// Program entry: everything happens in control::run; here the stop becomes the exit
// (the listing closed, the stop text as the last screen line, the exit status).
#include <exception>
#include <iostream>
#include <new>

#include "control/zor.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "platform/stop.hpp"

namespace {

// An error stop is also told on standard error, so that it is seen when the screen output
// goes to a file: the message behind the stop, then the stop text.
void report_on_standard_error(const std::string& stop_text) {
  std::cout << std::flush;
  const std::string& message = printing::state_.last_screen_line;
  if (!message.empty() && message != stop_text) std::cerr << message << '\n';
  std::cerr << stop_text << std::endl;
}

// Where the processor time went, phase by phase, however the run ends (nothing when no
// phase ran).
void print_phase_table() { aux_routines::COL_CPU("print", ""); }

// The last lines of the listing reach the disk only when it is closed: a failure there is
// reported, and a run that was ending normally ends with "Abort" instead. The job is free
// for the next run once its files are complete.
int end_run(const platform::Stop& stop) {
  print_phase_table();
  const std::string listing = basic::LOG_FILE;
  const int error = printing::close_listing();
  basic::JOB_LOCK.release();
  if (error != 0) printing::report_io_failure(error, printing::write_failure_text(error, listing));
  const bool ends_normally = stop.exit_status == 0;
  if (error != 0 && ends_normally) {
    std::cout << "Abort" << std::endl;
    return 1;
  }
  if (!ends_normally) report_on_standard_error(stop.text);
  std::cout << stop.text << std::endl;
  return stop.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    control::run(argc, argv);
  } catch (const platform::Stop& stop) {
    return end_run(stop);
  } catch (const std::bad_alloc&) {
    print_phase_table();
    std::cout << "Not enough memory" << std::endl;
    std::cerr << "Not enough memory" << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cout << "Internal error: " << e.what() << std::endl;
    std::cerr << "Internal error: " << e.what() << std::endl;
    return 3;
  }
}
