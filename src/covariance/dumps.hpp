// Files that carry covariance matrices into and out of a run.
//
// A dump holds the estimation at its best point so far: the counts and objective values,
// then for every base matrix its pattern of free elements, its matrix on the natural
// scale and its best parameters, then where every structure's matrices start and how
// many levels it has. It is rewritten in full after every evaluation, in binary form
// (unformatted sequential records) and, when asked for, as text; every write goes to a
// temporary file that replaces the old dump only when complete. A restart reads a dump
// back and continues from its best point.
//
// A start file is written by the user: for every base matrix a heading line naming the
// structure (and the level of a nested one), then the rows of its matrix, on the natural
// scale ("nat") or directly on the scale of the analysis ("rat"). An element given as
// zero is fixed at zero for the whole estimation.
//
// Files that do not fit the model of the run, or are damaged (truncated, wrong record
// sizes, numbers that cannot be), stop the run with a message naming the file.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "covariance/covariances.hpp"

namespace covariances {

// ---- The state of the REML search ------------------------------------------------------
// A search keeps here, at the start of every round, what its next round needs; the dumps
// carry it after their records, so that a restart continues the search (with the curvature
// learnt so far) instead of beginning a new one at the best point. The evaluations made
// since the state was taken follow it in order: a restarted search replays them without
// evaluating again. A dump without this part (from a sampler, or from before it existed)
// restarts a search from its best point.
enum class SearchMethod : int { none = 0, quasi_newton = 1, average_information = 2 };

struct SearchEvaluation {
  std::vector<double> point;      // as the search asked for it
  std::vector<double> canonical;  // as the evaluation gave it back (the canonical roots)
  double value = 0.0;
  std::vector<double> gradient;   // empty when the search did not ask for it
  std::vector<double> curvature;  // the average information there (n x n), or empty
};

struct SearchState {
  SearchMethod method = SearchMethod::none;
  int round = 0;           // the round about to be made
  int large_steps = 0;     // consecutive steps of the maximum length before it
  bool secant_updated = false;  // quasi-Newton: the factor has had a secant update
  double value = 0.0;      // the objective at point
  double reach = 0.0;      // quasi-Newton: the longest first trial of the next line search
  double max_step = 0.0;   // quasi-Newton: the maximum step
  std::vector<double> point, gradient;
  // n x n, column by column: the lower factor L of the secant matrix L L' (quasi-Newton),
  // or the average-information matrix.
  std::vector<double> curvature;
  std::vector<SearchEvaluation> since;
};

inline SearchState search_state_{};
inline auto& SEARCH = search_state_;
inline void reset_search() { search_state_ = SearchState{}; }

// ---- Dumps ---------------------------------------------------------------------------
// Record the best point, then write the dump (binary or text) of the current state.
void COVSDUMPBIN(const std::string& file);
void COVSDUMPASCII(const std::string& file);
// Read a dump back: counts, objective values, patterns, natural-scale matrices and best
// parameters (xx := bestxx), starts and levels, and the state of the search into SEARCH
// (method none when the dump has none); the run's CPU time continues from the stored one. In a reprint run (no registry yet) V is allocated here. The caller then
// recounts the parameters (PATTERNMATRICES(-1)) and rebuilds the matrices (REPLACECOV).
void RESTORECOVSBIN(const std::string& file);
void RESTORECOVSASCII(const std::string& file);
// A reprint run reports the estimates of an earlier run: it restores the restart file of
// start_bin when one is named (text when its kind is "ascii"), else the binary dump of
// dump_bin, and recounts the free parameters.
void restore_for_reprint();
// mask, rank and rowmap of V(iv) from its pattern: a row is present when its column of
// the pattern has a true element.
void RESTOREPATTERN(int iv);

// ---- Start file ----------------------------------------------------------------------
// One heading of a start file.
struct StartHeading {
  std::string link;            // structure name, as in the COVARIANCE section
  std::string datfil;          // with link "residual": the data file of a per-file residual
  int level = 1;               // level of a nested structure
  std::string type = "rat";    // "nat" natural scale, "rat" scale of the analysis
  std::string form = "lower";  // rows: "upper", "lower", "diag" or "full"
  std::string format = "(*)";  // format of the rows, "(*)" list-directed
};
// The next heading of a start file, blank lines before it skipped; false at the end of
// the file. A heading without a link name stops the run; unknown words and a level that
// is not a number are collected as errors (valid is then false).
bool READHEADINGCOVS(std::istream& in, StartHeading& heading, bool& valid);
// Starting matrices of every base matrix from the file of start_asc; then the free
// parameters are recounted and xx derived from the roots of the matrices.
void READSTARTCOVS();

}  // namespace covariances
