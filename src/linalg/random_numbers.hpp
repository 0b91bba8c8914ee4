// The random numbers of the samplers: the minimal-standard multiplicative congruential
// generator (Park and Miller, "Random number generators: good ones are hard to find",
// CACM 31, 1988) on a seed owned by the caller, and standard normal deviates by inversion.
//
// The routines belong to the solvers' module, whose sampling mode draws location effects,
// and are also used by the Gibbs sampler's gamma and Wishart draws. Both sit on the same
// level, so the generator lives below them.
#pragma once

#include <span>

namespace solvers {

inline constexpr double MULTIPLIER = 16807.0;
inline constexpr double MODULUS = 2147483647.0;  // 2^31 − 1
inline constexpr double RECIPROCAL = 1.0 / MODULUS;

// Advances seed (a whole number; after the first update always in 1 … 2147483646)
// and returns u = seed / 2147483647, in the open interval (0, 1).
void UNIF(double& seed, double& u);
// Advances seed and returns a standard normal deviate XNOR(u).
double NORMAL(double& seed);
// Fills z with standard normal deviates: the values and the final seed of z.size()
// successive NORMAL calls. The seed advances in exact integer arithmetic, off the
// deviates' computation, so that a long batch runs at the speed of the quantile function.
void NORMALS(double& seed, std::span<double> z);
// Standard normal quantile of p, 0 < p < 1.
double XNOR(double p);
// Upper-tail standard normal quantile for tail probability p, 0 < p ≤ 0.5 (absolute
// error below 4.5e-4).
double XNORMD(double p);

// Whether seed can start the generator: a whole number from 1 on, not a multiple of the
// modulus (which would give a stream of zeros), and small enough that seed × 16807 is
// exact in double precision.
bool usable_seed(double seed);
// The largest usable seed: floor(2^53 / 16807), so that 16807 times it stays exact.
inline constexpr double MAX_SEED = 535919512985.0;

}  // namespace solvers
