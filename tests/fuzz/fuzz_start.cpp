// The start file: its headings (structure, data file, level, type, form, format), the
// matrices they introduce, read into the covariance registry of a fixed model and checked,
// and one solution of the equations with them. Input: the start file.
#include "fuzz_model.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string parameters = fuzz_model::parameters("start_asc = 'start.txt';");
  fuzz_model::write_data_files();
  fuzz_support::write_file("run.par", parameters);
  fuzz_support::write_file("start.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz_model::run_parameter_file();
  return 0;
}
