// The solution file: the solutions of the mixed model equations (estimates of the fixed
// effects, predictions of the random effects) effect by effect and level by level, back
// on the scale of the input data. With two solution vectors of the same equations (an
// iterative and a direct solution) both are written side by side.
//
// A record: the effect name with a colon in column 30, the level number in columns
// 32-41, then for each vector " | " and one field per equation of the level: the value
// in the `solutions` format, whole, in the format's width but at least 10 columns; blank
// for an exact zero. A value too wide for its field is written in as many columns as it
// needs after one blank (the following fields move right), never as asterisks.
// Levels whose values are all exactly zero get no record.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "platform/farray.hpp"

namespace solvers {

// Equations per level of effect e (its block size); 0 for an effect without equations.
int block_size(int e);

// The values of effect e's block (levels × block size) back to the data scale in place,
// level by level through the row scales of the effect's covariance structure.
void RESCALEE(int e, std::span<double> block);
// The same for a whole solution vector (one value per equation, from 1).
void RESCALE(platform::FVec<double>& sol);

// How the levels of a block are named in the files: as levels of their effect (its labels
// with recoding, a dominance subclass by its parents' labels "sire*dam"), or as animals
// (the individual dominance values, one per animal). Without recoding, by their codes.
enum class LevelNames { of_effect, animals };

// The record of one level (y: one or two vectors' values of the level, vectors × block
// size); empty when every value is exactly zero.
std::string FORMSOLUTION(int e, int level, std::span<const double> y);
// Records of effect e from its blocks s1 (and s2, empty when there is one vector).
void PRINTSOLEFFECT(std::ostream& out, int e, std::span<const double> s1, std::span<const double> s2,
                    LevelNames names = LevelNames::of_effect);
// Individual dominance values from a solution vector (analysis scale), q_D per level of
// the animal effect: for every data record with an animal entry, the subclass solution
// of the animal's parents plus 3 G a'Q e (G the animal's dominance matrix, Q the record's
// residual inverse, e its residuals, a the animal entries' coefficients). An animal with
// several records keeps the value of its last one.
void COMPUTEDOMINANCE(std::span<const double> sol, platform::FVec<double>& delta);
// The whole output: with the OUTPUT keyword `solutions` naming a file, the vectors are
// rescaled in place and written (effects of type M, and effects without equations, are
// left out). With `dominance` naming a file and both an animal and a dominance effect in
// the model, the individual dominance values are written there too. The file replaces an old one only when complete; a file that cannot be
// written stops the run. sol2 may be null.
// Beside it, <job>_solutions.csv: a header line "effect,level,trait,solution,se,reliability"
// and one line per level and equation of every printed effect (levels whose values are
// zero included; "mean" lines for traits whose mean has no fixed class effect to go to),
// holding sol1's values as the solution file does, numbers in their shortest exact text.
// With pev (prediction error variances on the analysis scale, one per equation) se is
// their root on the data scale and reliability 1 − PEV/(σ²(1 + F)) for the animal effect
// (F its inbreeding coefficient) and 1 − PEV/σ² for other random effects, σ² the row's
// variance; fields not computed are empty.
void PRINTSOLUTION(platform::FVec<double>& sol1, platform::FVec<double>* sol2 = nullptr,
                   const platform::FVec<double>* pev = nullptr);

}  // namespace solvers
