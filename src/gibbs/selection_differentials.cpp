#include "gibbs/selection_differentials.hpp"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/allocation.hpp"
#include "core/printing.hpp"
#include "core/sort_mod.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"
#include "solvers/solution_output.hpp"

namespace modgibbs {

namespace {

using platform::FMat;
using platform::FVec;

auto& SEL = selection_;

constexpr const char* TRUE_FILE = "true.blups";
constexpr const char* RATIO_FILE = "ratios.blups";
constexpr std::string_view TRUE_FORMAT = "(T27,20F12.5)";
constexpr int SHOWN_RECORDS = 19;

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

[[noreturn]] void refuse(const std::string& why) {
  printing::APRINT("Selection differentials: " + why, 1, printing::SCREEN);
  platform::STOP("ERROR", 1);
}

const pfile_model::EffRec& animal() { return pfile_model::EFF(SEL.animal_effect); }
int animals() { return animal().nlevels; }
int traits() { return animal().ntrait; }

int find_animal_effect() {
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e)
    if (pfile_model::EFF(e).type == 'A') return e;
  return 0;
}

// The first item of a line, list-directed (up to a blank or a comma).
std::string first_item(const std::string& line) {
  const std::size_t begin = line.find_first_not_of(" \t,");
  if (begin == std::string::npos) return {};
  const std::size_t end = line.find_first_of(" \t,", begin);
  std::string item = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (item.size() >= 2 && (item.front() == '\'' || item.front() == '"') && item.back() == item.front())
    item = item.substr(1, item.size() - 2);
  return item;
}

// Mean true value in trait t of the nsel animals ranked highest by key.
double mean_of_top(FVec<double>& key, int t) {
  FVec<std::int32_t> order(1, animals());
  sort_mod::INDEX1D(key, order, false);
  double sum = 0.0;
  for (int k = animals() - SEL.nsel + 1; k <= animals(); ++k) sum += SEL.true_blup(order(k), t);
  return sum / SEL.nsel;
}

void append_ratios(int iteration, const std::vector<float>& ratio) {
  std::vector<platform::OutItem> items{iteration};
  for (const float r : ratio) items.emplace_back(r);
  const std::string line = platform::write_list(items);
  std::ofstream out(RATIO_FILE, std::ios::out | std::ios::app);
  out << line << '\n';
  printing::IOS_ERR(out ? 0 : 1, std::string("writing ratios file ") + RATIO_FILE);
  screen(" RATIO" + line);
}

}  // namespace

void prepare_selection_differentials() {
  SEL.animal_effect = find_animal_effect();
  if (SEL.animal_effect == 0) {
    screen("no A nimal effect");
    refuse("seldif_file needs an animal effect (an effect with a pedigree) in the model");
  }
  SEL.nsel = static_cast<int>(static_cast<float>(animals()) * getkeys::PROPORTION);
  if (SEL.nsel < 1) {
    refuse(platform::write_list({"proportion", getkeys::PROPORTION, "selects no animal of", animals(),
                                 "; give a proportion of at least", 1.0F / static_cast<float>(animals())}));
  }
  READTRUEBLUP(TRUE_FILE, SEL.true_blup);
  // The ratio divides by the mean true value of the truly best animals, which the rounds
  // never change: a zero there is refused now rather than written as a ratio that is not finite.
  FVec<double> values(1, animals());
  for (int t = 1; t <= traits(); ++t) {
    for (int a = 1; a <= animals(); ++a) values(a) = SEL.true_blup(a, t);
    if (mean_of_top(values, t) == 0.0) {
      refuse(platform::write_list({"the best", SEL.nsel, "animals of", TRUE_FILE, "have a mean true value of 0 for trait",
                                   t, "; the selection ratio is undefined"}));
    }
  }
}

void READTRUEBLUP(const std::string& file, FMat<double>& true_blup) {
  std::ifstream in(file);
  printing::IOS_ERR(in ? 0 : 1, "opening true BLUPs file: " + file);
  std::string line;
  int line_number = 0;
  bool found = false;
  while (!found && std::getline(in, line)) {
    ++line_number;
    found = first_item(line) == animal().name;
  }
  if (!found) refuse(file + " has no line that starts with the animal effect's name " + animal().name);
  screen(platform::write_list({"name found ", animal().name, line_number}));
  allocation::R8_MAT(true_blup, animals(), traits(), "true_blup");
  const platform::Format& format = platform::format_or_stop(TRUE_FORMAT);
  std::vector<double> values(static_cast<std::size_t>(traits()));
  for (int a = 1; a <= animals(); ++a) {
    if (a > 1 && !std::getline(in, line)) {
      refuse(platform::write_list({file, "ends after", a - 1, "of", animals(), "animals"}));
    }
    if (platform::read_record(format, line, values)) {
      refuse(platform::write_list({file, "line", line_number + a - 1, "holds no true values in (T27,20F12.5)"}));
    }
    for (int t = 1; t <= traits(); ++t) true_blup(a, t) = values[static_cast<std::size_t>(t - 1)];
    if (a <= SHOWN_RECORDS) {
      std::vector<platform::OutItem> items{"true blup", a};
      for (const double v : values) items.emplace_back(v);
      screen(platform::write_list(items));
    }
  }
}

void COMP_SELDIF(const FVec<double>& solution, int iteration) {
  screen("WARNING: If traits and covariates are scaled, solutions are scaled too!");
  screen("WARNING: It is not working properly with maternal effects!");
  if (SEL.animal_effect == 0) prepare_selection_differentials();
  screen(platform::write_list({"nanimal,nsel", animals(), SEL.nsel}));
  FVec<double> tmp_blup = solution;
  solvers::RESCALE(tmp_blup);
  screen(platform::write_list({"Animal has name           :", animal().name}));
  screen(platform::write_list({"and has this many entries :", animals()}));
  screen(platform::write_list({"with many breeding values :", traits()}));
  std::vector<float> ratio(static_cast<std::size_t>(traits()));
  FVec<double> loc_blup(1, animals());
  for (int t = 1; t <= traits(); ++t) {
    screen("DO INDEX");
    for (int a = 1; a <= animals(); ++a) loc_blup(a) = SEL.true_blup(a, t);
    const double bestavg = mean_of_top(loc_blup, t);
    screen(platform::write_list({"DONE INDEX for trait:", t}));
    screen(platform::write_list({"BESTAVG", bestavg}));
    for (int a = 1; a <= animals(); ++a) loc_blup(a) = tmp_blup(animal().first_eq + (a - 1) * animal().length + t - 1);
    const double curr_avg = mean_of_top(loc_blup, t);
    screen("AFTER SORT:");
    screen(platform::write_list({"curr_AVG:", curr_avg}));
    ratio[static_cast<std::size_t>(t - 1)] = static_cast<float>(curr_avg / bestavg);
  }
  append_ratios(iteration, ratio);
}

}  // namespace modgibbs
