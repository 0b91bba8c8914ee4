// The mate table: collection of the pairs of parents by stages, validity, restored
// grandparent pairs, level codes, the rows of the inverse subclass relationship matrix,
// the family file and the stops. Expected tables are worked out by hand from the rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../capture.hpp"
#include "input/getkeys.hpp"
#include "pedigree/dominance.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/stop.hpp"

namespace {

namespace dom = dominance;
namespace ped = pedigree;

struct Rec {
  int animal, sire, dam;
};

// The pedigree phase, then the mate table (every pedigree pair in dominance matrix 1;
// pairs first met in crossbred data, when there are any, in matrix 2).
void build_pairs(const std::vector<Rec>& records, const getkeys::OutFileSpec& family = {},
                 const std::vector<std::pair<int, int>>& crossbred = {}) {
  getkeys::reset();
  ped::reset();
  dom::reset();
  ped::MAXPED = static_cast<int>(records.size());
  ped::settings.animal_first_level = 1;
  ped::settings.animal_last_level = ped::MAXPED;
  ped::settings.dominance = true;
  std::size_t next = 0;
  testing_support::CaptureStdout quiet;
  ped::WORKPEDIGREE([&](ped::PedRecord& r) {
    if (next == records.size()) return false;
    r = ped::PedRecord{records[next].animal, records[next].sire, records[next].dam, 1, 1};
    ++next;
    return true;
  });
  std::size_t next_pair = 0;
  const dom::CrossbredPairs data_pairs = [&](int& sire, int& dam) {
    if (next_pair == crossbred.size()) return false;
    std::tie(sire, dam) = crossbred[next_pair++];
    return true;
  };
  dom::GETPAIRS(crossbred.empty() ? dom::CrossbredPairs{} : data_pairs, 2, family);
}

// The textbook's dominance pedigree: 5 = 1 x 2, 6 = 3 x 4, 7 = 6 x 5, 8 = ? x 5,
// 9 and 10 = 3 x 8, 11 and 12 = 6 x 8.
const std::vector<Rec> TEXTBOOK = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0},  {4, 0, 0},  {5, 1, 2},  {6, 3, 4},
                                   {7, 6, 5}, {8, 0, 5}, {9, 3, 8}, {10, 3, 8}, {11, 6, 8}, {12, 6, 8}};

TEST(Dominance, NoAnimalWithTwoKnownParentsGivesNoPairs) {
  build_pairs({{1, 0, 0}, {2, 0, 0}, {3, 1, 0}, {4, 0, 2}});
  EXPECT_EQ(dom::MAXPAIRS, 0);
  EXPECT_EQ(dom::CODE, 0);
  EXPECT_EQ(dom::pair_level_of_animal(3), 0);
}

TEST(Dominance, FullSibsAndReciprocalMatingsShareOnePair) {
  build_pairs({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 2, 1}});
  ASSERT_EQ(dom::MAXPAIRS, 1);
  EXPECT_EQ(dom::CODE, 1);
  EXPECT_EQ(dom::FINDCOUPLES(1, 2), 1);
  EXPECT_EQ(dom::FINDCOUPLES(2, 1), 1);
  for (int a : {3, 4, 5}) EXPECT_EQ(dom::pair_level_of_animal(a), 1) << a;
  // Its parents' parents are unknown: the pair alone, with coefficient 1.
  const dom::InverseRow row = dom::INVERSEF(1);
  EXPECT_EQ(row.codes[0], 1);
  EXPECT_DOUBLE_EQ(row.coef[0], 1.0);
  EXPECT_EQ(row.codes[1], 0);
  EXPECT_EQ(row.coef[1], 0.0);
}

// Worked by hand: stage 1 gives (6,8) (3,8) (6,5) (3,4) (1,2) in the order of the
// youngest animals first; stage 2 adds (4,8) (3,5) (6,1) (6,2) (4,5); stage 3 adds
// (3,1) (3,2) (4,1) (4,2). Of the ancestor pairs only (3,5) becomes a level: (6,8) has
// (6,5) and (3,8) as entries, which connect it with its grandparent pair (3,5), and
// that pair is restored. Levels: the five pedigree pairs, then (3,5).
TEST(Dominance, TextbookPedigreeTable) {
  build_pairs(TEXTBOOK);
  EXPECT_EQ(dom::MAXPAIRS, 14);
  ASSERT_EQ(dom::CODE, 6);
  const std::vector<std::pair<int, int>> pairs = {{6, 8}, {3, 8}, {6, 5}, {3, 4}, {1, 2}, {4, 8}, {3, 5},
                                                  {6, 1}, {6, 2}, {4, 5}, {3, 1}, {3, 2}, {4, 1}, {4, 2}};
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(dom::FINDCOUPLES(pairs[k].first, pairs[k].second), static_cast<int>(k) + 1) << k;
  }
  const int expected_levels[] = {0, 0, 0, 0, 5, 4, 3, 0, 2, 2, 1, 1};  // animals 1..12
  for (int a = 1; a <= 12; ++a) EXPECT_EQ(dom::pair_level_of_animal(a), expected_levels[a - 1]) << a;
  EXPECT_TRUE(dom::MATE(7).valid());
  EXPECT_EQ(dom::entries_of(7).codes[0], 6);
  for (int p = 8; p <= 14; ++p) EXPECT_FALSE(dom::MATE(p).valid()) << p;

  // (6,8): types 3 (6,5), 4 (3,8), 7 (3,5): c'Rc = 7/16, f = 1/sqrt(9/16) = 4/3.
  const dom::InverseRow row = dom::INVERSEF(1);
  const int codes[] = {1, 3, 2, 6, 0};
  const double coef[] = {4.0 / 3, -2.0 / 3, -2.0 / 3, 1.0 / 3, 0.0};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(row.codes[static_cast<std::size_t>(k)], codes[k]) << k;
    EXPECT_NEAR(row.coef[static_cast<std::size_t>(k)], coef[k], 1e-15) << k;
  }
  for (int p : {2, 3, 4, 5, 7}) {
    const dom::InverseRow single = dom::INVERSEF(p);
    EXPECT_DOUBLE_EQ(single.coef[0], 1.0) << p;
    EXPECT_EQ(single.codes[1], 0) << p;
  }
}

// Three generations with every grandparent known: a pair with all eight related pairs
// has 1 - c'Rc = 1/4, so coefficient 2 for itself, -1 and 1/2 for the others.
TEST(Dominance, CompletePairHasAllEightRelatedPairs) {
  // 1..4 base, 5 = 1x2, 6 = 3x4; 15 = 5x6 and the other youngest animals make every
  // related pair of (5,6) a pedigree pair inserted after it (so an older pair).
  build_pairs({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 1, 2}, {6, 3, 4}, {7, 5, 3},
               {8, 5, 4}, {9, 1, 6}, {10, 2, 6}, {11, 1, 3}, {12, 1, 4}, {13, 2, 3}, {14, 2, 4},
               {15, 5, 6}});
  const int p = dom::FINDCOUPLES(5, 6);
  ASSERT_GT(p, 0);
  const dom::InverseRow row = dom::INVERSEF(p);
  int entries = 0;
  for (int k = 0; k < dom::ENTRIES; ++k) entries += row.codes[static_cast<std::size_t>(k)] > 0;
  EXPECT_EQ(entries, 9);
  EXPECT_NEAR(row.coef[0], 2.0, 1e-15);
  for (int k = 1; k < dom::ENTRIES; ++k) {
    const double c = row.coef[static_cast<std::size_t>(k)];
    EXPECT_TRUE(std::abs(c + 1.0) < 1e-15 || std::abs(c - 0.5) < 1e-15) << k << " " << c;
  }
}

// Crossbred data pair the offspring of two pairs of full sibs, 5 x 6 and 7 x 8, whose
// parents are the only matings of the pedigree. Worked by hand: stage 1 gives the
// pedigree pairs (1,2) (3,4), then the data pairs (5,6) (7,8) (the data's 6 x 5 counts
// (5,6) again, 0 x 6 is no pair); stage 2 adds (5,3) (5,4) (1,6) (2,6) from (5,6) and
// (7,3) (7,4) (1,8) (2,8) from (7,8); stage 3 the grandparent pairs (1,3) (2,3) (1,4)
// (2,4), each met four times and taken back twice, so that they are levels (count 2).
// Then every stage-2 pair has its two grandparent pairs as entries and is a level, and
// each data pair has all eight related pairs.
TEST(Dominance, CrossbredDataAddPairsAndTheirAncestors) {
  const std::vector<Rec> full_sibs = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0},
                                      {5, 1, 2}, {6, 3, 4}, {7, 1, 2}, {8, 3, 4}};
  build_pairs(full_sibs);
  EXPECT_EQ(dom::MAXPAIRS, 2);
  build_pairs(full_sibs, {}, {{5, 6}, {7, 8}, {6, 5}, {0, 6}});
  EXPECT_EQ(dom::MAXPAIRS, 16);
  EXPECT_EQ(dom::CODE, 16);
  struct Expected {
    int sire, dam, number, stage, cov;
  };
  const Expected table[] = {
      {5, 6, 3, 1, 2},  {7, 8, 4, 1, 2},  {5, 3, 5, 2, 2},  {5, 4, 6, 2, 2},  {1, 6, 7, 2, 2},  {2, 6, 8, 2, 2},
      {7, 3, 9, 2, 2},  {7, 4, 10, 2, 2}, {1, 8, 11, 2, 2}, {2, 8, 12, 2, 2}, {1, 3, 13, 3, 2}, {2, 3, 14, 3, 2},
      {1, 4, 15, 3, 2}, {2, 4, 16, 3, 2}, {1, 2, 0, 1, 1},  {3, 4, 0, 1, 1}};
  for (const Expected& e : table) {
    const int p = dom::FINDCOUPLES(e.sire, e.dam);
    ASSERT_GT(p, 0) << e.sire << " " << e.dam;
    if (e.number > 0) {
      EXPECT_EQ(p, e.number) << e.sire << " " << e.dam;
    }
    EXPECT_EQ(dom::MATE(p).stage, e.stage) << e.sire << " " << e.dam;
    EXPECT_EQ(dom::MATE(p).cov, e.cov) << e.sire << " " << e.dam;
    EXPECT_TRUE(dom::MATE(p).valid()) << e.sire << " " << e.dam;
  }
  // Rows: a data pair with all eight related pairs has 1 - c'Rc = 1/4; a stage-2 pair
  // with its two grandparent pairs (relationship 0 between them) has 1/2.
  struct Row {
    int pair;
    std::vector<std::pair<int, double>> entries;  // level code, coefficient
  };
  const double h = std::sqrt(0.5);
  const Row rows[] = {
      {3, {{3, 2.0}, {5, -1.0}, {6, -1.0}, {7, -1.0}, {8, -1.0}, {13, 0.5}, {15, 0.5}, {14, 0.5}, {16, 0.5}}},
      {12, {{12, 2 * h}, {14, -h}, {16, -h}}},
      {6, {{6, 2 * h}, {15, -h}, {16, -h}}},
      {13, {{13, 1.0}}},
  };
  for (const Row& r : rows) {
    const dom::InverseRow row = dom::INVERSEF(r.pair);
    for (std::size_t k = 0; k < dom::ENTRIES; ++k) {
      const bool used = k < r.entries.size();
      EXPECT_EQ(row.codes[k], used ? r.entries[k].first : 0) << r.pair << " entry " << k;
      if (used) {
        EXPECT_NEAR(row.coef[k], r.entries[k].second, 1e-15) << r.pair << " entry " << k;
      }
    }
  }
}

TEST(Dominance, FamilyFileLayout) {
  const std::string name = testing::TempDir() + "dominance.fam";
  getkeys::OutFileSpec family;
  family.name = name;
  build_pairs(TEXTBOOK, family);
  std::ifstream in(name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 14U);
  // (3I6, 3X, 4I6, 3X, 2I6, 3X, L1, 3X, 9(I6, I2)); count = entries for a valid pair.
  EXPECT_EQ(lines[0], "     1     6     8        3     4     0     5        1     4   T        1 1     3 3     2 4     6 7");
  EXPECT_EQ(lines[13], "    14     4     2        0     0     0     0        3     1   F");
  std::remove(name.c_str());
}

void expect_error_stop(const std::function<void()>& run, const std::string& screen_text) {
  testing_support::CaptureStdout screen;
  try {
    run();
    ADD_FAILURE() << "the run went on";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
    EXPECT_NE(stop.exit_status, 0);
  }
  EXPECT_NE(screen.text().find(screen_text), std::string::npos) << screen.text();
}

TEST(Dominance, StopsOnFullEntriesAndNonPositiveVariance) {
  build_pairs(TEXTBOOK);
  // Pair 1 with every entry taken cannot take its grandparent pair (3,5) once more.
  dom::Entries& m = dom::entries_of(1);
  for (int k = 0; k < dom::ENTRIES; ++k) m.types[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(k + 1);
  expect_error_stop([] { dom::RESTOREPAIR(1, dom::SS_DD); }, "No space to add new subclass");
  // One parent replaced on both sides without the grandparent pairs: 1 - c'Rc = -1/2.
  m.types = {dom::SELF, dom::S_SIRE_OF_D, dom::S_DAM_OF_D, dom::SIRE_OF_S_D, dom::DAM_OF_S_D, 0, 0, 0, 0};
  m.codes = {1, 2, 3, 4, 5, 0, 0, 0, 0};
  expect_error_stop([] { dom::INVERSEF(1); }, "Check rii                            : 1.5");
}

}  // namespace
