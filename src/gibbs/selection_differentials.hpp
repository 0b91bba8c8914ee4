// Selection differentials for simulation studies: how well the current predictions of the
// breeding values would select. The true breeding values come from "true.blups"; for
// every trait the animals are ranked by their predictions, and the mean true value of the
// top nsel (nsel = number of animals × SYSTEM proportion, cut toward zero) is divided by
// the mean true value of the nsel truly best animals. A prediction that ranks the animals
// as the truth does gives 1. Every call appends the sampling round and one ratio per
// trait to "ratios.blups".
//
// "true.blups": any leading lines, then one record per animal (in the order of the
// animal effect's levels) from the first line whose first item is the animal effect's
// name; the values from column 27 on, up to 20 fields of 12 columns (T27,20F12.5).
#pragma once

#include <string>

#include "platform/farray.hpp"

namespace modgibbs {

struct SelectionState {
  int animal_effect = 0;  // the model effect of type "A"
  int nsel = 0;           // animals selected in each ranking
  platform::FMat<double> true_blup{};  // animals × traits; read once per run
};

inline SelectionState selection_{};
inline void reset_selection() { selection_ = SelectionState{}; }

// Before the chains: the animal effect, the number selected and the true values, so that a
// request that cannot work ends the run before the rounds are spent. Stops with a message
// naming the fault for: no animal effect, a proportion that selects no animal, a missing
// or short "true.blups", or one without the line naming the animal effect.
void prepare_selection_differentials();
// The ratios of the current solutions after `iteration` sampling rounds, appended to
// "ratios.blups" and shown on the screen.
void COMP_SELDIF(const platform::FVec<double>& solution, int iteration);
// The true values of every animal (N records, the first on the line that names the
// animal effect) from file into true_blup (N × traits).
void READTRUEBLUP(const std::string& file, platform::FMat<double>& true_blup);

}  // namespace modgibbs
