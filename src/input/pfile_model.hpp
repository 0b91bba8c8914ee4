// The model tables: traits, covariables, effects, the terms of every model statement
// and the trait-by-effect table, built once from the MODEL section before the data are
// read. The option statements of the section (equate, scale, set, multi ... by) change
// the records afterwards; the catalogue of regression functions, the covariate list and
// the covariance-function table live here as well (routines in funktions.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/farray.hpp"

namespace pfile_model {

using platform::FMat;
using platform::FVec;

inline constexpr int MAX_FUNCTIONS = 10;  // regression functions on one effect of one trait
inline constexpr int MAX_FUNCTION_XX = 10;  // covariables of one function
inline constexpr int N_FUNKTIONS = 134;   // entries of the function catalogue

// The operation of a variable's `set` transformation, resolved from its token once.
enum class TransformOp {
  None, Log, Log10, Sqrt, Sin, Cos, Tan, Abs, Int, Plus, Minus, Times, Divide, Power
};

// A trait (YY) or a covariable (XX).
struct VarRec {
  std::string name;
  int code = 0;
  int model = 0;                 // traits: statement that names the trait on its left side
  std::string transformation;    // token of the `set` operation, blank when none
  TransformOp transform_op = TransformOp::None;
  std::string scaling_option;    // "non", "avg", "std", "all", "s01" or "s11"
  std::array<std::string, 2> alternative_names{};  // operands of the `set` operation
  float transformation_constant = 0.0f;
  std::string by_name;           // traits: variable after `by` of a multi statement
  int by_index = 0;
};

// A model effect (1..TOT_EFF), then one residual entry per data set, then one sentinel
// entry whose first_eq ends up one past the last equation.
struct EffRec {
  std::string name;
  int code = 0;
  char type = 'F';
  std::string second_name;
  int counter = 0;
  int nlevels = 0;
  int lowest = 99999;
  int highest = -99999;
  int ntrait = 0;
  int length = 0;
  int first_eq = 0;
  int link = 0;
  std::array<int, 3> links{};
};

// What the model of one trait says about one effect.
struct EtRec {
  std::string term;
  int in_list = 0;
  int nfun = 0;
  int nxx = 0;
  std::array<std::string, MAX_FUNCTIONS> functions{};
  std::array<int, MAX_FUNCTIONS> constants{};
  std::array<int, MAX_FUNCTIONS> xx_count{};
  std::array<std::array<int, MAX_FUNCTION_XX>, MAX_FUNCTIONS> xx_list{};
  int coeff = 0;
};

// One covariable function term of the model: function `fun` of effect `effect` in the
// model of trait `trait`. Its coefficients fill the columns first_column ..
// first_column + ncoeff - 1 of a record's coefficient vector.
struct ClistRec {
  std::string name;            // function name
  int position = 0;            // its row in the catalogue
  char flag = ' ';             // 'B' scale the variable before, 'A' scale coefficients after
  std::string scaling_option;  // option the scaling of this term uses
  int trait = 0;
  int effect = 0;
  int fun = 0;
  std::array<int, 2> xx{};     // XX indices of x and k (0 when unused)
  int constant = 0;            // the argument of "const"
  int first_column = 0;
  int ncoeff = 0;
};

// Covariance function of a trait (MODEL option /cf): the kind and where the trait's time
// variable sits in the record; the time range is filled by the level counting.
struct CfRec {
  std::string kind;
  std::string time_variable;
  int file = 0;  // the data file whose column time_position is
  int time_position = 0;
  int lowest = 0;
  int highest = 0;
};

struct State {
  int TOT_MODEL = 0;
  int TOT_YY = 0;
  int TOT_XX = 0;
  int TOT_XY = 0;
  int TOT_EFF = 0;
  int N_ESETS = 0;

  FVec<VarRec> YY{1};
  FVec<VarRec> XX{1};
  FVec<std::string> XY_NAME{1};
  FVec<EffRec> EFF{1};
  FMat<std::string> MODEL{};
  FMat<EtRec> ET{};

  // Equate lists: each item points to the first item of its list (identity otherwise).
  FVec<int> recode_yy{1};
  FVec<int> recode_eff{1};

  // Function catalogue.
  bool catalogue_defined = false;
  FVec<std::string> FNAMES{1, N_FUNKTIONS};
  FVec<int> FCOEFF{1, N_FUNKTIONS, 1};
  FVec<int> FINDEP{1, N_FUNKTIONS, 1};

  // Covariate list and the number of coefficient columns it fills.
  FVec<ClistRec> CLIST{1};
  int N_CLIST = 0;
  int N_COLUMNS = 0;

  // Covariance functions, one entry per trait (blank kind: none).
  FVec<CfRec> CF{1};
};

inline State state_{};
inline auto& TOT_MODEL = state_.TOT_MODEL;
inline auto& TOT_YY = state_.TOT_YY;
inline auto& TOT_XX = state_.TOT_XX;
inline auto& TOT_XY = state_.TOT_XY;
inline auto& TOT_EFF = state_.TOT_EFF;
inline auto& N_ESETS = state_.N_ESETS;
inline auto& YY = state_.YY;
inline auto& XX = state_.XX;
inline auto& XY_NAME = state_.XY_NAME;
inline auto& EFF = state_.EFF;
inline auto& MODEL = state_.MODEL;
inline auto& ET = state_.ET;
inline auto& recode_yy = state_.recode_yy;
inline auto& recode_eff = state_.recode_eff;
inline auto& FNAMES = state_.FNAMES;
inline auto& FCOEFF = state_.FCOEFF;
inline auto& FINDEP = state_.FINDEP;
inline auto& CLIST = state_.CLIST;
inline auto& N_CLIST = state_.N_CLIST;
inline auto& N_COLUMNS = state_.N_COLUMNS;
inline auto& CF = state_.CF;
inline void reset() { state_ = State{}; }

// Option values the model parser reads from the keyword table.
struct ModelOptions {
  std::string scaley = "all";
  std::string scalex = "avg";
  bool debug = false;
};

// ---- MODEL section ------------------------------------------------------------------
// The whole section: reads the DATA and MODEL section texts and the keyword options.
void EXTRACTMODEL();
// The same work on prepared section texts (as READSECTION gives them).
void extract_model_text(std::string_view data_text, std::string_view model_text,
                        const ModelOptions& options);

// Cuts every statement that begins with one of the words out of the text (keeping its
// ";"); a statement without ";" stops the run.
void AVOIDKEYWORDS(std::string& text, std::span<const std::string_view> words);
void MODELTRAIT(std::string_view text);
void MODELEFFECT(std::string_view text, bool debug);
void MODELXX(std::string_view text);
// The effect a term is about: the name after "]", the first argument of a single
// function, or the term itself.
std::string EFFECTNAME(std::string_view term);
void DESECTMODELS();
void INITEFFECT(int statement, std::span<const std::string> terms);
// Index of name in the list; a name not yet present goes into the first blank entry
// (0 when the list is full).
int FILL_IN(FVec<std::string>& list, std::string_view name);
int FILL_IN(FVec<VarRec>& list, std::string_view name);
void PRINTMODEL();

// ---- Option statements ----------------------------------------------------------------
void EQUATE(std::string_view text);
// kind "trait" or "effect"; ties every item of the list to its first item.
void RECODEVAR(std::string_view kind, std::span<const std::string> list);
void EXTRACTSCALE(std::string_view text);
// One `set` statement (its words after the keyword, up to ";").
void DEFINETRANSFORMATION(std::string_view statement);
void EXTRACTSPECIAL(std::string_view text);

// Applies the transformations of vars to one record. first_column(i-1) and
// second_column(i-1) are the record columns (1-based, 0 = absent) of variable i's
// operands; column j is record[j-1]. result(i-1) receives variable i's value.
void TRANSFORM(const FVec<VarRec>& vars, std::span<const int> first_column,
               std::span<const int> second_column, std::span<const double> record,
               std::span<double> result, double missing_value);

// The statements of a prepared text that begin with keyword, each as its words after
// the keyword (the ";" removed).
std::vector<std::vector<std::string>> option_statements(std::string_view text,
                                                        std::string_view keyword);

}  // namespace pfile_model
