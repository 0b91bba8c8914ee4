#include "linalg/random_numbers.hpp"

#include <cmath>

namespace solvers {

void UNIF(double& seed, double& u) {
  // seed × 16807 < 2^53 is exact in double precision. For a seed below the modulus the
  // quotient by the reciprocal is never off by one (the fractional part of t / 2147483647
  // is at least 1 / 2147483647, far above the rounding error); a first seed far above the
  // modulus may land one step off, which the two corrections undo.
  const double t = seed * MULTIPLIER;
  const double k = std::trunc(t * RECIPROCAL);
  seed = t - k * MODULUS;
  if (seed < 0.0) seed += MODULUS;
  if (seed >= MODULUS) seed -= MODULUS;
  u = seed * RECIPROCAL;
}

double NORMAL(double& seed) {
  double u = 0.0;
  UNIF(seed, u);
  return XNOR(u);
}

double XNOR(double p) {
  if (p < 0.5) return -XNORMD(p);
  if (p > 0.5) return XNORMD(1.0 - p);
  return 0.0;
}

double XNORMD(double p) {
  // Abramowitz and Stegun 26.2.23; the constants are the single-precision values the
  // approximation has always been computed with.
  constexpr double c0 = static_cast<double>(2.515517F);
  constexpr double c1 = static_cast<double>(0.802853F);
  constexpr double c2 = static_cast<double>(0.010328F);
  constexpr double d1 = static_cast<double>(1.432788F);
  constexpr double d2 = static_cast<double>(0.189269F);
  constexpr double d3 = static_cast<double>(0.001308F);
  const double t = std::sqrt(std::log(1.0 / (p * p)));
  return t - (c0 + c1 * t + c2 * t * t) / (1.0 + d1 * t + d2 * t * t + d3 * t * t * t);
}

bool usable_seed(double seed) {
  return seed >= 1.0 && seed <= MAX_SEED && seed == std::trunc(seed) &&
         std::fmod(seed, MODULUS) != 0.0;
}

}  // namespace solvers
