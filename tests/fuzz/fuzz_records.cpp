// The record readers: data, pedigree and random-effect files read, coded and counted
// through the whole set-up of a fixed model. Input: the data file, a NUL byte, the
// pedigree file, a NUL byte, the random-effect file.
#include "fuzz_model.hpp"

namespace {

// Free format for the data and the random-effect file, a fixed format for the pedigree,
// a nested residual and a random effect nested in its file's column.
constexpr std::string_view PARAMETERS =
    "DATA\n"
    "  datfile = 'data.txt' dep = wwg indep = animal sex herd region dim;\n"
    "  pedfile = 'pedigree.txt' indep = animal sire dam link = animal format = '(3i8)';\n"
    "  ranfile = 'herds.txt' indep = herd region link = herd;\n"
    "MODEL\n"
    "  wwg = sex p1(dim) herd region animal;\n"
    "COVARIANCE\n"
    "  animal;\n"
    "  herd(region);\n"
    "  residual(sex);\n"
    "SYSTEM\n"
    "  method = so;\n"
    "END\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  fuzz_support::write_file("data.txt", fuzz_support::take_part(rest));
  fuzz_support::write_file("pedigree.txt", fuzz_support::take_part(rest));
  fuzz_support::write_file("herds.txt", rest);
  fuzz_support::write_file("run.par", PARAMETERS);
  fuzz_model::run_parameter_file();
  return 0;
}
