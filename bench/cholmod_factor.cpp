// The reference library's sparse Cholesky factorisation (CHOLMOD, supernodal, one thread) on
// a symmetric Matrix Market file, timed phase by phase so that it can be set beside our own
// factorisation (bench/sparse_factor) line by line:
//
//   cholmod_factor MATRIX.mtx [--runs R] [--ordering amd|metis|natural] [--ours JSON]
//
// Prints one JSON line {"n","nnz_a","nnz_l","order_s","symbolic_s","factor_s","solve_s",
// "selinv_s":null,"logdet","rank","flops"}: nnz_a counts the stored triangle, nnz_l the
// entries of L including the diagonal (Σ c_j over the column counts c_j, without the
// explicit zeros of supernode amalgamation), flops the floating-point operations of the
// factorisation estimated from the same counts (Σ c_j²). The times are medians over R runs (default 5) of the
// numeric factorisation and of a solve with a vector of ones; the ordering and the symbolic
// analysis run once. rank is the number of columns factored before a pivot that was not
// positive (n when the matrix is positive definite); logdet is null when rank < n, since the
// library has no treatment of dependent equations.
//
// With --ours, JSON is our program's line (the text itself, or a file whose first line it
// is); the output line then also holds "ours_over_cholmod": each time and nnz_l of ours
// divided by the reference value.
//
// The BLAS runs on one thread (OPENBLAS_NUM_THREADS=1 is the environment's way; the program
// also asks OpenBLAS directly when it is the BLAS loaded).
#include <cholmod.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cpu_seconds.hpp"
#include "matrix_market.hpp"

namespace {

using Long = SuiteSparse_long;

struct Options {
  std::string matrix;
  int runs = 5;
  int ordering = CHOLMOD_AMD;
  std::string ours;  // empty: no comparison
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "cholmod_factor: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: cholmod_factor MATRIX.mtx [--runs R] [--ordering amd|metis|natural] "
               "[--ours JSON]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const auto value = [&]() -> std::string {
      if (k + 1 >= argc) usage(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--runs") {
      o.runs = std::atoi(value().c_str());
      if (o.runs < 1) usage("--runs must be at least 1");
    } else if (arg == "--ordering") {
      const std::string name = value();
      if (name == "amd") o.ordering = CHOLMOD_AMD;
      else if (name == "metis") o.ordering = CHOLMOD_METIS;
      else if (name == "natural") o.ordering = CHOLMOD_NATURAL;
      else usage("unknown ordering " + name);
    } else if (arg == "--ours") {
      o.ours = value();
    } else if (!arg.empty() && arg[0] == '-') {
      usage("unknown option " + arg);
    } else if (o.matrix.empty()) {
      o.matrix = arg;
    } else {
      usage("more than one matrix given");
    }
  }
  if (o.matrix.empty()) usage("no matrix given");
  return o;
}

// OpenBLAS starts its threads when loaded; when it is the BLAS in the process, bring it down
// to one thread before the first call.
void use_one_blas_thread() {
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The stored upper triangle in compressed rows is the lower triangle in compressed columns.
struct LowerCsc {
  std::vector<Long> colptr, rowind;
  std::vector<double> values;
  cholmod_sparse view{};
};

void to_lower_csc(const bench::SymMatrix& m, LowerCsc& a) {
  a.colptr.assign(m.row_start.begin(), m.row_start.end());
  a.rowind.assign(m.col.begin(), m.col.end());
  a.values = m.val;
  cholmod_sparse& s = a.view;
  s.nrow = s.ncol = static_cast<std::size_t>(m.n);
  s.nzmax = static_cast<std::size_t>(m.nnz());
  s.p = a.colptr.data();
  s.i = a.rowind.data();
  s.x = a.values.data();
  s.stype = -1;
  s.itype = CHOLMOD_LONG;
  s.xtype = CHOLMOD_REAL;
  s.dtype = CHOLMOD_DOUBLE;
  s.sorted = 1;
  s.packed = 1;
}

// log det A = 2 Σ log L(j,j), read from the diagonal blocks of the supernodes.
double log_determinant(const cholmod_factor& f) {
  const auto* super = static_cast<const Long*>(f.super);
  const auto* pi = static_cast<const Long*>(f.pi);
  const auto* px = static_cast<const Long*>(f.px);
  const auto* x = static_cast<const double*>(f.x);
  double sum = 0.0;
  for (std::size_t s = 0; s < f.nsuper; ++s) {
    const Long cols = super[s + 1] - super[s], rows = pi[s + 1] - pi[s];
    for (Long j = 0; j < cols; ++j) sum += std::log(x[px[s] + j * rows + j]);
  }
  return 2.0 * sum;
}

// nnz(L) and the operation count of the factorisation from the column counts of the analysis.
void size_of_factor(const cholmod_factor& f, double& nnz_l, double& flops) {
  const auto* count = static_cast<const Long*>(f.ColCount);
  nnz_l = flops = 0.0;
  for (std::size_t j = 0; j < f.n; ++j) {
    const double c = static_cast<double>(count[j]);
    nnz_l += c;
    flops += c * c;
  }
}

struct Result {
  int n = 0;
  long nnz_a = 0;
  double nnz_l = 0, order_s = 0, symbolic_s = 0, factor_s = 0, solve_s = 0, logdet = 0, flops = 0;
  long rank = 0;
};

// Ordering (timed alone), symbolic analysis with that ordering, then the numeric runs.
Result factor(const bench::SymMatrix& m, const Options& o, cholmod_common& c) {
  LowerCsc a;
  to_lower_csc(m, a);
  Result r;
  r.n = m.n;
  r.nnz_a = m.nnz();

  std::vector<Long> perm(static_cast<std::size_t>(m.n));
  bool ok = true;
  if (o.ordering == CHOLMOD_AMD) {
    r.order_s = bench::cpu_seconds([&] { ok = cholmod_l_amd(&a.view, nullptr, 0, perm.data(), &c); });
  } else if (o.ordering == CHOLMOD_METIS) {
    r.order_s = bench::cpu_seconds([&] { ok = cholmod_l_metis(&a.view, nullptr, 0, 1, perm.data(), &c); });
  }
  if (!ok) throw std::runtime_error("ordering failed, status " + std::to_string(c.status));
  const bool natural = o.ordering == CHOLMOD_NATURAL;
  c.nmethods = 1;
  c.method[0].ordering = natural ? CHOLMOD_NATURAL : CHOLMOD_GIVEN;
  c.postorder = 1;
  cholmod_factor* l = nullptr;
  r.symbolic_s =
      bench::cpu_seconds([&] { l = cholmod_l_analyze_p(&a.view, natural ? nullptr : perm.data(), nullptr, 0, &c); });
  if (!l) throw std::runtime_error("analysis failed, status " + std::to_string(c.status));
  size_of_factor(*l, r.nnz_l, r.flops);

  cholmod_dense* b = cholmod_l_ones(l->n, 1, CHOLMOD_REAL, &c);
  std::vector<double> factor_s, solve_s;
  for (int run = 0; run < o.runs; ++run) {
    factor_s.push_back(bench::cpu_seconds([&] { cholmod_l_factorize(&a.view, l, &c); }));
    r.rank = static_cast<long>(l->minor);
    if (r.rank < m.n) break;  // the matrix is not positive definite: nothing to solve
    cholmod_dense* x = nullptr;
    solve_s.push_back(bench::cpu_seconds([&] { x = cholmod_l_solve(CHOLMOD_A, l, b, &c); }));
    cholmod_l_free_dense(&x, &c);
  }
  r.factor_s = median(factor_s);
  r.solve_s = solve_s.empty() ? 0.0 : median(solve_s);
  r.logdet = r.rank == m.n ? log_determinant(*l) : NAN;
  cholmod_l_free_dense(&b, &c);
  cholmod_l_free_factor(&l, &c);
  return r;
}

// The value of "key" in a flat JSON object line; nullopt when absent or null.
std::optional<double> json_number(const std::string& line, const std::string& key) {
  const std::size_t at = line.find("\"" + key + "\"");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t colon = line.find(':', at);
  if (colon == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + colon + 1;
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

std::string read_ours(const std::string& arg) {
  if (!arg.empty() && arg[0] == '{') return arg;
  std::ifstream in(arg);
  std::string line;
  if (!in || !std::getline(in, line)) usage("cannot read our result from " + arg);
  return line;
}

std::string number_or_null(double v, const char* format = "%.6g") {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string ratios(const std::string& ours, const Result& r) {
  const std::pair<const char*, double> theirs[] = {{"order_s", r.order_s},       {"symbolic_s", r.symbolic_s},
                                                   {"factor_s", r.factor_s},     {"solve_s", r.solve_s},
                                                   {"nnz_l", r.nnz_l}};
  std::string out = "{";
  for (const auto& [key, value] : theirs) {
    const std::optional<double> v = json_number(ours, key);
    if (out.size() > 1) out += ",";
    out += std::string("\"") + key + "\":" + number_or_null(v && value > 0 ? *v / value : NAN, "%.4g");
  }
  return out + "}";
}

void print(const Result& r, const std::string& ours) {
  std::printf(
      "{\"n\":%d,\"nnz_a\":%ld,\"nnz_l\":%.0f,\"order_s\":%s,\"symbolic_s\":%s,\"factor_s\":%s,"
      "\"solve_s\":%s,\"selinv_s\":null,\"logdet\":%s,\"rank\":%ld,\"flops\":%.6g",
      r.n, r.nnz_a, r.nnz_l, number_or_null(r.order_s).c_str(), number_or_null(r.symbolic_s).c_str(),
      number_or_null(r.factor_s).c_str(), number_or_null(r.solve_s).c_str(),
      number_or_null(r.logdet, "%.17g").c_str(), r.rank, r.flops);
  if (!ours.empty()) std::printf(",\"ours_over_cholmod\":%s", ratios(ours, r).c_str());
  std::printf("}\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::string ours = o.ours.empty() ? std::string() : read_ours(o.ours);
  use_one_blas_thread();
  cholmod_common c;
  cholmod_l_start(&c);
  c.supernodal = CHOLMOD_SUPERNODAL;
  c.final_ll = 1;
  c.print = 0;
  int status = 0;
  try {
    const Result r = factor(bench::read_matrix_market(o.matrix), o, c);
    if (r.rank < r.n) std::fprintf(stderr, "cholmod_factor: not positive definite at column %ld\n", r.rank);
    print(r, ours);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cholmod_factor: %s\n", e.what());
    status = 1;
  }
  cholmod_l_finish(&c);
  return status;
}
