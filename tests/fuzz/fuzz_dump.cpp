// The dump readers of a restart: the binary dump (unformatted records) and the text dump,
// read into the covariance registry of a fixed model, checked against it, and one solution
// of the equations with the restored matrices. Input: one byte choosing the form (even:
// binary, odd: text), then the dump.
//
//   fuzz_dump --write-seeds=DIR   writes the dumps of a short REML run of the same model
//                                 into DIR as seeds, and ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_model.hpp"

namespace {

constexpr std::string_view SEEDS_FLAG = "--write-seeds=";

std::string read_whole(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two evaluations of the likelihood (debug_stop), each followed by both dumps, once for
// each search: the dumps carry the search's state (the quasi-Newton factor, or the average
// information) and the evaluation since it.
[[noreturn]] void write_seeds(const std::filesystem::path& directory) {
  for (const std::string method : {"ag", "ai"}) {
    fuzz_model::write_data_files();
    fuzz_support::write_file("run.par", fuzz_model::parameters("dump_asc = 'seed.cov-asc';",
                                                               "method = " + method + "; debug_stop = t;"));
    fuzz_model::run_parameter_file();
    const std::string binary = read_whole("run.par.cov-bin");
    const std::string text = read_whole("seed.cov-asc");
    if (binary.empty() || text.empty()) std::abort();
    std::ofstream(directory / ("binary_" + method), std::ios::binary) << '\0' << binary;
    std::ofstream(directory / ("text_" + method), std::ios::binary) << '\1' << text;
  }
  std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::filesystem::path seeds;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view argument = (*argv)[i];
    if (argument.starts_with(SEEDS_FLAG)) seeds = std::filesystem::absolute(argument.substr(SEEDS_FLAG.size()));
  }
  fuzz_support::enter_scratch_directory();
  if (!seeds.empty()) write_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string binary_restart = fuzz_model::parameters("start_bin = 'old.cov-bin';");
  static const std::string text_restart = fuzz_model::parameters("start_bin = 'old.cov-asc' form = ascii;");
  if (size == 0) return 0;
  const bool text = (data[0] & 1) != 0;
  const std::string_view dump(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_model::write_data_files();
  fuzz_support::write_file("run.par", text ? text_restart : binary_restart);
  fuzz_support::write_file(text ? "old.cov-asc" : "old.cov-bin", dump);
  fuzz_model::run_parameter_file();
  return 0;
}
