// What every fuzz target shares: a scratch working directory, a silenced screen, and
// one run of a piece of zor from its initial state. A Stop is the sound end of a run on
// bad input; any other exception, a crash or a sanitizer report is a finding.
//
// An execution must stay cheap (the targets aim at thousands a second): the scratch
// directory lies in memory when the system has one, the BLAS runs on this thread alone
// (at the sizes fuzzed its worker threads would only spin and take the other core), and
// each run leaves no tables behind, so that libFuzzer's leak check sees as many frees as
// allocations and need not run the input twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "control/reset_all.hpp"
#include "core/printing.hpp"
#include "platform/stop.hpp"

namespace fuzz_support {

extern "C" void openblas_set_num_threads(int threads);

inline std::filesystem::path scratch_root() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

inline std::string& scratch_directory() {
  static std::string directory;
  return directory;
}

// Work in a fresh directory of our own, so the files a run writes stay there; it goes
// when the fuzzer ends.
inline void enter_scratch_directory() {
  openblas_set_num_threads(1);
  std::string& directory = scratch_directory();
  directory = (scratch_root() / "zor-fuzz-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr || chdir(directory.c_str()) != 0) std::abort();
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(scratch_directory(), error);
  });
}

inline void write_file(const char* name, std::string_view text) {
  std::ofstream(name, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Splits the input at the first NUL byte: the text before it, and the rest after it.
inline std::string_view take_part(std::string_view& rest) {
  const std::size_t cut = rest.find('\0');
  const std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  return part;
}

// Runs one piece of zor from the initial state with the screen silenced. Only the
// typed stop may end it.
template <class Body>
void run_from_initial_state(Body&& body) {
  static std::ofstream null_screen("/dev/null");
  std::streambuf* screen = std::cout.rdbuf(null_screen.rdbuf());
  control::reset_all();
  try {
    body();
  } catch (const platform::Stop&) {
  }
  printing::close_listing();
  control::reset_all();
  std::cout.rdbuf(screen);
}

}  // namespace fuzz_support
