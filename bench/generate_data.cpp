// Data generator for scale tests: a simulated population with its pedigree, records of
// several traits and a parameter file that analyses them.
//
//   generate_data [--animals N] [--generations G] [--traits t] [--missing m]
//                 [--unknown u] [--groups k] [--sires s] [--full-sibs f] [--seed n] [--out prefix]
//                 [--G v11,v21,v22,...] [--R v11,v21,v22,...] [--mme FILE.mtx]
//
// Population: G discrete generations of N/G animals (the last one takes the remainder),
// sex at random; each parent of generations 2..G is unknown with probability u, else
// drawn at random from the previous generation: sires among a share s of its males,
// dams among all its females; with f > 1 every f consecutive animals of a generation are
// full sibs (one mating drawn for them). With k > 0 unknown parents become genetic groups (codes
// N+1..N+k, the generations split into k equal bands).
// Breeding values: a = (a_sire + a_dam)/2 + m, m ~ N(0, b G0), where b is the Mendelian
// sampling share 1/2 - (F_s + F_d)/4 (3/4 - F_p/4 with one known parent, 1 with none),
// so parental inbreeding is accounted for; residuals e ~ N(0, R0). G0 and R0 are t x t,
// given as their lower triangles row by row (default: variances 0.3 and 0.7,
// correlations 0.5 and 0.3).
// Records: every animal has one; each trait is missing with probability m (written as
// 11111000, the default missing value) unless that would leave the record empty.
//
// Files (free format, one header line each):
//   <prefix>.ped  animal sire dam                         ancestors first
//   <prefix>.dat  y1 .. yt animal hys sex age             y = hys + sex + 0.05 age + a + e
//       hys: herd-year-season class (herds of about 200 animals, 4 seasons, year =
//            generation); an animal is born in its dam's herd, in a herd drawn at random
//            when the dam is unknown (sires, used across herds, link the herds, as
//            artificial insemination does); sex: 1 male, 2 female; age: covariable
//            uniform on 20..40.
//   <prefix>.par  the parameter file of a REML run of this model
// Same options and seed give the same files.
//
// --mme FILE.mtx: then runs the program's set-up on the files written (model, data,
// pedigree, equation records, start matrices) and the first assembly of the mixed model
// equations, and writes the coefficient matrix as a Matrix Market file (the input of
// the factorisation benchmarks).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "control/zor.hpp"
#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "covariance/covariances.hpp"
#include "equations/amme.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "matrix_market.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree_sim.hpp"
#include "platform/stop.hpp"

namespace {

constexpr double kMissing = 11111000.0;

struct Options {
  bench::PedigreeOptions pedigree;
  int traits = 2;
  double missing = 0.1;
  std::uint64_t seed = 1;
  std::string prefix = "sim";
  std::string mme;  // Matrix Market file of the coefficient matrix; empty: none
  std::vector<double> g0, r0;  // lower triangles
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "generate_data: %s\n", problem);
  std::fprintf(stderr,
               "usage: generate_data [--animals N] [--generations G] [--traits t] [--missing m]\n"
               "       [--unknown u] [--groups k] [--sires s] [--full-sibs f] [--seed n] [--out prefix]\n"
               "       [--G lower-triangle] [--R lower-triangle] [--mme FILE.mtx]\n");
  std::exit(2);
}

double number(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') usage("not a number");
  return v;
}

std::vector<double> triangle(const char* text) {
  std::vector<double> v;
  std::string item;
  for (const char* c = text;; ++c) {
    if (*c == ',' || *c == '\0') {
      v.push_back(number(item.c_str()));
      item.clear();
      if (*c == '\0') break;
    } else {
      item += *c;
    }
  }
  return v;
}

// Default covariance matrix: the given variance on the diagonal, the given correlation off it.
std::vector<double> uniform_matrix(int t, double variance, double correlation) {
  std::vector<double> v;
  for (int i = 0; i < t; ++i)
    for (int j = 0; j <= i; ++j) v.push_back(i == j ? variance : correlation * variance);
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string key = argv[k];
    if (k + 1 >= argc) usage("option without value");
    const char* value = argv[++k];
    if (key == "--animals") o.pedigree.animals = static_cast<long>(number(value));
    else if (key == "--generations") o.pedigree.generations = static_cast<int>(number(value));
    else if (key == "--traits") o.traits = static_cast<int>(number(value));
    else if (key == "--missing") o.missing = number(value);
    else if (key == "--unknown") o.pedigree.unknown_share = number(value);
    else if (key == "--groups") o.pedigree.groups = static_cast<int>(number(value));
    else if (key == "--sires") o.pedigree.sire_share = number(value);
    else if (key == "--full-sibs") o.pedigree.full_sibs = std::max(1, static_cast<int>(number(value)));
    else if (key == "--seed") o.seed = static_cast<std::uint64_t>(number(value));
    else if (key == "--out") o.prefix = value;
    else if (key == "--G") o.g0 = triangle(value);
    else if (key == "--R") o.r0 = triangle(value);
    else if (key == "--mme") o.mme = value;
    else usage("unknown option");
  }
  if (o.pedigree.animals < 1 || o.pedigree.generations < 1 || o.traits < 1 || o.traits > 20)
    usage("animals, generations must be positive and traits within 1..20");
  const std::size_t tri = static_cast<std::size_t>(o.traits * (o.traits + 1) / 2);
  if (o.g0.empty()) o.g0 = uniform_matrix(o.traits, 0.3, 0.5);
  if (o.r0.empty()) o.r0 = uniform_matrix(o.traits, 0.7, 0.3);
  if (o.g0.size() != tri || o.r0.size() != tri) usage("--G/--R need t(t+1)/2 values");
  return o;
}

// Lower Cholesky factor of a matrix given as its lower triangle; stops when not
// positive definite.
std::vector<double> cholesky(const std::vector<double>& lower, int t) {
  std::vector<double> l(static_cast<std::size_t>(t * t), 0.0);
  std::size_t k = 0;
  for (int i = 0; i < t; ++i) {
    for (int j = 0; j <= i; ++j, ++k) {
      double s = lower[k];
      for (int m = 0; m < j; ++m) s -= l[i * t + m] * l[j * t + m];
      if (i == j) {
        if (s <= 0.0) usage("covariance matrix not positive definite");
        l[i * t + i] = std::sqrt(s);
      } else {
        l[i * t + j] = s / l[j * t + j];
      }
    }
  }
  return l;
}

// One draw of N(0, scale * L L').
void correlated(bench::Rng& rng, const std::vector<double>& l, int t, double scale, double* out) {
  double z[20];
  for (int i = 0; i < t; ++i) z[i] = rng.normal();
  const double s = std::sqrt(scale);
  for (int i = 0; i < t; ++i) {
    double v = 0.0;
    for (int j = 0; j <= i; ++j) v += l[i * t + j] * z[j];
    out[i] = s * v;
  }
}

// Inbreeding of the simulated animals by the program's own pedigree routine; codes
// are ancestors first, so they serve as processing indices.
std::vector<double> mendelian_shares(const bench::Pedigree& p, long n) {
  control::reset_all();
  pedigree::MAXPED = static_cast<int>(n);
  pedigree::F.allocate(0, n, 0.0);
  pedigree::DIAG.allocate(1, n, 0.0);
  platform::FVec<std::int32_t> pere(1, n, 0), mere(1, n, 0);
  for (long a = 1; a <= n; ++a) {
    pere(a) = p.sire[a] <= n ? p.sire[a] : 0;
    mere(a) = p.dam[a] <= n ? p.dam[a] : 0;
  }
  pedigree::INBRED(pere, mere);
  std::vector<double> share(static_cast<std::size_t>(n) + 1, 0.0);
  for (long a = 1; a <= n; ++a) share[a] = 1.0 / pedigree::DIAG(a);
  return share;
}

FILE* open_or_die(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "w");
  if (!f) usage(("cannot write " + name).c_str());
  return f;
}

void write_pedigree(const Options& o, const bench::Pedigree& p) {
  FILE* f = open_or_die(o.prefix + ".ped");
  std::fprintf(f, "animal sire dam\n");
  for (long a = 1; a <= o.pedigree.animals; ++a) std::fprintf(f, "%ld %d %d\n", a, p.sire[a], p.dam[a]);
  std::fclose(f);
}

void write_data(const Options& o, const bench::Pedigree& p, bench::Rng& rng) {
  const long n = o.pedigree.animals;
  const int t = o.traits;
  const std::vector<double> share = mendelian_shares(p, n);
  const std::vector<double> lg = cholesky(o.g0, t), lr = cholesky(o.r0, t);
  const long herds = std::max<long>(1, n / o.pedigree.generations / 200);
  std::vector<double> hys_effect(static_cast<std::size_t>(herds * o.pedigree.generations * 4));
  for (double& h : hys_effect) h = rng.normal();
  std::vector<double> bv(static_cast<std::size_t>((n + 1) * t), 0.0);
  std::vector<std::int32_t> herd(static_cast<std::size_t>(n + 1), 0);
  FILE* f = open_or_die(o.prefix + ".dat");
  for (int i = 1; i <= t; ++i) std::fprintf(f, "y%d ", i);
  std::fprintf(f, "animal hys sex age\n");
  double m[20], e[20];
  for (long a = 1; a <= n; ++a) {
    correlated(rng, lg, t, share[a], m);
    for (int i = 0; i < t; ++i) {
      const double ps = p.sire[a] >= 1 && p.sire[a] <= n ? bv[p.sire[a] * t + i] : 0.0;
      const double pd = p.dam[a] >= 1 && p.dam[a] <= n ? bv[p.dam[a] * t + i] : 0.0;
      bv[a * t + i] = 0.5 * (ps + pd) + m[i];
    }
    correlated(rng, lr, t, 1.0, e);
    const bool dam_known = p.dam[a] >= 1 && p.dam[a] <= n;
    herd[a] = dam_known ? herd[p.dam[a]] : static_cast<std::int32_t>(rng.below(herds));
    const long hys = ((p.generation[a] - 1) * herds + herd[a]) * 4 + static_cast<long>(rng.below(4)) + 1;
    const int sex = p.male[a] ? 1 : 2;
    const double age = 20.0 + 20.0 * rng.uniform();
    const int keep = static_cast<int>(rng.below(t));  // never all traits missing
    for (int i = 0; i < t; ++i) {
      const double y = hys_effect[hys - 1] + (sex == 1 ? 0.5 : -0.5) + 0.05 * age + bv[a * t + i] + e[i];
      const bool missing = i != keep && rng.uniform() < o.missing;
      std::fprintf(f, "%.4f ", missing ? kMissing : y);
    }
    std::fprintf(f, "%ld %ld %d %.2f\n", a, hys, sex, age);
  }
  std::fclose(f);
}

// Upper bound of the non-zeros of the coefficient matrix, which the listing's filling rate
// is measured against:
// per animal its own t x t block, the blocks with its parents and between them, and the
// blocks with its herd-year-season, sex and age equations.
long long expected_non_zeros(const Options& o) {
  const long long t = o.traits;
  return o.pedigree.animals * (t * (t + 1) / 2 + 3 * t * t + 3 * t * t) + 1000;
}

void write_matrix_comment(FILE* f, const char* name, const std::vector<double>& lower) {
  std::fprintf(f, "  true %s (lower triangle):", name);
  for (double v : lower) std::fprintf(f, " %g", v);
  std::fprintf(f, "\n");
}

void write_parameters(const Options& o) {
  FILE* f = open_or_die(o.prefix + ".par");
  std::string traits;
  for (int i = 1; i <= o.traits; ++i) traits += " y" + std::to_string(i);
  const std::string base = o.prefix.substr(o.prefix.find_last_of('/') + 1);
  std::fprintf(f, "COMMENT\n  simulated population: %ld animals, %d generations, seed %llu\n",
               o.pedigree.animals, o.pedigree.generations, static_cast<unsigned long long>(o.seed));
  write_matrix_comment(f, "genetic covariance", o.g0);
  write_matrix_comment(f, "residual covariance", o.r0);
  std::fprintf(f, "DATA\n");
  std::fprintf(f, "  datfile %s.dat dep%s indep animal hys sex age;\n", base.c_str(), traits.c_str());
  std::fprintf(f, "  pedfile %s.ped link animal;\n", base.c_str());
  std::fprintf(f, "MODEL\n  %s = hys sex p1(age) animal;\n", traits.c_str() + 1);
  // Trait lists of the COVARIANCE section are separated by commas.
  std::string trait_list;
  for (int i = 1; i <= o.traits; ++i) trait_list += (i > 1 ? ", y" : " y") + std::to_string(i);
  std::fprintf(f, "COVARIANCE\n  animal:%s;\n  residual:%s;\n", trait_list.c_str(), trait_list.c_str());
  std::fprintf(f, "SYSTEM\n  method = ag;\n  missing_value = %.0f;\n  non_zero = %lld;\n", kMissing,
               expected_non_zeros(o));
  std::fprintf(f, "OUTPUT\n  inbreeding = %s.inb;\nEND\n", base.c_str());
  std::fclose(f);
}

}  // namespace

// The set-up of a run on the files just written, up to the first assembly; the
// coefficient matrix goes to o.mme.
void write_coefficient_matrix(const Options& o) {
  namespace fs = std::filesystem;
  const fs::path par = fs::absolute(o.prefix + ".par");
  const fs::path mme = fs::absolute(o.mme);
  const fs::path home = fs::current_path();
  control::reset_all();
  fs::current_path(par.parent_path());
  try {
    control::set_up_equations(par.string());
    setup_mme::INITLHS();
  } catch (const platform::Stop& stop) {
    fs::current_path(home);
    usage(("set-up stopped: " + stop.text).c_str());
  }
  fs::current_path(home);
  bench::SymMatrix m;
  m.n = basic::TDIMX;
  m.row_start.resize(static_cast<std::size_t>(m.n) + 1);
  for (int r = 0; r <= m.n; ++r) m.row_start[r] = sparse::IA(r + 1) - 1;
  m.col.resize(static_cast<std::size_t>(m.nnz()));
  m.val.resize(static_cast<std::size_t>(m.nnz()));
  for (std::int64_t k = 0; k < m.nnz(); ++k) {
    m.col[k] = sparse::JA(k + 1) - 1;
    m.val[k] = sparse::A(k + 1);
  }
  bench::write_matrix_market(mme.string(), m);
  std::printf("wrote %s: %d equations, %lld non-zeros (upper triangle)\n", o.mme.c_str(), m.n,
              static_cast<long long>(m.nnz()));
}

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  bench::Rng rng(o.seed);
  const bench::Pedigree p = bench::simulate_pedigree(o.pedigree, rng);
  write_pedigree(o, p);
  write_data(o, p, rng);
  write_parameters(o);
  std::printf("wrote %s.ped, %s.dat, %s.par\n", o.prefix.c_str(), o.prefix.c_str(), o.prefix.c_str());
  if (!o.mme.empty()) write_coefficient_matrix(o);
  return 0;
}
