#include "equations/amme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "core/allocation.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/scaling.hpp"
#include "equations/data_reading.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/stop.hpp"
#include "../model_lookup.hpp"
#include "../scratch.hpp"
#include "dense_reference.hpp"
#include "records_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace equations;

using testing_support::MaternalModel;
using testing_support::Records;

TEST_F(MaternalModel, EquationNumbersOfEveryEffect) {
  // herd: 2 levels x 2 traits from 1; animal and mat share a block of 4 rows per animal
  // (animal y1, animal y2, mat y1, mat y2) for the 5 animals; then the residual entry.
  struct Want { const char* name; int first_eq, length, nlevels, lowest; };
  const std::vector<Want> wants = {{"herd", 1, 2, 2, 1}, {"animal", 5, 4, 5, 1}, {"mat", 7, 4, 5, 1}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const auto& e = pfile_model::EFF(effect(w.name));
    EXPECT_EQ(e.first_eq, w.first_eq);
    EXPECT_EQ(e.length, w.length);
    EXPECT_EQ(e.nlevels, w.nlevels);
    EXPECT_EQ(e.lowest, w.lowest);
  }
  EXPECT_EQ(pfile_model::EFF(pfile_model::TOT_EFF + 1).first_eq, 25);  // 24 equations
  EXPECT_EQ(covariances::COV(effect("animal")).name, "animal|mat");
}

TEST_F(MaternalModel, KindsCountsAndPatternMatrices) {
  EXPECT_EQ(TOT_MMM, 2);
  EXPECT_EQ(MMM_A, 2);
  EXPECT_EQ(MMM_R, 0);
  EXPECT_EQ(STARTMMM(1), 1);
  EXPECT_EQ(STARTMMM(2), 5);  // 4 data records
  EXPECT_EQ(STARTMMM(3), 10);  // 5 animals
  EXPECT_EQ(TOT_RECORDS(), 9);
  EXPECT_EQ(KINDS(1).n, 2);  // TOT_R residual positions
  EXPECT_EQ(KINDS(1).m, 3);  // herd, animal, mat per trait
  EXPECT_EQ(KINDS(2).n, 12);
  EXPECT_EQ(KINDS(2).m, 1);
  EXPECT_EQ(covariances::TOT_R, 2);
  // V: 1 the animal group, 2 and 3 the residuals of herds 1 and 2, then the patterns of
  // records with one trait: y1 alone in herd 2 (record 2), y2 alone in herd 1 (record 4).
  EXPECT_EQ(covariances::TOT_MAT, 5);
  const std::vector<int> C = {2, 4, 3, 5};
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(*MMM(j).C, C[static_cast<std::size_t>(j - 1)]) << "record " << j;
  struct Pattern { int iv, base, rank, first_row; };
  for (const Pattern p : {Pattern{4, 3, 1, 1}, Pattern{5, 2, 1, 2}}) {
    SCOPED_TRACE(p.iv);
    EXPECT_EQ(covariances::V(p.iv).base, p.base);
    EXPECT_EQ(covariances::V(p.iv).rank, p.rank);
    EXPECT_EQ(covariances::V(p.iv).rowmap(1), p.first_row);
    EXPECT_EQ(covariances::V(p.iv).nrec, 1);
  }
  EXPECT_EQ(SOURCECOV(2), 3);
  EXPECT_EQ(SOURCECOV(4), 2);
  EXPECT_EQ(covariances::V(1).nrec, 5);
  for (int j = 5; j <= 9; ++j) EXPECT_EQ(kind_of(j), 2);
}

TEST_F(MaternalModel, DataRecordEntries) {
  // Equations: herd h trait i: 1 + 2(h-1) + i-1; animal a: 5 + 4(a-1) + i-1;
  // mat d: 7 + 4(d-1) + i-1.
  struct Want { int j; int ny; std::vector<int> t; std::vector<int> P; };
  const std::vector<Want> wants = {
      {1, 2, {1, 2}, {1, 13, 11, 2, 14, 12}},
      {2, 1, {1, 0}, {3, 17, 11, 0, 0, 0}},  // y2 missing: the second row stays empty
      {3, 2, {1, 2}, {3, 21, 19, 4, 22, 20}},
      {4, 1, {2, 0}, {2, 22, 20, 0, 0, 0}},  // y1 missing: y2 fills the first row
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.j);
    const MmmRecord rec = MMM(w.j);
    EXPECT_EQ(*rec.ny, w.ny);
    EXPECT_EQ(*rec.g, w.j);
    EXPECT_EQ(std::vector<int>(rec.t.begin(), rec.t.end()), w.t);
    EXPECT_EQ(std::vector<int>(rec.P.begin(), rec.P.end()), w.P);
    for (std::size_t z = 0; z < w.P.size(); ++z) EXPECT_EQ(rec.x_of_slot(z), w.P[z] > 0 ? 1.0 : 0.0);
  }
  // Class effects only: all records share one row of ones.
  EXPECT_EQ(KINDS(1).x_stride, 0U);
  EXPECT_EQ(KINDS(1).X, std::vector<double>(3, 1.0));
  // The observations are the scaled trait values: y1 is 10, 11, 12 (mean 11, sd 1).
  EXPECT_DOUBLE_EQ(MMM(1).y[0], -1.0);
  EXPECT_DOUBLE_EQ(MMM(2).y[0], 0.0);
}

TEST_F(MaternalModel, AdditiveRecordsByKnownParents) {
  // Rows of the group for animal a: 5 + 4(a-1) .. 8 + 4(a-1). DIAG = 4 / (2 - Fs - Fd)
  // with an unknown parent counting -1: 1 (no parent), 4/3 (one), 2 (two non-inbred).
  const double one = std::sqrt(4.0 / 3.0);
  const double two = std::sqrt(2.0);
  struct Want { int animal; std::vector<int> P; std::vector<double> X; };
  const std::vector<Want> wants = {
      {1, {5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {4, {17, 18, 19, 20, 5, 6, 7, 8, 0, 0, 0, 0},
       {one, one, one, one, -one / 2, -one / 2, -one / 2, -one / 2, 0, 0, 0, 0}},
      {3, {13, 14, 15, 16, 5, 6, 7, 8, 9, 10, 11, 12},
       {two, two, two, two, -two / 2, -two / 2, -two / 2, -two / 2, -two / 2, -two / 2, -two / 2, -two / 2}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.animal);
    const MmmRecord rec = MMM(STARTMMM(MMM_A) + w.animal - 1);
    EXPECT_EQ(*rec.C, 1);
    EXPECT_EQ(*rec.ny, 0);
    EXPECT_EQ(std::vector<int>(rec.P.begin(), rec.P.end()), w.P);
    for (std::size_t z = 0; z < w.X.size(); ++z) EXPECT_NEAR(rec.x_of_slot(z), w.X[z], 1e-15) << z;
    for (std::size_t z = 0; z < 4; ++z) EXPECT_EQ(rec.t[z], static_cast<int>(z) + 1);
  }
  // The four rows of each member share one coefficient: three per record.
  EXPECT_EQ(KINDS(MMM_A).x_rows, 4);
  EXPECT_EQ(KINDS(MMM_A).X.size(), 5U * 3U);
}

TEST_F(MaternalModel, PedigreeOrderingTablesAreReleasedOnceTheRecordsAreBuilt) {
  for (const auto* table : {&pedigree::ANIM, &pedigree::GENERATION, &pedigree::NEXT, &pedigree::ORD,
                            &pedigree::REVERSE_ORDER}) {
    EXPECT_FALSE(table->allocated());
  }
  const std::vector<std::string> map = allocation::memory_map("test");
  for (const char* name : {"anim", "generation", "next", "ord", "reverse_order"}) {
    EXPECT_TRUE(std::any_of(map.begin(), map.end(), [&](const std::string& line) {
      return line.ends_with(std::string("xx deallocated (") + name + ")");
    })) << name;
  }
  // What the records and later phases read stays.
  EXPECT_TRUE(pedigree::SIRE.allocated() && pedigree::DAM.allocated() && pedigree::DIAG.allocated());
}

TEST_F(MaternalModel, AdditiveRecordsSumToInverseRelationshipTimesWeight) {
  // Any symmetric weight W stands for G^-1 of the four rows of the group.
  const double W[4][4] = {{2.0, 0.3, -0.4, 0.1}, {0.3, 1.5, 0.2, -0.6}, {-0.4, 0.2, 3.0, 0.5}, {0.1, -0.6, 0.5, 1.2}};
  constexpr int N = 24;
  std::vector<double> sum(N * N, 0.0);
  for (int j = STARTMMM(MMM_A); j < STARTMMM(MMM_A + 1); ++j) {
    const MmmRecord rec = MMM(j);
    for (int z = 0; z < rec.nze(); ++z) {
      if (rec.P[static_cast<std::size_t>(z)] == 0) continue;
      for (int w = 0; w < rec.nze(); ++w) {
        if (rec.P[static_cast<std::size_t>(w)] == 0) continue;
        const auto zi = static_cast<std::size_t>(z), wi = static_cast<std::size_t>(w);
        sum[static_cast<std::size_t>((rec.P[zi] - 1) * N + rec.P[wi] - 1)] +=
            rec.x_of_slot(zi) * W[rec.t[zi] - 1][rec.t[wi] - 1] * rec.x_of_slot(wi);
      }
    }
  }
  const auto ainv = dense_reference::tabular_inverse({{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}});
  for (int r = 1; r <= N; ++r) {
    for (int c = 1; c <= N; ++c) {
      double want = 0.0;
      if (r >= 5 && c >= 5) {
        const int a = (r - 5) / 4, b = (c - 5) / 4;
        want = ainv(a + 1, b + 1) * W[(r - 5) % 4][(c - 5) % 4];
      }
      EXPECT_NEAR(sum[static_cast<std::size_t>((r - 1) * N + c - 1)], want, 1e-12) << r << "," << c;
    }
  }
}

TEST_F(Records, RandomEffectLevelsWithAndWithoutLevelFile) {
  // pen codes 2 and 3 in the data: two levels from code 2. The level file lists code 3
  // first; without a file the levels come in order. Either way code c has the record
  // and the equation of its level c - 2 + 1.
  struct Case { bool file; };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.file);
    control::reset_all();
    printing::attach_listing(listing_);
    write("data.txt", "y herd pen\n1 1 2\n2 1 3\n4 1 3\n");
    write("pens.txt", "pen\n3\n2\n");
    build(std::string("datfile = 'data.txt' dep = y indep = herd pen;") +
              (c.file ? "\nranfile = 'pens.txt' indep = pen link = pen;" : ""),
          "y = herd pen;", "pen;\nresidual;");
    ASSERT_EQ(MMM_R, 2);
    EXPECT_EQ(STARTMMM(MMM_R), 4);
    EXPECT_EQ(STARTMMM(MMM_R + 1), 6);
    const int pen = effect("pen");
    EXPECT_EQ(pfile_model::EFF(pen).first_eq, 2);  // after the one herd level
    for (int level = 1; level <= 2; ++level) {
      const MmmRecord rec = MMM(STARTMMM(MMM_R) + level - 1);
      EXPECT_EQ(*rec.C, covariances::COV(pen).start);
      EXPECT_EQ(rec.t[0], 1);
      EXPECT_EQ(rec.P[0], 1 + level);
      EXPECT_EQ(rec.x(1, 1), 1.0);
    }
    EXPECT_EQ(covariances::V(covariances::COV(pen).start).nrec, 2);
  }
}

// A covariable has one value on a line, so with one model for both traits the rows of a
// record agree at every entry and share their coefficients; when y2's model lacks the
// herd, its first entry is the covariable where y1's is the herd, and each row keeps
// its own. The ages 3, 7, 5 are centred on their mean: the second line's coefficient is 2.
TEST_F(Records, CovariableRowsShareCoefficientsOnlyWhereTheModelsAgree) {
  struct Case { const char* model; int rows_sharing; std::vector<std::vector<double>> second_record; };
  const std::vector<Case> cases = {
      {"y1 y2 = herd p1(age);", 2, {{1.0, 2.0}, {1.0, 2.0}}},
      {"y1 = herd p1(age);\ny2 = p1(age);", 1, {{1.0, 2.0}, {2.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    control::reset_all();
    printing::attach_listing(listing_);
    write("data.txt", "y1 y2 herd age\n1 2 1 3\n2 4 2 7\n3 1 1 5\n");
    build("datfile = 'data.txt' dep = y1 y2 indep = herd age;", std::string(c.model) + "\nscale non y1 y2;",
          "residual;");
    EXPECT_EQ(KINDS(1).x_rows, c.rows_sharing);
    const MmmRecord rec = MMM(2);
    for (int row = 1; row <= 2; ++row) {
      for (int entry = 1; entry <= 2; ++entry) {
        EXPECT_EQ(rec.x_of_slot(rec.slot(row, entry)), c.second_record[row - 1][entry - 1]) << row << "," << entry;
      }
    }
  }
}

// Entries written into a kind of three records of four rows (two members of two rows),
// two entries a row. The coefficients come back as written, through the coarsest
// sharing they allow: stride is what the kind holds per record (0: one row of ones for
// all), rows the rows that share one row of coefficients.
TEST(CoefficientSharing, CoefficientsComeBackThroughTheCoarsestSharingTheyAllow) {
  struct Put { int record, row, entry; double x; };
  struct Case { const char* name; std::vector<Put> puts; std::size_t stride; int rows; };
  const std::vector<Case> cases = {
      {"class effects only", {{0, 1, 1, 1.0}, {0, 2, 2, 1.0}, {1, 3, 1, 1.0}, {2, 4, 2, 1.0}}, 0, 4},
      {"one covariable value per record",
       {{0, 1, 1, 1.0}, {0, 1, 2, 2.5}, {0, 4, 2, 2.5}, {1, 2, 2, -4.0}, {1, 3, 2, -4.0}, {2, 1, 1, 1.0}}, 2, 4},
      {"rows agree where both use an entry", {{0, 1, 1, 7.0}, {0, 2, 2, 3.0}, {0, 3, 1, 7.0}, {1, 4, 1, 2.0}}, 2, 4},
      {"one value per member",
       {{0, 1, 1, 0.5}, {0, 2, 1, 0.5}, {0, 3, 1, -0.25}, {0, 4, 1, -0.25}, {1, 3, 2, 2.0}, {1, 4, 2, 2.0}}, 4, 2},
      {"rows of a member differ", {{0, 3, 2, 3.0}, {0, 4, 2, 5.0}, {1, 1, 1, 1.0}}, 8, 1},
      {"zero and negative zero differ", {{2, 1, 1, 0.0}, {2, 2, 1, -0.0}}, 8, 1},
      {"a late record refines the earlier ones",
       {{0, 1, 2, 2.5}, {0, 3, 2, 2.5}, {1, 1, 1, 0.5}, {1, 4, 1, 0.5}, {2, 1, 2, 6.0}, {2, 2, 2, 9.0}}, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::reset_all();
    KINDS.allocate(1, 1);
    MmmKind& kind = KINDS(1);
    kind.count = 3;
    kind.n = 4;
    kind.m = 2;
    kind.member_rows = 2;
    allocate_kind(kind, false);
    std::vector<double> want(3 * 4 * 2, 0.0);
    std::vector<int> want_p(want.size(), 0);
    for (const Put& put : c.puts) {
      const std::size_t z = static_cast<std::size_t>((put.record * 4 + put.row - 1) * 2 + put.entry - 1);
      want_p[z] = static_cast<int>(z) + 1;
      want[z] = put.x;
      put_entry(kind, put.record, put.row, put.entry, want_p[z], put.x);
    }
    EXPECT_EQ(kind.x_stride, c.stride);
    EXPECT_EQ(kind.x_rows, c.rows);
    EXPECT_EQ(kind.X.size(), c.stride == 0 ? 2U : 3U * c.stride);
    for (int r = 0; r < 3; ++r) {
      const MmmRecord rec = record_of_kind(1, r);
      for (std::size_t s = 0; s < 8; ++s) {
        const std::size_t z = static_cast<std::size_t>(r) * 8 + s;
        EXPECT_EQ(rec.P[s], want_p[z]) << "record " << r << " slot " << s;
        // Bit for bit, so that 0 and -0 count as different.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(rec.x_of_slot(s)), std::bit_cast<std::uint64_t>(want[z]))
            << "record " << r << " slot " << s << ": " << rec.x_of_slot(s) << " against " << want[z];
      }
    }
  }
}

// Three traits of which y2 is never observed: the residual positions are y1 -> 1 and
// y3 -> 2, not the traits in order. (y2 is left unscaled, since it has no spread.)
class UnobservedTrait : public Records {
protected:
  void SetUp() override {
    Records::SetUp();
    write("data.txt",
          "y1 y2 y3 herd\n"
          "10 11111000 30 1\n"
          "12 11111000 11111000 2\n"
          "11111000 11111000 33 1\n"
          "14 11111000 35 2\n");
    build("datfile = 'data.txt' dep = y1 y2 y3 indep = herd;", "y1 y2 y3 = herd;\nscale non y2;",
          "residual;");
  }
  static int residual() { return pfile_model::TOT_EFF + 1; }
};

TEST_F(UnobservedTrait, ResidualPositionsOfTheLinesAndTheirTraits) {
  ASSERT_EQ(covariances::TOT_R, 2);
  const auto& rows = covariances::ET_INFO(residual());
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows(1).trait, 1);
  EXPECT_EQ(rows(2).trait, 3);
  EXPECT_EQ(rows(2).effect, residual());
  // GETCF on each line of a fresh pass: (position of y1, y2, y3), 0 where missing.
  const std::vector<std::vector<int>> want = {{1, 0, 2}, {1, 0, 0}, {0, 0, 2}, {1, 0, 2}};
  bool end = true;
  std::size_t line = 0;
  for (pfile_info::READDATA(end, 1); !end; pfile_info::READDATA(end, 1), ++line) {
    ASSERT_LT(line, want.size());
    for (int t = 1; t <= 3; ++t) EXPECT_EQ(pfile_info::IN_LINE(t), want[line][t - 1]) << "line " << line + 1;
  }
  EXPECT_EQ(line, want.size());
  // The records keep those positions.
  const std::vector<std::vector<int>> t_of = {{1, 2}, {1}, {2}, {1, 2}};
  for (int j = 1; j <= 4; ++j) {
    const MmmRecord rec = MMM(j);
    ASSERT_EQ(*rec.ny, static_cast<int>(t_of[j - 1].size())) << "record " << j;
    for (int o = 0; o < *rec.ny; ++o) EXPECT_EQ(rec.t[o], t_of[j - 1][o]) << "record " << j;
  }
}

// K = TOT_V = 1: the default root has 1 on the diagonal and 0.2 / (2 x 1) above it, so
// ori = [1, 0.1; 0.1, 1.01], and its canonical root (1, 0.1, 1) is the point. On the
// natural scale ("all"): y1 10 12 14 has S = 8 and variance 4, y3 30 33 35 has
// S = 3214 - 98^2/3 = 38/3 and variance 19/3; nat = [4, 0.1 sqrt(4 x 19/3); ., 1.01 x 19/3].
TEST_F(UnobservedTrait, DefaultStartOnBothScales) {
  const double v1 = 4.0;
  const double v3 = 19.0 / 3.0;
  ASSERT_EQ(covariances::DIMXX, 3);
  const covariances::VRec& v = covariances::V(covariances::COV(residual()).start);
  const std::vector<double> xx = {1.0, 0.1, 1.0};
  for (int p = 1; p <= 3; ++p) EXPECT_NEAR(v.xx(p), xx[p - 1], 1e-12) << p;
  EXPECT_NEAR(v.ori(1, 1), 1.0, 1e-12);
  EXPECT_NEAR(v.ori(1, 2), 0.1, 1e-12);
  EXPECT_NEAR(v.ori(2, 2), 1.01, 1e-12);
  EXPECT_NEAR(v.nat(1, 1), v1, 1e-6);
  EXPECT_NEAR(v.nat(1, 2), 0.1 * std::sqrt(v1 * v3), 1e-6);
  EXPECT_NEAR(v.nat(2, 1), 0.1 * std::sqrt(v1 * v3), 1e-6);
  EXPECT_NEAR(v.nat(2, 2), 1.01 * v3, 1e-6);
  // Each parameter carries the factor of its component: (1,1) -> s1², (1,2) -> s1·s3,
  // (2,2) -> s3², the squares of the standard deviations being the variances.
  const std::vector<double> grad = {v1, std::sqrt(v1 * v3), v3};
  for (int p = 1; p <= 3; ++p) EXPECT_NEAR(covariances::SCALEGRAD(p), grad[p - 1], 1e-6) << p;
}

}  // namespace
