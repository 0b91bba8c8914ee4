// The fixed sections of the listing: who started the run where, with which comments
// and files; the statistics of the data and the patterns of observed traits; the
// covariance matrices to be estimated with their starting values; the model as a table
// of effects by traits; and the overview of traits, effects and covariance structures
// made when the equation records are created. Each section opens with a boxed header
// and prints through the listing primitives, so it reaches the screen and the listing.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "equations/sparse.hpp"
#include "linalg/fspak.hpp"
#include "report/covariance_output.hpp"
#include "solvers/solvers.hpp"

namespace print_info {

// Kinds of matrices the covariance section prints, up to the first blank entry.
inline constexpr int COVARINFO_KINDS = 5;
// Names in tables are shortened to this many characters.
inline constexpr std::size_t SHORT_LENGTH = 10;

struct State {
  // The first call shows the natural matrices and the ratios; later calls show all
  // matrices at once, then the ratios.
  std::array<std::string, COVARINFO_KINDS> covarinfo_kinds{"nat", "rat", "", "", ""};
};

inline State state_{};
// The results of the direct solver that the coefficient-matrix section reports.
inline auto& MME_RANK = solvers::MME_RANK;
inline auto& SOLVE_CPU = solvers::SOLVE_CPU;
inline auto& INVERT_CPU = solvers::INVERT_CPU;
inline auto& NZE_FACTOR = fspak::NZE_FACTOR;
inline auto& TOTAL_REQUIRED = fspak::TOTAL_REQUIRED;
inline auto& nze_half_stored = sparse::state_.EB.stored;
inline void reset() { state_ = State{}; }

// ---- Sections of the start of a run -------------------------------------------------
// Host, date and user; the banner and the comment lines; the directory and the files.
void GENERALINFO();
// Statistics of traits and covariables; records per pattern of observed traits.
void DATAINFO();
// The covariance matrices with their starting values and the dimension of the search.
void COVARINFO();
// Effects by traits: nesting, type, levels, equations set to zero, coefficients.
void MODELINFO();

// ---- Sections of the solution and of the end of a run ---------------------------------
// The size of the mixed model equations: tolerances, transformed variables, equations,
// rank, equations set to zero, non-zeros and fill; for REML also the factor's size,
// storage, CPU times of a solve and an inversion and the speed of the factorisation.
void SYSTEMINFO();
// The settings of a sampling run and the criteria its burn-in and sampling reached.
void GIBBSINFO();
// The estimates. mode "diff": the natural and ratio matrices only. mode "done": CPU time
// and date, the result line of the method, the matrices (and the covariance file), then
// what the method says about standard errors.
void DONEINFO(std::string_view mode);
// The covariance file named by the OUTPUT keyword covfile: the natural matrices, then
// the ratios recomputed from them. Nothing when covfile names no file.
void COVSASCII();

// ---- Helpers of the reports ----------------------------------------------------------------
// The first 10 characters of a name.
std::string SHORT(std::string_view name);
// Effect name and level number (from 1) of an equation; an equation outside every
// effect stops the run.
void WHICHEFFECT(int equation, std::string& name, int& level);
struct EquationPlace {
  int effect = 0;
  int level = 0;  // from 1
};
// The effect and level of an equation, as WHICHEFFECT finds them.
EquationPlace which_effect(int equation);
// Traits with the effects of their models, then effects with their covariance
// structures.
void PRINTMODELRRM();

// One row of the pattern-of-traits table: records of one residual matrix and which
// traits they observe (1 = observed).
struct TraitPattern {
  long records = 0;
  std::vector<unsigned char> present;
};
// The patterns met on the data records, one per residual structure and combination of
// observed traits, in the order they were first met.
std::vector<TraitPattern> trait_patterns();

}  // namespace print_info
