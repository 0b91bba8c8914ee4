// Simulated pedigrees for scale tests: discrete generations with random mating, a share
// of unknown parents and optional genetic groups. Deterministic by seed on every
// platform: the generator is the fully specified mt19937_64 and the normal deviates are
// drawn by Box-Muller from it (std::normal_distribution is not specified exactly).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

class Rng {
public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Uniform on [0, 1).
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  // Uniform integer in 0..n-1 (n > 0).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * n); }
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u = 0.0;
    while (u == 0.0) u = uniform();
    const double radius = std::sqrt(-2.0 * std::log(u));
    const double angle = 2.0 * M_PI * uniform();
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

struct PedigreeOptions {
  long animals = 1000;
  int generations = 15;
  double unknown_share = 0.2;  // probability that a parent of a later generation is unknown
  int groups = 0;              // genetic groups for unknown parents (0: plain unknown)
  double sire_share = 0.05;    // share of the males of a generation used as sires
  int full_sibs = 1;           // consecutive animals of a generation sharing their parents
};

// Codes 1..animals, ancestors first; a parent code 0 is unknown, a code above animals is
// a genetic group. Vectors are indexed by code (element 0 unused).
struct Pedigree {
  std::vector<std::int32_t> sire, dam, generation;
  std::vector<std::uint8_t> male;
};

// Group of an unknown parent of an animal of generation g (1-based): groups split the
// generations into equal bands, so older unknown parents fall into lower groups.
inline std::int32_t group_code(const PedigreeOptions& o, int g) {
  if (o.groups <= 0) return 0;
  const long band = static_cast<long>(g - 1) * o.groups / o.generations;
  return static_cast<std::int32_t>(o.animals + 1 + band);
}

inline Pedigree simulate_pedigree(const PedigreeOptions& o, Rng& rng) {
  const std::size_t n = static_cast<std::size_t>(o.animals);
  Pedigree p;
  p.sire.assign(n + 1, 0);
  p.dam.assign(n + 1, 0);
  p.generation.assign(n + 1, 0);
  p.male.assign(n + 1, 0);
  const long per_generation = std::max<long>(1, o.animals / o.generations);
  std::vector<std::int32_t> sires, dams, next_sires, next_dams;
  long code = 0;
  for (int g = 1; g <= o.generations && code < o.animals; ++g) {
    const long size = g == o.generations ? o.animals - code : std::min(per_generation, o.animals - code);
    next_sires.clear();
    next_dams.clear();
    const std::int32_t unknown = group_code(o, g);
    for (long k = 0; k < size; ++k) {
      const auto a = static_cast<std::int32_t>(++code);
      p.generation[a] = g;
      p.male[a] = rng.uniform() < 0.5;
      if (k % o.full_sibs != 0) {  // a full sib of the animal before it
        p.sire[a] = p.sire[a - 1];
        p.dam[a] = p.dam[a - 1];
      } else {
        const bool sire_known = !sires.empty() && rng.uniform() >= o.unknown_share;
        const bool dam_known = !dams.empty() && rng.uniform() >= o.unknown_share;
        p.sire[a] = sire_known ? sires[rng.below(sires.size())] : unknown;
        p.dam[a] = dam_known ? dams[rng.below(dams.size())] : unknown;
      }
      if (!p.male[a]) next_dams.push_back(a);
      else if (rng.uniform() < o.sire_share) next_sires.push_back(a);
    }
    sires.swap(next_sires);
    dams.swap(next_dams);
  }
  return p;
}

}  // namespace bench
