// Pedigree processing: generations, processing order, inbreeding and DIAG against the
// tabular method, genetic groups, and every pedigree fault that ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/stop.hpp"

namespace {

namespace ped = pedigree;

struct Rec {
  int animal, sire, dam;
};

// Sets up the pedigree phase as the level counting and the reader would: MAXPED = number
// of animals, the animal effect reaching `groups` codes beyond the last animal.
void run_pedigree(const std::vector<Rec>& records, int maxped, int groups = 0,
                  bool inbreeding = true) {
  getkeys::reset();  // a message left by an earlier case would stop this run
  ped::MAXPED = maxped;
  ped::settings.animal_first_level = 1;
  ped::settings.animal_last_level = maxped + groups;
  ped::settings.inbreeding = inbreeding;
  ped::settings.direct_solver = false;  // keep REVERSE_ORDER for the checks
  std::size_t next = 0;
  ped::WORKPEDIGREE([&](ped::PedRecord& r) {
    if (next == records.size()) return false;
    r = ped::PedRecord{records[next].animal, records[next].sire, records[next].dam, 1, 0};
    ++next;
    return true;
  });
}

// Additive relationship matrix by the tabular method, independent of the ancestor
// lists: animals are visited parents first (depth-first), and
// A(i,j) = (A(j,s) + A(j,d)) / 2 for j visited before i, A(i,i) = 1 + A(s,d) / 2.
// Codes above n (genetic groups) and 0 are unknown parents.
std::vector<std::vector<double>> tabular(const std::vector<Rec>& recs, int n) {
  std::vector<int> sire(n + 1, 0), dam(n + 1, 0);
  for (const Rec& r : recs) {
    sire[r.animal] = r.sire <= n ? r.sire : 0;
    dam[r.animal] = r.dam <= n ? r.dam : 0;
  }
  std::vector<int> order;
  std::vector<char> seen(n + 1, 0);
  std::function<void(int)> visit = [&](int a) {
    if (a == 0 || seen[a]) return;
    seen[a] = 1;
    visit(sire[a]);
    visit(dam[a]);
    order.push_back(a);
  };
  for (int a = 1; a <= n; ++a) visit(a);
  std::vector<std::vector<double>> A(n + 1, std::vector<double>(n + 1, 0.0));
  for (std::size_t k = 0; k < order.size(); ++k) {
    const int i = order[k], s = sire[i], d = dam[i];
    for (std::size_t m = 0; m < k; ++m) {
      const int j = order[m];
      A[i][j] = A[j][i] = 0.5 * ((s ? A[j][s] : 0.0) + (d ? A[j][d] : 0.0));
    }
    A[i][i] = 1.0 + ((s && d) ? 0.5 * A[s][d] : 0.0);
  }
  return A;
}

// Inverse Mendelian sampling variance from the relationship matrix:
// var = 1/2 - (F_s + F_d)/4 with both parents, 3/4 - F_s/4 with one, 1 with none.
double expected_diag(const std::vector<std::vector<double>>& A, int s, int d) {
  const auto inbreeding = [&](int p) { return A[p][p] - 1.0; };
  double var = 1.0;
  if (s && d) var = 0.5 - 0.25 * (inbreeding(s) + inbreeding(d));
  else if (s || d) var = 0.75 - 0.25 * inbreeding(s ? s : d);
  return 1.0 / var;
}

// A pedigree with full-sib and half-sib matings, parents recorded after their progeny
// (10 and 14 have sires with higher codes), consecutive full sibs (3,4 and 7,8) and
// consecutive half sibs with different inbreeding (13,14).
const std::vector<Rec> kInbredPedigree = {
    {1, 0, 0},  {2, 0, 0},  {3, 1, 2},  {4, 1, 2},   {5, 3, 4},   {6, 3, 0},   {7, 5, 6},
    {8, 5, 6},  {9, 7, 8},  {10, 12, 9}, {11, 0, 0}, {12, 1, 11}, {13, 9, 5},  {14, 9, 12},
    {15, 13, 14}, {16, 10, 15}};

bool collected(std::string_view text) {
  for (int k = 1; k <= std::min(getkeys::message_count, getkeys::MAX_MESSAGES); ++k) {
    if (getkeys::messages(k).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Pedigree, InbreedingAndDiagAgreeWithTabularMethod) {
  const int n = 16;
  run_pedigree(kInbredPedigree, n);
  const auto A = tabular(kInbredPedigree, n);
  for (const Rec& r : kInbredPedigree) {
    SCOPED_TRACE("animal " + std::to_string(r.animal));
    EXPECT_NEAR(ped::F(r.animal), A[r.animal][r.animal] - 1.0, 1e-10);
    EXPECT_NEAR(ped::DIAG(r.animal), expected_diag(A, r.sire, r.dam), 1e-10);
  }
  // Hand-worked: 5 from full sibs, F = 1/4; 7 from 5 x 6 with A(5,6) = 3/8, F = 3/16.
  EXPECT_NEAR(ped::F(5), 0.25, 1e-15);
  EXPECT_NEAR(ped::F(7), 0.1875, 1e-15);
  EXPECT_EQ(ped::F(7), ped::F(8));
  EXPECT_NE(ped::F(13), ped::F(14));
  // Every known parent is processed before its progeny; the order is a permutation.
  for (const Rec& r : kInbredPedigree) {
    if (r.sire) {
      EXPECT_LT(ped::ORD(r.sire), ped::ORD(r.animal));
    }
    if (r.dam) {
      EXPECT_LT(ped::ORD(r.dam), ped::ORD(r.animal));
    }
    EXPECT_EQ(ped::REVERSE_ORDER(ped::ORD(r.animal)), r.animal);
  }
}

// A random pedigree of n animals with many inbred matings: parents drawn from the
// `window` animals before, codes shuffled so that parents often follow their progeny in
// the file. Among the parents: unknown (0), genetic groups (codes n+1..n+groups), dam-only
// and sire-only animals, full sibs and repeated matings of related animals. A narrow
// window makes a deep pedigree with few sires per generation, a wide one many sires per
// generation whose ancestors overlap.
std::vector<Rec> random_pedigree(unsigned seed, int n, int groups, int window) {
  std::mt19937 rng(seed);
  const auto below = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  std::vector<Rec> birth(static_cast<std::size_t>(n));  // in birth order, 0-based parents+1
  for (int k = 0; k < n; ++k) {
    const auto parent = [&]() {
      const int roll = below(10);
      if (k < 4 || roll == 0) return 0;
      if (roll == 1) return groups > 0 ? -1 - below(groups) : 0;  // group, coded later
      return 1 + std::max(0, k - 1 - below(std::min(k, window)));  // a recent animal
    };
    if (k > 4 && below(5) == 0) {
      birth[k] = {k + 1, birth[k - 1].sire, birth[k - 1].dam};  // full sib of the previous
    } else {
      birth[k] = {k + 1, parent(), parent()};
    }
  }
  std::vector<int> code(static_cast<std::size_t>(n) + 1);
  std::iota(code.begin(), code.end(), 0);
  std::shuffle(code.begin() + 1, code.end(), rng);
  const auto recode = [&](int p) { return p > 0 ? code[p] : p < 0 ? n - p : 0; };
  std::vector<Rec> recs;
  for (const Rec& r : birth) recs.push_back({code[r.animal], recode(r.sire), recode(r.dam)});
  std::sort(recs.begin(), recs.end(),
            [](const Rec& a, const Rec& b) { return a.animal < b.animal; });
  return recs;
}

TEST(Pedigree, RandomPedigreesAgreeWithTabularMethod) {
  struct Case {
    unsigned seed;
    int n, groups, window;
  };
  // The wide ones give generations of dozens of sires, more than one pass over shared
  // ancestors takes at once.
  const Case cases[] = {{1, 40, 0, 12},  {2, 80, 3, 12},   {3, 120, 2, 12}, {4, 200, 0, 12},
                        {5, 200, 5, 12}, {6, 800, 0, 100}, {7, 600, 4, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    ped::reset();
    const std::vector<Rec> recs = random_pedigree(c.seed, c.n, c.groups, c.window);
    run_pedigree(recs, c.n, c.groups);
    const auto A = tabular(recs, c.n);
    int inbred = 0, one_parent = 0;
    for (const Rec& r : recs) {
      const int s = r.sire > c.n ? 0 : r.sire, d = r.dam > c.n ? 0 : r.dam;
      const double f = A[r.animal][r.animal] - 1.0;
      inbred += f > 0.01;
      one_parent += (s == 0) != (d == 0);
      EXPECT_NEAR(ped::F(r.animal), f > 1e-7 ? f : 0.0, 1e-12) << "animal " << r.animal;
      const double diag = expected_diag(A, s, d);
      EXPECT_NEAR(ped::DIAG(r.animal), diag, 1e-12 * diag) << "animal " << r.animal;
    }
    // The pedigree must exercise what it is meant to.
    EXPECT_GT(inbred, c.n / 5);
    EXPECT_GT(one_parent, 2);
  }
}

TEST(Pedigree, GenerationsAndNextByHand) {
  // 5 and 6 have no progeny (generation 1); 4 is a parent of 5 (2); 3 of 4 (3);
  // 1 and 2 of 3, 2 also of 4 (4). NEXT: by generation, then descending code.
  run_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 3, 2}, {5, 4, 0}, {6, 0, 0}}, 6);
  const int expected_generation[] = {4, 4, 3, 2, 1, 1};
  const int expected_next[] = {6, 5, 4, 3, 2, 1};
  for (int a = 1; a <= 6; ++a) {
    EXPECT_EQ(ped::GENERATION(a), expected_generation[a - 1]) << "animal " << a;
    EXPECT_EQ(ped::NEXT(a), expected_next[a - 1]) << "position " << a;
  }
}

TEST(Pedigree, DiagWithoutInbreedingCountsKnownParents) {
  // Animals 1, 2 base; 3 one parent; 4 both parents; 5 two genetic-group parents.
  run_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 0}, {4, 3, 2}, {5, 6, 7}}, 5, 2, false);
  const double expected[] = {1.0, 1.0, 4.0 / 3.0, 2.0, 1.0};
  for (int a = 1; a <= 5; ++a) EXPECT_DOUBLE_EQ(ped::DIAG(a), expected[a - 1]) << a;
  for (int a = 1; a <= 5; ++a) EXPECT_EQ(ped::F(a), 0.0) << a;
}

TEST(Pedigree, GeneticGroupsCountAsUnknownParents) {
  // Animals 1..6, groups 7 (code 7) and 8 (code 8). 3 and 4 are full sibs whose
  // group-coded grandparents must not make them related through the groups.
  const std::vector<Rec> recs = {{1, 7, 8}, {2, 7, 8}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 7, 5}};
  run_pedigree(recs, 6, 2);
  EXPECT_EQ(ped::MAXGG, 2);
  EXPECT_EQ(ped::GGCOUNT(1), 3);
  EXPECT_EQ(ped::GGCOUNT(2), 2);
  EXPECT_EQ(ped::GG_BUF(1), 7);
  EXPECT_EQ(ped::GG_BUF(2), 8);
  const int rel_type[] = {0, 0, 2, 2, 2, 1};
  for (int a = 1; a <= 6; ++a) EXPECT_EQ(ped::REL_TYPE(a), rel_type[a - 1]) << a;
  // Codes as read stay in SIRE/DAM.
  EXPECT_EQ(ped::SIRE(6), 7);
  EXPECT_EQ(ped::DAM(1), 8);
  // Same numbers as the pedigree with the group codes replaced by 0.
  const auto A = tabular(recs, 6);
  EXPECT_NEAR(ped::F(5), 0.25, 1e-15);
  for (const Rec& r : recs) {
    EXPECT_NEAR(ped::F(r.animal), A[r.animal][r.animal] - 1.0, 1e-10) << r.animal;
    EXPECT_NEAR(ped::DIAG(r.animal), expected_diag(A, r.sire > 6 ? 0 : r.sire, r.dam > 6 ? 0 : r.dam),
                1e-10)
        << r.animal;
  }
}

TEST(Pedigree, InbreedingStatistics) {
  run_pedigree(kInbredPedigree, 16);
  const auto A = tabular(kInbredPedigree, 16);
  // Classes, count, average and maximum worked out from the tabular coefficients.
  std::vector<float> classes(21, 0.0f);
  int count = 0;
  double sum = 0.0, largest = 0.0;
  for (int a = 1; a <= 16; ++a) {
    const double f = A[a][a] - 1.0;
    if (f <= 1e-7) continue;
    classes[std::min(20, static_cast<int>(f * 20) + 1)] += 1.0f;
    ++count;
    sum += f;
    largest = std::max(largest, f);
  }
  ASSERT_GT(count, 3);
  for (int k = 1; k <= 20; ++k) EXPECT_EQ(ped::STAT_F(k), classes[k]) << "class " << k;
  EXPECT_EQ(ped::STAT_F(21), static_cast<float>(count));
  EXPECT_NEAR(ped::STAT_F(22), sum / count * 100.0, 1e-4);
  EXPECT_NEAR(ped::STAT_F(23), largest * 100.0, 1e-4);
}

TEST(Pedigree, FullSibShortcutOnlyForIdenticalParents) {
  // INBRED on processing indices directly: 5 and 6 are full sibs (copy), 7 has the
  // same sire but another dam and must be computed: F(7) = A(5,4)/2 with 5 = (3,4).
  ped::MAXPED = 7;
  ped::F.allocate(0, 7, 0.0);
  ped::DIAG.allocate(1, 7, 0.0);
  platform::FVec<std::int32_t> pere(1, 7, 0), mere(1, 7, 0);
  const int s[] = {0, 0, 1, 1, 3, 3, 5}, d[] = {0, 0, 2, 2, 4, 4, 4};
  for (int i = 1; i <= 7; ++i) {
    pere(i) = s[i - 1];
    mere(i) = d[i - 1];
  }
  ped::INBRED(pere, mere);
  EXPECT_DOUBLE_EQ(ped::F(5), 0.25);
  EXPECT_DOUBLE_EQ(ped::F(6), 0.25);
  // A(5,4) = (A(3,4) + A(4,4))/2 = (1/2 + 1)/2 = 3/4, so F(7) = 3/8.
  EXPECT_DOUBLE_EQ(ped::F(7), 0.375);
  // DIAG(7) = 1 / (1/2 - (F5 + F4)/4) = 1 / (1/2 - 1/16) = 16/7.
  EXPECT_DOUBLE_EQ(ped::DIAG(7), 16.0 / 7.0);
}

TEST(Pedigree, InbreedingFileListsEveryAnimal) {
  const std::string path = testing::TempDir() + "pedigree_test.inb";
  ped::settings.inbreeding_output.name = path;
  ped::settings.inbreeding_output.format = "(i10,f8.5)";
  run_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}}, 5);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "         1 0.00000\n"
            "         2 0.00000\n"
            "         3 0.00000\n"
            "         4 0.00000\n"
            "         5 0.25000\n");
  std::remove(path.c_str());
}

// A number too wide for its field widens it by one blank: animals 10 and 11 in I1, and
// F(11) = A(10, 1) / 2 = 1/4 (10 is a progeny of 1 and 2), which keeps the F field.
TEST(Pedigree, InbreedingFileWidensNumbersTooWideForTheirField) {
  const std::string path = testing::TempDir() + "pedigree_test_narrow.inb";
  ped::settings.inbreeding_output.name = path;
  ped::settings.inbreeding_output.format = "(i1,f8.5)";
  std::vector<Rec> records;
  for (int a = 1; a <= 9; ++a) records.push_back({a, 0, 0});
  records.push_back({10, 1, 2});
  records.push_back({11, 10, 1});
  run_pedigree(records, 11);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_EQ(lines[8], "9 0.00000");
  EXPECT_EQ(lines[9], " 10 0.00000");
  EXPECT_EQ(lines[10], " 11 0.25000");
  std::remove(path.c_str());
}

TEST(Pedigree, TextbookInbreedingAndListing) {
  // Mrode's six-animal example: F(5) = F(6) = 1/8; DIAG(4) = 4/3 (one parent),
  // DIAG(5) = 2, DIAG(6) = 1 / (1/2 - 1/32) = 32/15.
  std::ostringstream listing;
  printing::attach_listing(listing);
  run_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 0}, {5, 4, 3}, {6, 5, 2}}, 6);
  const double f[] = {0, 0, 0, 0, 0.125, 0.125};
  const double diag[] = {1, 1, 2, 4.0 / 3.0, 2, 32.0 / 15.0};
  for (int a = 1; a <= 6; ++a) {
    EXPECT_NEAR(ped::F(a), f[a - 1], 1e-14) << a;
    EXPECT_NEAR(ped::DIAG(a), diag[a - 1], 1e-14) << a;
  }
  ped::PEDIGREEINFO();
  const std::string text = listing.str();
  // Two animals in the class 10-15 %: I3 ' <' I3 fill columns 1-8, the count is an I10
  // in columns 20-29 (11 blanks, then 9 blanks and the digit); the listing indents by four.
  EXPECT_NE(text.find("\n     10 < 15" + std::string(20, ' ') + "2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Number of inbred animals           :            2"), std::string::npos);
  EXPECT_NE(text.find("Average inbreeding (inbred animals):        12.50"), std::string::npos);
  EXPECT_NE(text.find("Maximum inbreeding                 :        12.50"), std::string::npos);
  EXPECT_EQ(text.find("G E N E T I C"), std::string::npos);
}

TEST(Pedigree, GeneticGroupListing) {
  std::ostringstream listing;
  printing::attach_listing(listing);
  // Groups 1..3 (codes 4..6); group 2 never used.
  run_pedigree({{1, 4, 6}, {2, 4, 0}, {3, 1, 2}}, 3, 3);
  ped::PEDIGREEINFO();
  const std::string text = listing.str();
  EXPECT_NE(text.find("\n       1    G-      4    -      2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n       3    G-      6    -      1\n"), std::string::npos);
  EXPECT_EQ(text.find("G-      5"), std::string::npos);
  EXPECT_NE(text.find("WARNING: Not all genetic groups were present in the pedigree"), std::string::npos);
}

// ---- Faults: each ends the run with a non-zero status and its message. -------------

struct Fault {
  const char* name;
  std::vector<Rec> records;
  int maxped;
  int groups;
  const char* message;  // collected message or stop text
};

std::vector<Rec> reversed_chain(int n) {
  // Animal k has sire k+1: generations are fine, but an ascending pass over the
  // records orders only one animal per pass.
  std::vector<Rec> recs;
  for (int k = 1; k <= n; ++k) recs.push_back({k, k < n ? k + 1 : 0, 0});
  return recs;
}

TEST(Pedigree, FaultsStopTheRun) {
  const std::vector<Fault> faults = {
      {"code beyond MAXPED", {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {9, 1, 2}}, 3, 0,
       "Animals are not coded correctly!"},
      {"negative animal code", {{1, 0, 0}, {2, 0, 0}, {-3, 1, 2}}, 2, 0,
       "Animals are not coded correctly!"},
      {"missing position", {{1, 0, 0}, {2, 0, 0}, {2, 0, 0}, {4, 1, 2}}, 4, 0,
       "Reasons: Double records, heading assumed or coding incorrect!"},
      {"too few records", {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}, 4, 0,
       "Too few ped. records read, do you have model with genetic groups?"},
      {"own ancestor", {{1, 3, 0}, {2, 1, 0}, {3, 2, 0}}, 3, 0, "ERROR in pedigree"},
      {"own parent", {{1, 0, 0}, {2, 2, 1}}, 2, 0, "ERROR in pedigree"},
      {"group code too large", {{1, 0, 0}, {2, 1, 5}}, 2, 2,
       "ERROR: check coding od pedigree file"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ped::reset();
    try {
      run_pedigree(f.records, f.maxped, f.groups);
      ADD_FAILURE() << "the run went on";
    } catch (const platform::Stop& stop) {
      EXPECT_NE(stop.exit_status, 0);
      EXPECT_TRUE(stop.text == f.message || collected(f.message)) << stop.text;
    }
  }
}

TEST(Pedigree, DeepPedigreesAreNoLoops) {
  // 150 generations, written progeny first: no pass limit calls a valid pedigree a loop.
  run_pedigree(reversed_chain(150), 150);
  EXPECT_EQ(ped::ORD(150), 1);
  EXPECT_EQ(ped::ORD(1), 150);
  EXPECT_EQ(ped::GENERATION(150), 150);
  EXPECT_EQ(ped::GENERATION(1), 1);
}

TEST(Pedigree, ParentNotBeforeProgenyInInbred) {
  ped::MAXPED = 3;
  ped::F.allocate(0, 3, 0.0);
  ped::DIAG.allocate(1, 3, 0.0);
  platform::FVec<std::int32_t> pere(1, 3, 0), mere(1, 3, 0);
  pere(2) = 3;
  mere(2) = 1;
  try {
    ped::INBRED(pere, mere);
    ADD_FAILURE() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
    EXPECT_NE(stop.exit_status, 0);
  }
}

}  // namespace
