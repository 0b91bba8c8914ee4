// Our sparse package on a symmetric Matrix Market file, phase by phase:
//
//   sparse_factor MATRIX.mtx [--runs R] [--ordering amd|mmd|metis] [--inv-diag FILE]
//
// Runs the ordering and the symbolic factorisation once, then R times: numerical
// factorisation, solve with a right-hand side of ones, log-determinant and selected inverse
// (which replaces the factor, so every run factorises afresh from the original values).
// Prints one JSON line {"n","nnz_a","nnz_l","order_s","symbolic_s","factor_s","solve_s",
// "selinv_s","logdet","rank","flops","supervariables","factor_mb","peak_mb"} with the medians
// over the R runs (processor seconds), and "factor_wall_s", "selinv_wall_s" (wall-clock
// seconds) with "lanes", the lanes of the tree-parallel work (one per BLAS thread) and
// "top_share", the share of the supernodes' work left above the lanes' subtrees. nnz_l counts the entries of L including the diagonal
// (Σ c_j, without the explicit zeros of relaxed supernodes), flops is Σ c_j², factor_mb the
// storage of the supernodal factor (zeros included), package_mb the largest storage the
// package needed for any operation (its statistics), peak_mb the peak resident size of the
// process (which also holds the matrix as read and a copy of its values). --inv-diag writes the diagonal of the inverse, one value a line, in the order of
// the matrix. The processor seconds compare with other programs on one BLAS thread
// (OPENBLAS_NUM_THREADS=1); with more, the wall-clock seconds show what the threads gain.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "linalg/fspak.hpp"
#include "cpu_seconds.hpp"
#include "matrix_market.hpp"

namespace {

struct Options {
  std::string matrix;
  int runs = 5;
  fspak::Ordering ordering = fspak::Ordering::amd;
  std::string inv_diag;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "sparse_factor: %s\n", problem.c_str());
  std::fprintf(stderr, "usage: sparse_factor MATRIX.mtx [--runs R] [--ordering amd|mmd|metis] [--inv-diag FILE]\n");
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
      const auto ordering = fspak::find_ordering(name);
      if (!ordering) usage("unknown ordering " + name);
      o.ordering = *ordering;
    } else if (arg == "--inv-diag") {
      o.inv_diag = value();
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The package's calls with the arguments that stay the same.
struct Package {
  int n = 0;
  std::vector<int> IA, JA;
  std::vector<double> A;
  fspak::Ordering ordering = fspak::Ordering::amd;
  int status = 0, rank = 0;
  std::int64_t needed = 0;
  double determinant = 0;
  std::vector<std::uint8_t> zero_buf;

  std::ofstream discard;  // never opened: the package's messages and statistics go nowhere

  void call(int op, std::span<double> vector = {}) {
    fspak::FSPAK(op, n, IA, JA, A, status, printing::file_channel(discard), nullptr, 0, needed, {}, rank, false, zero_buf, vector,
                 determinant, ordering);
    if (status != 0 && !(op == 55 && status == 55)) {
      std::fprintf(stderr, "sparse_factor: operation %d ended with status %d\n", op, status);
      std::exit(1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  bench::SymMatrix m;
  try {
    m = bench::read_matrix_market(o.matrix);
  } catch (const std::exception& e) {
    usage(e.what());
  }
  // The store's form: 1-based rows and columns, 32-bit.
  Package p;
  p.n = m.n;
  p.ordering = o.ordering;
  p.IA.reserve(m.n + 1);
  for (std::int64_t s : m.row_start) p.IA.push_back(static_cast<int>(s + 1));
  p.JA.reserve(m.col.size());
  for (int c : m.col) p.JA.push_back(c + 1);
  const std::vector<double> values = std::move(m.val);
  m = {};
  p.A = values;
  p.zero_buf.assign(p.n, 0);

  const double order_s = bench::cpu_seconds([&] { p.call(10); });
  const double symbolic_s = bench::cpu_seconds([&] { p.call(20); });
  std::vector<double> factor_s, factor_wall_s, solve_s, selinv_s, selinv_wall_s, rhs(p.n);
  double logdet = 0;
  for (int run = 0; run < o.runs; ++run) {
    std::copy(values.begin(), values.end(), p.A.begin());
    const bench::Seconds factor = bench::seconds([&] { p.call(40); });
    factor_s.push_back(factor.cpu);
    factor_wall_s.push_back(factor.wall);
    std::fill(rhs.begin(), rhs.end(), 1.0);
    solve_s.push_back(bench::cpu_seconds([&] { p.call(50, rhs); }));
    p.call(55);
    logdet = p.determinant;
    const bench::Seconds selinv = bench::seconds([&] { p.call(61); });
    selinv_s.push_back(selinv.cpu);
    selinv_wall_s.push_back(selinv.wall);
  }
  p.call(80);
  if (!o.inv_diag.empty()) {
    std::ofstream out(o.inv_diag);
    out.precision(17);
    for (int r = 0; r < p.n; ++r) {
      double diagonal = 0;
      for (int k = p.IA[r] - 1; k < p.IA[r + 1] - 1; ++k) {
        if (p.JA[k] == r + 1) diagonal = p.A[k];
      }
      out << diagonal << '\n';
    }
    if (!out) usage("cannot write " + o.inv_diag);
  }
  const auto& s = fspak::state_.symbolic;
  double top = 0;
  for (int t : s.lanes.top) {
    for (int i = 0; i < s.width(t); ++i) top += static_cast<double>(s.height(t) - i) * (s.height(t) - i);
  }
  std::printf(
      "{\"n\":%d,\"nnz_a\":%lld,\"nnz_l\":%lld,\"order_s\":%.6f,\"symbolic_s\":%.6f,\"factor_s\":%.6f,"
      "\"solve_s\":%.6f,\"selinv_s\":%.6f,\"logdet\":%.12g,\"rank\":%d,\"flops\":%.6g,\"supervariables\":%d,"
      "\"factor_mb\":%.1f,\"package_mb\":%.1f,\"peak_mb\":%.1f,\"factor_wall_s\":%.6f,\"selinv_wall_s\":%.6f,"
      "\"lanes\":%zu,\"top_share\":%.4f}\n",
      p.n, static_cast<long long>(values.size()), static_cast<long long>(s.nnz_factor), order_s, symbolic_s,
      median(factor_s), median(solve_s), median(selinv_s), logdet, p.rank, s.flops, fspak::state_.supervariables,
      static_cast<double>(s.factor_length()) * 8.0 / 1048576.0,
      static_cast<double>(fspak::TOTAL_REQUIRED) * 4.0 / 1048576.0, peak_mb(), median(factor_wall_s),
      median(selinv_wall_s), s.lanes.ranges.size(), s.flops > 0 ? top / s.flops : 0.0);
  return 0;
}
