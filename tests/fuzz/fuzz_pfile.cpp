// The parameter file: its reading and sections, the keyword engine, the MODEL, DATA and
// COVARIANCE parsers and, when the text makes sense, the whole set-up on a small fixed
// data set. Input: the parameter file.
#include "fuzz_model.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_model::write_data_files();
  fuzz_support::write_file("run.par", std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz_model::run_parameter_file();
  return 0;
}
