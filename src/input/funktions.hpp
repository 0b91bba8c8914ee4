// The catalogue of regression functions a covariable can be written with in a model
// statement (reg(age), p3(age), plg4(dim), ...): how many coefficients and variables
// each takes, the value of every coefficient for a record, and whether the covariable is
// scaled before the function is applied or the coefficients after it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/pfile_model.hpp"

namespace pfile_model {

// Fills FNAMES, FCOEFF and FINDEP (a second call changes nothing).
void DEFINEFUNKTION();
// Row of the named function; an unknown name stops the run.
int FINDFUNKTION(std::string_view name);
void COUNTFUNKTION(std::string_view name, int& coefficients, int& variables);
// A heading, then one line per function: row, name, coefficients, variables.
std::vector<std::string> funktion_lines();
// Writes those lines to the screen and ends the run with "Help".
[[noreturn]] void HELPFUNKTION();

// Scaling moment of a function: 'B' (scale the variable first), 'A' (scale each
// coefficient afterwards) or ' ' (use the value as read).
char scaling_moment(std::string_view name);

// Associated Legendre function P_l^m(x), rounded to single precision; 0 for |x| > 1.
double LEGENDRE(int l, int m, double x);

// The coefficients of the function in catalogue row `position` at x (and k for the
// functions of two variables); `constant` is the argument of "const". out must hold
// FCOEFF(position) values.
void function_coefficients(int position, double x, double k, int constant,
                           std::span<double> out);

// Builds CLIST from the trait-by-effect table: one entry per function other than the
// plain "1" of every effect in every trait's model, columns numbered consecutively.
// A Legendre term forces its covariable's scaling option to "s11".
void CREATELIST();

// Coefficients of all covariate list entries for one record. raw(i-1) and scaled(i-1)
// are the values of covariable i as read (after transformation) and after scaling;
// columns(c-1) receives column c. scale_after(column, value) scales one coefficient of
// an entry with flag 'A'.
void DEFINECOEFF(std::span<const double> raw, std::span<const double> scaled,
                 std::span<double> columns,
                 const std::function<void(int, double&)>& scale_after);

// Time class of the current record for trait `trait`: 1 without a covariance function,
// the time variable truncated toward zero for the kind "class". record(j-1) is column j.
int COVFUNKTION(int trait, std::span<const double> record);

}  // namespace pfile_model
