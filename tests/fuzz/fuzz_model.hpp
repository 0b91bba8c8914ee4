// The small data set the whole-run targets work on, and the model the start-file and dump
// targets read their covariance matrices for: two traits, an animal, a random herd
// nested in its region (two levels) and a residual heterogeneous by sex (two levels), so
// that headings can name every kind of structure and level.
#pragma once

#include <string>
#include <string_view>

#include "control/zor.hpp"
#include "fuzz_support.hpp"

namespace fuzz_model {

constexpr std::string_view DATA = "wwg bwt animal sex herd region dim\n4.5 1.2 4 1 1 1 1\n2.9 1.0 5 2 2 2 2\n"
                                  "3.9 1.4 6 2 1 1 3\n3.5 0.9 7 1 2 2 1\n5.0 1.6 8 1 1 1 2\n4.1 1.1 6 2 2 2 3\n"
                                  "4.4 1.3 5 1 1 1 2\n3.2 1.0 4 2 2 2 1\n";
constexpr std::string_view PEDIGREE = "animal sire dam\n1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n";
constexpr std::string_view HERDS = "herd region\n1 1\n2 2\n";

// The parameter file of the covariance readers; `covariances` names where the starting
// matrices come from (a COVARIANCE statement such as "start_asc = 'start.txt';"), `system`
// holds the SYSTEM statements.
inline std::string parameters(std::string_view covariances, std::string_view system = "method = so;") {
  return "DATA\n"
         "  datfile = 'data.txt' dep = wwg bwt indep = animal sex herd region dim;\n"
         "  pedfile = 'pedigree.txt' indep = animal sire dam link = animal;\n"
         "  ranfile = 'herds.txt' indep = herd region link = herd;\n"
         "MODEL\n"
         "  wwg bwt = sex p1(dim) herd region animal;\n"
         "COVARIANCE\n"
         "  animal;\n"
         "  herd(region);\n"
         "  residual(sex);\n"
         "  " + std::string(covariances) + "\n"
         "SYSTEM\n"
         "  " + std::string(system) + "\n"
         "END\n";
}

// A run may write over any file of its directory that is not one of its inputs, so the
// data files are written anew before every run.
inline void write_data_files() {
  fuzz_support::write_file("data.txt", DATA);
  fuzz_support::write_file("pedigree.txt", PEDIGREE);
  fuzz_support::write_file("herds.txt", HERDS);
}

// One whole run of zor on the parameter file run.par of the working directory.
inline void run_parameter_file() {
  char program[] = "zor";
  char pfile[] = "run.par";
  char* argv[] = {program, pfile, nullptr};
  fuzz_support::run_from_initial_state([&] { control::run(2, argv); });
}

}  // namespace fuzz_model
