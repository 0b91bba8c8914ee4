#include "control/inform.hpp"

#include <string>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "covariance/dumps.hpp"
#include "covariance/ratios.hpp"
#include "equations/setup_mme.hpp"
#include "input/getkeys.hpp"
#include "pedigree/pedigree.hpp"
#include "report/covariance_output.hpp"
#include "report/print_info.hpp"
#include "solvers/iteration_on_data.hpp"
#include "solvers/solvers.hpp"
#include "solvers/solution_output.hpp"

namespace solvers {

namespace {

void start_sections() {
  print_info::GENERALINFO();
  print_info::DATAINFO();
  pedigree::PEDIGREEINFO();
  print_info::COVARINFO();
  print_info::MODELINFO();
}

bool sampling_method() {
  const std::string_view method = aux_routines::trim_right(getkeys::METHOD);
  return method == "GI" || method == "AE";
}

// The OUTPUT keyword accuracy = yes asks for the prediction error variances of the direct
// solutions, from the inverse of the coefficient matrix; they go with the solution file.
bool accuracy_wanted() {
  return aux_routines::trim_right(getkeys::ACCURACY) == "yes" && !aux_routines::is_blank(getkeys::SOL.name);
}

bool direct_solver() { return aux_routines::trim_right(getkeys::SOLVE_IOD) == "dir"; }

// The end of an estimation: the model and the equations, the settings of a sampler, the
// estimates, the solutions (the iterative ones beside the direct ones when both were
// computed). A sampler that moved the location effects by an iterative solver has them
// in SOLUTION; the right-hand sides are no solutions.
void done_sections() {
  print_info::MODELINFO();
  print_info::SYSTEMINFO();
  if (sampling_method()) print_info::GIBBSINFO();
  const std::string_view solver = aux_routines::trim_right(getkeys::SOLVE_IOD);
  // Only a solutions run computes both vectors; an estimation asked for "both" has the
  // direct solutions alone.
  if (solver == "both" && SOLUTION.allocated()) {
    print_info::DONEINFO("diff");
    PRINTSOLUTION(SOLUTION, &setup_mme::MM_RHS);
  } else {
    print_info::DONEINFO("done");
    const bool iterative = sampling_method() && solver != "dir" && SOLUTION.allocated();
    const bool accuracy = accuracy_wanted() && !sampling_method() && direct_solver();
    // The estimation's last factorisation may belong to a point its search tried after the
    // estimates: the inverse is taken after factorising at the estimates again.
    platform::FVec<double> pev{1};
    if (accuracy) PREDICTION_ERROR_VARIANCES(pev, true);
    PRINTSOLUTION(iterative ? SOLUTION : setup_mme::MM_RHS, nullptr, accuracy ? &pev : nullptr);
  }
}

// Ratios and solutions of a run that took the covariances as given.
void solution_sections(bool direct) {
  print_info::MODELINFO();
  print_info::SYSTEMINFO();
  print_info::PRINTMATRIX(printing::LISTING, "rat");
  if (!direct) {
    PRINTSOLUTION(SOLUTION);
    return;
  }
  platform::FVec<double> pev{1};
  if (accuracy_wanted()) PREDICTION_ERROR_VARIANCES(pev, false);
  PRINTSOLUTION(setup_mme::MM_RHS, nullptr, accuracy_wanted() ? &pev : nullptr);
}

// Ratios of the restored dump beside the model and the settings. A reprint run has built
// no equations, so it has no solutions to print.
void reprinted_ratios() {
  print_info::MODELINFO();
  print_info::SYSTEMINFO();
  print_info::PRINTMATRIX(printing::LISTING, "rat");
}

}  // namespace

void INFORM(std::string_view action) {
  const std::string_view name = aux_routines::trim_right(action);
  if (name == "start") {
    start_sections();
  } else if (name == "done") {
    done_sections();
  } else if (name == "ascii") {
    covariances::restore_for_reprint();
    print_info::COVSASCII();
  } else if (name == "rat") {
    covariances::restore_for_reprint();
    ratios::COMPUTERATIOSN();
    reprinted_ratios();
  } else if (name == "solution") {
    solution_sections(aux_routines::trim_right(getkeys::SOLVE_IOD) == "dir");
  } else {
    printing::APRINT("Possibility " + std::string(name) + " is not supported yet!", 1,
                     printing::SCREEN);
  }
  if (getkeys::MEM_MAP) allocation::ALLO_PRINT("The End");
}

}  // namespace solvers
