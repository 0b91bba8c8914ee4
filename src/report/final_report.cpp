// The sections printed once the equations are solved and at the end of a run: the size
// of the mixed model equations and the estimates, and the covariance output file.
#include <algorithm>
#include <string>
#include <vector>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/elements.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/ratios.hpp"
#include "covariance/standard_errors.hpp"
#include "gibbs/gibbs.hpp"
#include "input/getkeys.hpp"
#include "input/recoding.hpp"
#include "input/pfile_model.hpp"
#include "platform/format.hpp"
#include "platform/replace_file.hpp"
#include "reml/uncmnd.hpp"
#include "report/print_info.hpp"
#include "report/result_tables.hpp"
#include "report/trace_svg.hpp"

namespace print_info {

namespace {

using aux_routines::trim_right;
using printing::APRINT;

constexpr std::size_t LABEL_WIDTH = 36;
constexpr std::size_t ZERO_LIST_WIDTH = 55;
constexpr std::size_t RESULT_WIDTH = 132;
constexpr std::size_t LIKELIHOOD_FIELD = 64;

bool reml() { return getkeys::reml_method(); }

// The scaling codes of the variables when at least one of them is not "non".
std::vector<std::string> transformed(int first, int last) {
  std::vector<std::string> codes;
  bool any = false;
  for (int v = first; v <= last; ++v) {
    const std::string& code = v <= pfile_model::TOT_YY ? pfile_model::YY(v).scaling_option
                                                        : pfile_model::XX(v - pfile_model::TOT_YY).scaling_option;
    codes.push_back(code);
    any = any || trim_right(code) != "non";
  }
  if (!any) codes.clear();
  return codes;
}

void print_transformations() {
  const std::vector<std::string> traits = transformed(1, pfile_model::TOT_YY);
  if (!traits.empty()) printing::VCPLINE("Traits transformed. See option ", traits);
  const std::vector<std::string> covariables =
      transformed(pfile_model::TOT_YY + 1, pfile_model::TOT_YY + pfile_model::TOT_XX);
  if (!covariables.empty()) printing::VCPLINE("Covariates transformed. See options ", covariables);
}

// "Equations set to zero" and the effect name and level of every such equation, a new
// line (under the first) whenever the text would pass 55 characters.
void print_zero_equations() {
  std::string line(LABEL_WIDTH, ' ');
  line.replace(0, 21, "Equations set to zero");
  bool items = false;
  for (long q = basic::ZERO_BUF.lbound(); q <= basic::ZERO_BUF.ubound(); ++q) {
    if (basic::ZERO_BUF(q) == 0) continue;
    // The level by its label when the identifiers were recoded.
    const EquationPlace place = which_effect(static_cast<int>(q));
    const std::string item = std::string(trim_right(SHORT(pfile_model::EFF(place.effect).name))) + " " +
                             recoding::label_of(place.effect, place.level);
    if (items && trim_right(line).size() + 1 + item.size() > ZERO_LIST_WIDTH) {
      APRINT(line);
      line.assign(LABEL_WIDTH, ' ');
      items = false;
    }
    line += (items ? " " : "") + item;
    items = true;
  }
  if (items) APRINT(line);
}

void print_factorisation() {
  printing::IPLINE("# of NZE in factor", NZE_FACTOR);
  printing::IPLINE("Total storage required", TOTAL_REQUIRED);
  printing::IPLINE("Total storage defined (total)", getkeys::AVAILABLE);
  printing::CPLINE("CPU-time for solving (per rnd)", SOLVE_CPU);
  printing::CPLINE("CPU-time for inverting (per rnd)", INVERT_CPU);
  printing::DPLINE("MFLOPs during factorization", basic::MFLOPS, "(f12.2)");
}

// "CPU time used:" and the total CPU time, the date and time ending in column 80.
std::string cpu_time_line() {
  std::string cpu;
  printing::CPUZEIT(cpu, true);
  std::string line = "CPU time used:" + cpu;
  const std::string date = aux_routines::DATESTAMP();
  line.resize(std::max(line.size() + 1, printing::REPORT_WIDTH - date.size()), ' ');
  return line + date;
}

// The method's result line, or nothing for a method code without one.
bool result_line(std::string& line) {
  const std::string method(trim_right(getkeys::METHOD));
  line.clear();
  // The first stage of method MT reports its direct solutions as a REML run would, but no
  // likelihood was evaluated: there is no value to print.
  if (reml() && covariances::N_ITER == 0) {
    line = "Direct solutions at the given covariance matrices (no likelihood evaluated)";
    return true;
  }
  if (reml()) {
    std::string value = platform::write_value("(F12.4)", covariances::BESTLV);
    value.resize(LIKELIHOOD_FIELD, ' ');
    line = method + " Log likelihood :";
    aux_routines::CONCAT(line, value, RESULT_WIDTH);
  } else if (method == "GI") {
    line = "Gibbs Sampling";
  } else if (method == "AE") {
    line = "Monte-Carlo EM";
  } else {
    APRINT("UNDEFINED method.", 0, printing::SCREEN);
    APRINT(method, 0, printing::SCREEN);
    return false;
  }
  if (covariances::OPT_STAT == 0) {
    aux_routines::CONCAT(line, "still running", RESULT_WIDTH);
  } else {
    aux_routines::CONCAT(line, "status :", RESULT_WIDTH);
    aux_routines::CONCAT(line, platform::write_value("(i2)", covariances::OPT_STAT), RESULT_WIDTH);
  }
  aux_routines::CONCAT(line, "at iteration:", RESULT_WIDTH);
  aux_routines::CONCAT(line, platform::write_value("(i5)", covariances::N_ITER_BEST), RESULT_WIDTH);
  aux_routines::CONCAT(line, "/", RESULT_WIDTH);
  aux_routines::CONCAT(line, platform::write_value("(i5)", covariances::N_ITER), RESULT_WIDTH);
  return true;
}

void print_matrices(const printing::Channel& channel, std::initializer_list<std::string_view> kinds) {
  for (std::string_view kind : kinds) PRINTMATRIX(channel, kind);
}

bool has_maternal_effect() {
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    if (pfile_model::EFF(e).type == 'M') return true;
  }
  return false;
}

// The err matrices of the registry set to errors (index iv − 1).
void set_errors(const std::vector<matrices::Matrix>& errors) {
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) covariances::V(iv).err = errors[static_cast<std::size_t>(iv - 1)];
}

// Prints the standard errors of the method and returns them for the components table.
result_tables::ComponentErrors print_standard_errors() {
  result_tables::ComponentErrors errors;
  const std::string method(trim_right(getkeys::METHOD));
  if (method == "GI") {
    print_matrices(printing::LISTING, {"gsd"});
    print_matrices(printing::SCREEN, {"gsd"});
    errors.ratios = result_tables::current_errors();
    errors.component_means = covariances::element_matrices(modgibbs::state_.component_mean);
    errors.components = covariances::element_matrices(modgibbs::state_.component_sd);
    set_errors(errors.components);
    print_matrices(printing::LISTING, {"sen"});
    print_matrices(printing::SCREEN, {"sen"});
    set_errors(errors.ratios);
  } else if (method == "AE") {
    APRINT("No standard errors are available with Monte-Carlo EM");
  } else if (reml() && covariances::OPT_STAT == 0) {
    APRINT("Optimization not yet finished, thus no");
    APRINT("standard errors are available.");
  } else if (reml() && covariances::OPT_STAT > 1) {
    APRINT("Optimization did not finish with status 1");
    APRINT("Results may not be meaningful with a status greater than 1.");
    APRINT("As a result standard errors are not meaningful");
    APRINT("and are therefore not computed.");
    APRINT("Look at the documentation for discussion of status!");
  } else if (reml()) {
    // The sampling covariance of the parameters comes from the Hessian factor the estimation
    // left after the gradient: by differences of the gradient, or the optimiser's own.
    const auto hessian = covariances::GRADIENT.span().subspan(static_cast<std::size_t>(covariances::DIMXX));
    covariances::STDERROR("nat", hessian);
    errors.components = result_tables::current_errors();
    print_matrices(printing::LISTING, {"sen"});
    print_matrices(printing::SCREEN, {"sen"});
    covariances::STDERROR("rat", hessian);
    errors.ratios = result_tables::current_errors();
    print_matrices(printing::LISTING, {"ser"});
    print_matrices(printing::SCREEN, {"ser"});
    if (has_maternal_effect()) APRINT("Standard errors with maternal effects may be incorrect");
  }
  return errors;
}

// The value of the result line is that of the scaled data the estimation worked on; the
// value of the data as given is the one to compare with other runs and programs.
void print_likelihood_scales() {
  APRINT("-2 log L above: on the scaled data of the analysis (equal for a trait and a multiple of it)");
  APRINT("-2 log L on the data as given:" + platform::write_value("(F16.4)", result_tables::DATA_SCALE_LOGL(covariances::BESTLV)));
}

}  // namespace

void SYSTEMINFO() {
  printing::SECTIONHEADER("C O E F F I C I E N T  M A T R I X  I N F O R M A T I O N", 4);
  printing::UNDERLINE("Setting up mixed model equations");
  printing::DPLINE("Machine precision (tolerance) ", matrices::TOL, "(e12.6)");
  printing::DPLINE("Warning theshold on inv. (A-1A)-I", getkeys::TOLERANCE, "(e12.6)");
  print_transformations();
  printing::IPLINE("Number of equations", basic::TDIMX);
  printing::IPLINE("Rank of the system", MME_RANK);
  if (reml() && getkeys::REPARAMETERIZE) print_zero_equations();
  printing::IPLINE("# of nonzero coefficients (HS)", nze_half_stored);
  const double equations = basic::TDIMX;
  const double fill = equations > 0 ? 100.0 * static_cast<double>(nze_half_stored) / (equations * equations) : 0.0;
  printing::RPLINE("Fill of coefficient matrix", static_cast<float>(fill), "(f12.3)");
  if (reml()) print_factorisation();
}

void DONEINFO(std::string_view mode) {
  if (trim_right(mode) == "diff") {
    print_matrices(printing::LISTING, {"nat", "rat"});
    print_matrices(printing::SCREEN, {"nat", "rat"});
    return;
  }
  printing::SECTIONHEADER("E S T I M A T E S   I N F O R M A T I O N", 6);
  APRINT(cpu_time_line());
  APRINT("");
  std::string line;
  if (result_line(line)) APRINT(line);
  const bool reml_result = reml();
  if (reml_result) print_likelihood_scales();
  if (reml_result && covariances::OPT_STAT > uncmnd::GRADIENT_SMALL) {
    APRINT("NOT converged: " + std::string(uncmnd::termination_text(covariances::OPT_STAT)));
  }
  APRINT("");
  APRINT("");
  print_matrices(printing::LISTING, {"nat", "phn", "rat"});
  print_matrices(printing::SCREEN, {"nat", "phn", "rat", "ori", "pho"});
  if (has_dominance_structure()) {
    print_matrices(printing::LISTING, {"dominance"});
    print_matrices(printing::SCREEN, {"dominance"});
  }
  COVSASCII();
  result_tables::WRITE_COMPONENTS(print_standard_errors(), reml_result);
  trace_svg::WRITE_TRACE();
}

void GIBBSINFO() {
  const modgibbs::State& g = modgibbs::state_;
  printing::SECTIONHEADER("M O N T E - C A R L O    I N F O R M A T I O N", 10);
  printing::CPLINE("Method", trim_right(getkeys::METHOD) == "AE" ? "Monte Carlo EM" : "Gibbs Sampling");
  printing::CPLINE("Solver", getkeys::SOLVE_IOD);
  printing::DPLINE("mc_seed", getkeys::mc_seed, "(f12.0)");
  printing::IPLINE("burn_next", getkeys::burn_next);
  printing::DPLINE("burn_stop", getkeys::burn_stop, "(f12.6)");
  printing::DPLINE("Actual convergence at burnin", g.burn_criterion, "(f12.6)");
  printing::IPLINE("burn_max", getkeys::burn_max);
  printing::IPLINE("Number of iterations at burnin", g.burn_done);
  printing::IPLINE("mark_first", getkeys::mark_first);
  printing::IPLINE("mark_next", getkeys::mark_next);
  printing::DPLINE("mark_stop", getkeys::mark_stop, "(f12.6)");
  // Before mark_first rounds the criterion is a sentinel, not a figure.
  if (g.mark_criterion < 0.0) {
    printing::CPLINE("Actual convergence", "not evaluated (mark_max <= mark_first)");
  } else {
    printing::DPLINE("Actual convergence", g.mark_criterion, "(f12.6)");
  }
  printing::IPLINE("mark_max", getkeys::mark_max);
  printing::IPLINE("Number of sampling iterations", g.mark_done);
  printing::CPLINE("Sampling converged (mark_stop)", g.mark_converged ? "yes" : "NO: stopped at mark_max");
}

void COVSASCII() {
  const std::string& name = getkeys::COVS.name;
  if (aux_routines::is_blank(name)) return;
  platform::FileReplacement file(name);
  printing::IOS_ERR(file.error(), "Problem opening file for write " + name);
  const printing::Channel channel = printing::file_channel(file.stream());
  PRINTMATRIX(channel, "nat");
  ratios::COMPUTERATIOSN();
  PRINTMATRIX(channel, "rat");
  printing::commit_written(file);
}

}  // namespace print_info
