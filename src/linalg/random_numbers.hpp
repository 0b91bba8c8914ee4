// The random numbers of the samplers: the minimal-standard multiplicative congruential
// generator (Park and Miller, "Random number generators: good ones are hard to find",
// CACM 31, 1988) on a seed owned by the caller, and standard normal deviates by inversion.
//
// The routines belong to the solvers' module, whose sampling mode draws location effects,
// and are also used by the Gibbs sampler's gamma and Wishart draws. Both sit on the same
// level, so the generator lives below them.
#pragma once

#include <cstdint>

namespace solvers {

inline constexpr double MULTIPLIER = 16807.0;
inline constexpr double MODULUS = 2147483647.0;  // 2^31 − 1
inline constexpr double RECIPROCAL = 1.0 / MODULUS;

// Advances seed (a whole number; after the first update always in 1 … 2147483646)
// and returns u = seed / 2147483647, in the open interval (0, 1).
void UNIF(double& seed, double& u);
// Advances seed and returns a standard normal deviate XNOR(u).
double NORMAL(double& seed);
// Standard normal quantile of p, 0 < p < 1.
double XNOR(double p);
// Upper-tail standard normal quantile for tail probability p, 0 < p ≤ 0.5 (absolute
// error below 4.5e-4).
double XNORMD(double p);

// Successive NORMAL draws with the seed held as an integer between them: the same values,
// and the same seed once the stream ends (it is written back then), without the seed's
// double-precision update in the chain of every draw. Since 2^31 ≡ 1 (mod 2^31 − 1) the
// remainder of seed × 16807 (< 2^53 for a usable seed) is the sum of its high and low
// 31 bits, less the modulus once if it reaches it: UNIF's exact remainder. The seed must
// be usable (usable_seed).
class NormalStream {
 public:
  explicit NormalStream(double& seed) : seed_(seed), state_(static_cast<std::uint64_t>(seed)) {}
  NormalStream(const NormalStream&) = delete;
  NormalStream& operator=(const NormalStream&) = delete;
  ~NormalStream() { seed_ = static_cast<double>(state_); }

  double next() {
    constexpr std::uint64_t modulus = 2147483647;
    const std::uint64_t product = state_ * 16807;
    state_ = (product & modulus) + (product >> 31);
    if (state_ >= modulus) state_ -= modulus;
    return XNOR(static_cast<double>(state_) * RECIPROCAL);
  }

 private:
  double& seed_;
  std::uint64_t state_;
};

// Whether seed can start the generator: a whole number from 1 on, not a multiple of the
// modulus (which would give a stream of zeros), and small enough that seed × 16807 is
// exact in double precision.
bool usable_seed(double seed);
// The largest usable seed: floor(2^53 / 16807), so that 16807 times it stays exact.
inline constexpr double MAX_SEED = 535919512985.0;

}  // namespace solvers
