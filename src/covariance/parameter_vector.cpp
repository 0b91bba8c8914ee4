#include "covariance/parameter_vector.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>
#include <utility>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "covariance/ratios.hpp"
#include "covariance/scaling.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "platform/stop.hpp"

namespace covariances {

namespace {

using matrices::PackForm;
using matrices::Vector;

// A matrix's parameters as a slice of a parameter vector that starts at `offset`.
std::span<const double> slice(std::span<const double> x, long offset, const VRec& v) {
  return x.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(v.nxx));
}

// ori, the root of the present rows only, expanded with zero rows where the mask is
// false (what a root of the full matrix would also give, said explicitly).
void root_into_cho(VRec& v, const Matrix& source) {
  Matrix present;
  matrices::SUBMATRIX(source, present, v.mask);
  Matrix root;
  int rank = 0;
  PackForm form = PackForm::upper;
  matrices::CHOLESKY(present, root, rank, form);
  matrices::EXPANDMATRIX(root, v.cho, v.mask);
}

// The matrix a packing form reads, after computing a root where the form asks for one.
const Matrix& packed_source(VRec& v, CovForm form) {
  switch (form) {
    case CovForm::cho: return v.cho;
    case CovForm::ori: return v.ori;
    case CovForm::rat: return v.rat;
    case CovForm::err: break;  // standard errors are only ever unpacked
    case CovForm::dec: root_into_cho(v, v.ori); return v.cho;
    case CovForm::nat: root_into_cho(v, v.nat); return v.cho;
  }
  assert(false && "form checked by the caller");
  return v.cho;
}

[[noreturn]] void unknown_form(std::string_view form, std::string_view where) {
  printing::APRINT("ERROR: Tamrek, you need to add this form:" + std::string(form), 0,
                   printing::SCREEN);
  platform::STOP(where);
}

// Packs every base matrix's `form` matrix under its pattern into x. The pattern is false
// on absent rows, so packing the full matrix takes exactly the present sub-matrix's free
// elements in the order of the sub-matrix.
void pack_all(std::span<double> x, CovForm form) {
  assert(static_cast<long>(x.size()) >= DIMXX);
  Vector packed;
  long offset = 0;
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    packed.allocate(1, v.nxx);
    matrices::MATRIXTOVECTOR(packed_source(v, form), packed, PackForm::upper, &v.pattern);
    std::copy(packed.data(), packed.data() + packed.size(), x.begin() + offset);
    offset += v.nxx;
  }
}

// ori of every base matrix ← U′U, U unpacked from xx (zero where not free).
void covariances_from_roots() {
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    matrices::VECTORTOMATRIX(v.xx, v.ori, PackForm::upper, &v.pattern);
    matrices::COMPUTELL(v.ori);
  }
}

bool crossbred_analysis() {
  for (long k = 1; k <= pfile_data::DF.ubound(); ++k) {
    if (pfile_data::DF(k).crossbreeding) return true;
  }
  return false;
}

// A pattern matrix serves records with missing traits: its root, inverse and
// determinant are those of its rows of the base residual matrix.
void refresh_pattern_matrices() {
  for (int iv = TOT_V + 1; iv <= TOT_MAT; ++iv) {
    VRec& v = V(iv);
    if (v.base == iv) {
      printing::APRINT("ZOR needs Tamrek's attention!", 0, printing::SCREEN);
      platform::STOP("Error");
    }
    matrices::MAKE_RESINVLL(V(v.base).ori, v.cho, v.inv, v.det, v.mask);
  }
}

}  // namespace

bool find_cov_form(std::string_view text, CovForm& form) {
  static constexpr std::array<std::pair<std::string_view, CovForm>, 6> forms{{
      {"ori", CovForm::ori},
      {"nat", CovForm::nat},
      {"rat", CovForm::rat},
      {"err", CovForm::err},
      {"cho", CovForm::cho},
      {"dec", CovForm::dec},
  }};
  const std::string_view t = aux_routines::trim_right(text);
  for (const auto& [name, value] : forms) {
    if (t == name) {
      form = value;
      return true;
    }
  }
  return false;
}

void CONCATPOINTXX(std::span<double> x) {
  assert(static_cast<long>(x.size()) >= DIMXX);
  auto out = x.begin();
  for (int iv = 1; iv <= TOT_V; ++iv) out = std::copy(V(iv).xx.data(), V(iv).xx.data() + V(iv).nxx, out);
}

void SPLITPOINTXX(std::span<const double> x) {
  assert(static_cast<long>(x.size()) >= DIMXX);
  long offset = 0;
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    const std::span<const double> mine = slice(x, offset, v);
    std::copy(mine.begin(), mine.end(), v.xx.data());
    offset += v.nxx;
  }
}

void COVTOVECTOR(std::span<double> x, std::string_view form) {
  CovForm which{};
  if (!find_cov_form(form, which) || which == CovForm::err) unknown_form(form, "In CovToVector");
  pack_all(x, which);
}

void VECTORTOCOV(std::span<const double> x, std::string_view form) {
  CovForm which{};
  if (!find_cov_form(form, which) || which == CovForm::nat || which == CovForm::dec) {
    unknown_form(form, "In VectorToCov");
  }
  assert(static_cast<long>(x.size()) >= DIMXX);
  Vector packed;
  long offset = 0;
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    const std::span<const double> mine = slice(x, offset, v);
    packed.allocate(1, v.nxx);
    std::copy(mine.begin(), mine.end(), packed.data());
    // A root is triangular; the other three are symmetric and are mirrored.
    Matrix& target = which == CovForm::cho   ? v.cho
                     : which == CovForm::ori ? v.ori
                     : which == CovForm::err ? v.err
                                             : v.rat;
    matrices::VECTORTOMATRIX(packed, target, which == CovForm::cho ? PackForm::upper : PackForm::full,
                             &v.pattern);
    offset += v.nxx;
  }
}

void COVTOPOINTXX(std::string_view form) {
  Vector work;
  allocation::R8_ALLO(work, DIMXX, "VVector");
  COVTOVECTOR(work.span(), form);
  SPLITPOINTXX(work.span());
  allocation::release_table(work, "VVector");
}

void REPLACECOV(bool skip_cross_adjustment) {
  covariances_from_roots();
  // The canonical roots (positive diagonal) of the matrices as the parameters give
  // them, whatever signs or rotation the optimiser proposed. They are taken before the
  // crossbreeding adjustment: the parameters describe the unadjusted residual matrix,
  // the adjustment serves only the equations, so a point is not adjusted again at
  // every later evaluation.
  COVTOPOINTXX("dec");
  if (!skip_cross_adjustment && crossbred_analysis()) CROSSADJUSTCOV();
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    matrices::MAKE_RESINVLL(v.ori, v.cho, v.inv, v.det, v.mask);
  }
  refresh_pattern_matrices();
  COMPUTERATIOS();
}

void POINTTOBESTXX() {
  if (LV > BESTLV && getkeys::reml_method()) return;
  BESTLV = LV;
  N_ITER_BEST = N_ITER;
  for (int iv = 1; iv <= TOT_V; ++iv) V(iv).bestxx = V(iv).xx;
}

void VADDR(int i, int j, int iv, int& position, int& local) {
  position = 0;
  local = 0;
  if (i > j) std::swap(i, j);
  const Pattern& pattern = V(iv).pattern;
  if (!pattern(i, j)) return;
  // Rank of (i, j) in the row-by-row walk of the upper triangle.
  for (long r = 1; r <= i; ++r) {
    const long last = r < i ? pattern.cols() : j;
    for (long c = r; c <= last; ++c) local += pattern(r, c) ? 1 : 0;
  }
  position = local;
  for (int earlier = 1; earlier < iv; ++earlier) position += V(earlier).nxx;
}

void COUNTUPPERNZE(int iv, int& count) {
  count = static_cast<int>(matrices::packed_length(V(iv).pattern.rows(), PackForm::upper, &V(iv).pattern));
}

}  // namespace covariances
