#include "covariance/covariances.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../capture.hpp"
#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"
#include "../model_lookup.hpp"
#include "../scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace covariances;

using testing_support::collected;
using testing_support::effect;

// "101" -> mask of three rows.
Mask mask_of(const std::string& flags) {
  Mask mask(1, static_cast<long>(flags.size()), Logical{0});
  for (std::size_t i = 0; i < flags.size(); ++i) mask(static_cast<long>(i) + 1) = flags[i] == '1';
  return mask;
}
std::string flags_of(const Mask& mask) {
  std::string flags;
  for (long i = 1; i <= mask.ubound(); ++i) flags += mask(i) ? '1' : '0';
  return flags;
}

// A parameter file in a fresh directory, read as the run reads it: keywords, MODEL,
// DATA, then the COVARIANCE section.
class CovarianceSection : public testing_support::ScratchFolderTest {
protected:
  std::string stop_text_;

  void fresh() {
    control::reset_all();
    listing_.str("");
    printing::attach_listing(listing_);
    stop_text_.clear();
  }
  // True when the run was not stopped; the stop text is kept otherwise.
  bool parse(const std::string& data, const std::string& model, const std::string& cov) {
    const std::string file = (dir_ / "run.par").string();
    std::ofstream(file) << "DATA\n" << data << "\nMODEL\n" << model << "\nCOVARIANCE\n"
                        << cov << "\n";
    basic::PFILE = file;
    try {
      pfile_info::READPFILE(basic::PFILE);
      pfile_model::EXTRACTMODEL();
      pfile_data::EXTRACTDATA();
      EXTRACTCOVR();
      EXTRACTCOVE();
      return true;
    } catch (const platform::Stop& stop) {
      stop_text_ = stop.text;
      return false;
    }
  }
  // Residual rows all present, the matrices allocated.
  void allocate_with_residual_rows(const std::string& rows) {
    std::vector<int> traits(rows.size());
    std::iota(traits.begin(), traits.end(), 1);
    set_residual_rows(pfile_model::TOT_EFF + 1, mask_of(rows), traits);
    ALLOCOVARIANCES();
  }
  // V position of the (single) residual base matrix.
  static int residual_base() { return COV(pfile_model::TOT_EFF + 1).start; }
};

// ---- The section into COV -------------------------------------------------------------------

struct EntryWant {
  std::string effect;  // model effect name, or "#k" for COV entry TOT_EFF + k
  std::string name;
  char type;
  int level;
  std::string nestname;
  int length;
  std::string rows;  // row mask; "" when the entry has none
};
struct SectionCase {
  std::string what, data, model, cov;
  int extra_entries;  // TOT_COV - TOT_EFF
  std::vector<EntryWant> entries;
};

TEST_F(CovarianceSection, EntriesGetTypesLevelsNestingAndRowMasks) {
  const std::string ped = "pedfile='p.txt' indep=animal sire dam link=animal;";
  const std::vector<SectionCase> cases = {
      {"animal model: the pedigree effect becomes the additive structure",
       "datfile='d.txt' dep=wwg indep=animal sex;" + ped, "wwg = sex animal;",
       "animal;\nresidual;", 1,
       {{"sex", "", 'F', 0, "", 0, ""},
        {"animal", "animal", 'A', 1, "", 1, "1"},
        {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"only a residual: no random effect",
       "datfile='d.txt' dep=y indep=herd;", "y = herd;", "residual;", 1,
       {{"herd", "", 'F', 0, "", 0, ""}, {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"a fixed effect of the model named in the section becomes random",
       "datfile='d.txt' dep=y1 y2 indep=herd;", "y1 y2 = herd;", "herd;residual;", 1,
       {{"herd", "herd", 'R', 1, "", 2, "11"}, {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"trait list picks rows; the option statements are not entries",
       "datfile='d.txt' dep=y1 y2 y3 indep=herd animal;" + ped, "y1 y2 y3 = herd animal;",
       "dump_bin = run.bin;\nanimal: y1, y3;\nresidual;\nstart_asc = 's.txt';", 1,
       {{"animal", "animal", 'A', 1, "", 3, "101"}, {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"a maternal effect tied to the animal lives in its structure",
       "datfile='d.txt' dep=y indep=herd animal dam;"
       "pedfile='p.txt' indep=animal sire dam link=animal dam;",
       "y = herd animal dam;", "animal;\nresidual;", 1,
       {{"animal", "animal", 'A', 1, "", 2, "11"},
        {"dam", "", 'M', 0, "", 0, ""},
        {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"a genetic effect the section does not name still gets its structure",
       "datfile='d.txt' dep=y1 y2 indep=animal;" + ped, "y1 y2 = animal;", "residual;", 1,
       {{"animal", "animal", 'A', 1, "", 2, "11"}, {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"random regression: brackets select coefficients of named functions",
       "datfile='d.txt' dep=y1 y2 indep=herd animal dim;" + ped,
       "y1 y2 = herd [p2(dim),reg(dim)]animal;", "animal: y1[reg], y2 [p2];\nresidual;", 1,
       {{"animal", "animal", 'A', 1, "", 6, "001110"}, {"#1", "residual", 'E', 1, "", 0, ""}}},
      {"nested structures wait for the level count",
       "datfile='d.txt' dep=y1 y2 indep=herd year;", "y1 y2 = herd year;",
       "herd(year):y2;\nresidual(year);", 1,
       {{"herd", "herd", 'R', 0, "year", 2, "01"},
        {"#1", "residual", 'E', 0, "year", 0, ""}}},
      {"one residual per data file",
       "datfile='dir/a.dat' dep=y indep=herd; datfile='b.dat' dep=y indep=herd;", "y = herd;",
       "residual(datfile);", 2,
       {{"#1", "residual/a.dat", 'E', 1, "", 0, ""}, {"#2", "residual/b.dat", 'E', 1, "", 0, ""}}},
      {"datfile with a single data file is a plain residual",
       "datfile='a.dat' dep=y indep=herd;", "y = herd;", "residual(datfile);", 1,
       {{"#1", "residual", 'E', 1, "", 0, ""}}},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ASSERT_TRUE(parse(c.data, c.model, c.cov)) << stop_text_;
    EXPECT_EQ(collected(), std::vector<std::string>{});
    EXPECT_EQ(TOT_COV, pfile_model::TOT_EFF + c.extra_entries);
    for (const EntryWant& w : c.entries) {
      const int s = w.effect[0] == '#' ? pfile_model::TOT_EFF + std::stoi(w.effect.substr(1))
                                       : effect(w.effect);
      SCOPED_TRACE(w.effect);
      EXPECT_EQ(COV(s).name, w.name);
      EXPECT_EQ(COV(s).type, w.type);
      EXPECT_EQ(COV(s).level, w.level);
      EXPECT_EQ(COV(s).nestname, w.nestname);
      EXPECT_EQ(COV(s).nest, w.nestname.empty() ? 0 : effect(w.nestname));
      EXPECT_EQ(COV(s).length, w.length);
      EXPECT_EQ(row_mask(s).allocated() ? flags_of(row_mask(s)) : "", w.rows);
      EXPECT_EQ(COV(s).effect, w.name.empty() ? 0 : s);
    }
  }
}

TEST_F(CovarianceSection, EffectNamedRandomChangesItsModelType) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y indep=herd cow;", "y = herd cow;", "cow;residual;"));
  EXPECT_EQ(pfile_model::EFF(effect("cow")).type, 'R');
  EXPECT_EQ(pfile_model::EFF(effect("herd")).type, 'F');
}

TEST_F(CovarianceSection, PerFileResidualsAreRecordedWithTheirFiles) {
  ASSERT_TRUE(parse("datfile='a.dat' dep=y indep=herd; datfile=b.dat dep=y indep=herd;",
                    "y = herd;", "residual(datfile);"));
  EXPECT_EQ(pfile_data::DF(1).effect, pfile_model::TOT_EFF + 1);
  EXPECT_EQ(pfile_data::DF(2).effect, pfile_model::TOT_EFF + 2);
}

TEST(NamedResidual, UnnamedFilesGetTheirNumber) {
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {3, "", "residual3"},
      {2, "@", "residual2"},
      {1, "data/cows/milk.dat", "residual/milk.dat"},
      {1, "milk.dat", "residual/milk.dat"},
      {1, "a-rather-long-file-name-of-a-data-set.txt", "residual/a-rather-long-file-na"},
  };
  for (const auto& [k, file, want] : cases) {
    std::string name;
    NAMEDRESIDUAL(k, file, name);
    EXPECT_EQ(name, want) << file;
  }
}

// Rows of a structure: main effect first, then the tied effect; within an effect the
// traits in order, within a trait the functions and their coefficients.
TEST_F(CovarianceSection, StructureRowsListTraitEffectFunctionCoefficient) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y1 y2 indep=animal dam dim;"
                    "pedfile='p.txt' indep=animal sire dam link=animal dam;",
                    "y1 = [p2(dim)]animal dam;\ny2 = animal;", "animal;residual;"));
  const int animal = effect("animal");
  const int dam = effect("dam");
  const std::vector<std::vector<int>> want = {
      {1, animal, 1, 1}, {1, animal, 1, 2}, {2, animal, 1, 1}, {1, dam, 1, 1}};
  ASSERT_EQ(ET_INFO(animal).size(), want.size());
  EXPECT_EQ(COV(animal).length, 4);
  for (std::size_t r = 0; r < want.size(); ++r) {
    const EtInfoRow& row = ET_INFO(animal)(static_cast<long>(r) + 1);
    EXPECT_EQ((std::vector<int>{row.trait, row.effect, row.function, row.coefficient}), want[r])
        << "row " << r + 1;
  }
}

// ---- Mistakes in the section --------------------------------------------------------------

struct CollectedCase {
  std::string what, data, model, cov;
  std::vector<std::string> messages;
};

TEST_F(CovarianceSection, MistakesAreCollected) {
  const std::string data = "datfile='d.txt' dep=y indep=herd dim;";
  const std::vector<CollectedCase> cases = {
      {"empty section", data, "y = herd;", "dump_bin = x.bin;",
       {"COVARIANCE: no covariance matrices are specified",
        "COVARIANCE: the residual covariance matrix is not specified!"}},
      {"entry starting with a delimiter", data, "y = herd;", ":herd;residual;",
       {"Covariance matrices are improperly defined!"}},
      {"residual without its semicolon", data, "y = herd;", "herd; residual",
       {"Missing ; after the residual covariance statement."}},
      {"nesting effect not read from the data", data, "y = herd cow;", "herd(cow);residual;",
       {"COVARIANCE: Nesting effect cow must appear on input!"}},
      {"covariance function without description", data, "y = herd /cf;", "residual;",
       {"If you specify /CF option, you must describe covariance function!"}},
      {"time variable missing in the data file", data, "y = herd /cf class(age);", "residual;",
       {"Time variable age is not found in the data set d.txt"}},
      {"time variable of one letter", data, "y = herd /cf class(t);", "residual;",
       {"Time variable class(t) in CF is not specified correctly!"}},
  };
  for (const CollectedCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    testing_support::CaptureStdout screen;
    ASSERT_TRUE(parse(c.data, c.model, c.cov)) << stop_text_;
    EXPECT_EQ(collected(), c.messages);
    EXPECT_TRUE(getkeys::error_flag);
  }
}

TEST_F(CovarianceSection, CovarianceFunctionIsRecordedForTheTraitAndItsResidual) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y1 y2 indep=herd dim;", "y1 = herd /cf class(dim);\n"
                    "y2 = herd;", "residual;"));
  EXPECT_EQ(collected(), std::vector<std::string>{});
  ASSERT_TRUE(pfile_model::CF.allocated());
  EXPECT_EQ(pfile_model::CF(1).kind, "class");
  EXPECT_EQ(pfile_model::CF(1).time_variable, "dim");
  EXPECT_EQ(pfile_model::CF(1).file, 1);
  EXPECT_EQ(pfile_model::CF(1).time_position, 2);
  EXPECT_EQ(pfile_model::CF(2).kind, "");
  EXPECT_EQ(COV(pfile_model::TOT_EFF + 1).cfkind, "class");
}

struct StopCase {
  std::string what, model, cov, line;
};

TEST_F(CovarianceSection, MistakesThatStopAtOnce) {
  const std::string data = "datfile='d.txt' dep=y1 y2 indep=herd cow age;";
  const std::vector<StopCase> cases = {
      {"illegal trait", "y1 y2 = herd cow;", "cow: y1, y3;residual;",
       "Illegal trait name in COVARIANCE section! y3"},
      {"unbalanced brackets", "y1 y2 = herd cow;", "cow: y1[1;residual;",
       "Unbalanced brackets in COVARIANCE section!"},
      {"second nesting effect", "y1 y2 = herd cow;", "cow(herd)(herd);residual;",
       "Not expected! Only one nesting effect allowed!"},
      {"unbalanced parentheses", "y1 y2 = herd cow;", "cow(herd;residual;",
       "Unbalanced parentheses in list of random effects (LHS) in COVARIANCE section."},
      {"covariable as nesting effect", "y1 y2 = herd cow reg(age);", "cow(age);residual;",
       "Covariable is not planned to be nesting effect!"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    testing_support::CaptureStdout screen;
    EXPECT_FALSE(parse(data, c.model, c.cov));
    EXPECT_EQ(stop_text_, "ERROR");
    EXPECT_NE(screen.text().find(c.line + "\n"), std::string::npos) << screen.text();
  }
}

// A statement under a word that is no option, no residual and no effect, and a word no
// keyword reads inside a file option or the residual statement, are named with the word
// they most resemble. An unknown effect name also stops the run at once.
TEST_F(CovarianceSection, UnknownWordsAreNamed) {
  const struct {
    std::string covariance;
    std::vector<std::string> messages;
  } cases[] = {
      {"cow;residual;",
       {"Unknown keyword cow in section covariance; did you mean herd?",
        "Illegal name for random effect. Compare with MODEL section! - cow", "-----STOPPing-----"}},
      {"herd;residual datfle;", {"Unknown keyword datfle in section covariance; did you mean datfile?"}},
      {"herd;residual;start_asc='s.txt' frm=ascii;",
       {"Unknown keyword frm in section covariance; did you mean form?"}},
      {"herd;residual;dump_bin='d.bin' fom ascii;",
       {"Unknown keyword fom in section covariance; did you mean form?"}},
      {"herd: y;residual(datfile);start_bin='a.asc' form=ascii;dump_asc 'd.txt';", {}},
      {"herd;residual: y;", {}},
      {"herd;residuals(herd);",
       {"Unknown keyword residuals in section covariance; did you mean residual?",
        "Illegal name for random effect. Compare with MODEL section! - residuals", "-----STOPPing-----"}},
  };
  for (const auto& c : cases) {
    fresh();
    testing_support::CaptureStdout screen;
    parse("datfile='d.txt' dep=y indep=herd;", "y = herd;", c.covariance);
    EXPECT_EQ(collected(), c.messages) << c.covariance;
  }
}

// ---- Matrices and residual patterns -----------------------------------------------------------

// Every non-empty subset of n rows as masks, as flags.
std::vector<std::string> all_subsets(int n) {
  std::vector<std::string> subsets;
  for (int bits = 1; bits < (1 << n); ++bits) {
    std::string flags;
    for (int i = 0; i < n; ++i) flags += (bits >> i) & 1 ? '1' : '0';
    subsets.push_back(flags);
  }
  return subsets;
}

struct PatternCase {
  std::string what;
  int traits;
  std::vector<std::string> records;  // present residual rows of each record
  int matrices;                      // distinct residual matrices served
  int dimxx;
  std::vector<std::pair<int, int>> fixed;  // residual covariances held at zero
};

TEST_F(CovarianceSection, ResidualPatternsFollowTheRecords) {
  const std::vector<PatternCase> cases = {
      {"three traits, every combination twice", 3, all_subsets(3), 7, 6, {}},
      {"four traits, every combination", 4, all_subsets(4), 15, 10, {}},
      {"two traits never recorded together", 2, {"10", "01", "10"}, 2, 2, {{1, 2}}},
      {"complete records only", 3, {"111", "111"}, 1, 6, {}},
      {"two groups of traits", 3, {"110", "001"}, 2, 4, {{1, 3}, {2, 3}}},
      {"a chain of pairs", 4, {"1100", "0011", "1001"}, 3, 7, {{1, 3}, {2, 3}, {2, 4}}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const std::string traits = c.traits == 2 ? "y1 y2" : c.traits == 3 ? "y1 y2 y3" : "y1 y2 y3 y4";
    ASSERT_TRUE(parse("datfile='d.txt' dep=" + traits + " indep=herd;", traits + " = herd;",
                      "residual;"));
    const int residual = pfile_model::TOT_EFF + 1;
    allocate_with_residual_rows(std::string(static_cast<std::size_t>(c.traits), '1'));
    ASSERT_EQ(TOT_V, 1);
    // Room for every subset of rows: 2^n - 1 besides the base matrix and the spare.
    EXPECT_EQ(V.ubound(), 1 + (1 << c.traits) - 1 + 1);
    // Each record twice: the second time it finds the matrix of the first.
    std::vector<int> served;
    for (int pass = 1; pass <= 2; ++pass) {
      for (const std::string& record : c.records) {
        const int iv = WHATRESIDUAL(residual_base(), mask_of(record));
        if (pass == 1) {
          served.push_back(iv);
        } else {
          EXPECT_EQ(iv, served[static_cast<std::size_t>(&record - c.records.data())]) << record;
        }
        EXPECT_EQ(flags_of(V(iv).mask), record);
        EXPECT_EQ(V(iv).base, 1);
        EXPECT_EQ(V(iv).rank, static_cast<int>(std::count(record.begin(), record.end(), '1')));
      }
    }
    std::sort(served.begin(), served.end());
    served.erase(std::unique(served.begin(), served.end()), served.end());
    EXPECT_EQ(static_cast<int>(served.size()), c.matrices);
    const bool complete_seen = std::find(c.records.begin(), c.records.end(),
                                         std::string(static_cast<std::size_t>(c.traits), '1')) !=
                               c.records.end();
    EXPECT_EQ(TOT_MAT, c.matrices + (complete_seen ? 0 : 1));
    int records = 0;
    for (int iv = 1; iv <= TOT_MAT; ++iv) {
      records += V(iv).nrec;
      int structure = 0;
      WHICHCOV(iv, structure);
      EXPECT_EQ(structure, residual);
    }
    EXPECT_EQ(records, 2 * static_cast<int>(c.records.size()));

    PATTERNMATRICES(0);
    EXPECT_EQ(DIMXX, c.dimxx);
    EXPECT_EQ(V(1).nxx, c.dimxx);
    EXPECT_EQ(static_cast<int>(V(1).xx.size()), c.dimxx);
    for (const auto& [i, j] : c.fixed) {
      EXPECT_FALSE(V(1).pattern(i, j)) << i << "," << j;
      EXPECT_FALSE(V(1).pattern(j, i)) << j << "," << i;
    }
  }
}

TEST_F(CovarianceSection, RowmapListsThePresentRows) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y1 y2 y3 indep=herd;", "y1 y2 y3 = herd;", "residual;"));
  allocate_with_residual_rows("111");
  const int iv = WHATRESIDUAL(residual_base(), mask_of("101"));
  ASSERT_EQ(V(iv).rowmap.size(), 2u);
  EXPECT_EQ(V(iv).rowmap(1), 1);
  EXPECT_EQ(V(iv).rowmap(2), 3);
  EXPECT_EQ(V(iv).ori.rows(), 3);
}

TEST_F(CovarianceSection, TooManyPatternsStopOnlyPastTheCap) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y indep=herd;", "y = herd;", "residual;"));
  allocate_with_residual_rows(std::string(13, '1'));  // 8191 subsets: estimate capped
  ASSERT_EQ(V.ubound(), 1 + MAX_MAT + 1);
  testing_support::CaptureStdout screen;
  int bits = 1;
  auto next_mask = [&bits] {
    Mask mask(1, 13, Logical{0});
    for (int i = 0; i < 13; ++i) mask(i + 1) = (bits >> i) & 1;
    ++bits;
    return mask;
  };
  for (int n = 1; n <= MAX_MAT + 1; ++n) WHATRESIDUAL(residual_base(), next_mask());
  EXPECT_EQ(TOT_MAT, V.ubound());
  try {
    WHATRESIDUAL(residual_base(), next_mask());
    ADD_FAILURE() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
  }
  EXPECT_NE(screen.text().find("Number of covariance matrices is too large!"), std::string::npos);
  EXPECT_NE(screen.text().find("Constant tot_mat in ZOR must be increased!"), std::string::npos);
}

TEST_F(CovarianceSection, NestedStructuresOwnOneBaseMatrixPerLevel) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y1 y2 indep=herd year;", "y1 y2 = herd year;",
                    "herd(year);residual;"));
  const int herd = effect("herd");
  const int residual = pfile_model::TOT_EFF + 1;
  COV(herd).level = 3;  // as the level count of the nesting effect sets it
  allocate_with_residual_rows("11");
  EXPECT_EQ(TOT_V, 4);
  EXPECT_EQ(COV(herd).start, 1);
  EXPECT_EQ(COV(residual).start, 4);
  const int pattern = WHATRESIDUAL(4, mask_of("01"));
  const std::vector<std::pair<int, int>> want = {{1, herd}, {2, herd}, {3, herd},
                                                 {4, residual}, {pattern, residual}};
  for (const auto& [iv, structure] : want) {
    int found = -1;
    WHICHCOV(iv, found);
    EXPECT_EQ(found, structure) << iv;
  }
  // The level without records has nothing to estimate: the run stops.
  V(1).nrec = 5;
  V(3).nrec = 2;
  testing_support::CaptureStdout screen;
  try {
    PATTERNMATRICES(0);
    ADD_FAILURE() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
  }
  EXPECT_NE(screen.text().find("Covariance matrix is empty (no information): herd\n"),
            std::string::npos);
  EXPECT_NE(screen.text().find("Matrix structure is:\n     F F\n     F F\n"), std::string::npos)
      << screen.text();
}

TEST_F(CovarianceSection, RestartModeKeepsTheStoredPatterns) {
  ASSERT_TRUE(parse("datfile='d.txt' dep=y1 y2 indep=herd;", "y1 y2 = herd;", "residual;"));
  allocate_with_residual_rows("11");
  V(1).pattern(1, 1) = 1;
  V(1).pattern(2, 2) = 1;
  WHATRESIDUAL(residual_base(), mask_of("11"));  // would free (1,2) in mode 0
  PATTERNMATRICES(-1);
  EXPECT_EQ(DIMXX, 2);
  PATTERNMATRICES(0);
  EXPECT_EQ(DIMXX, 3);
}

// Starting roots: K = base matrices + tied effects; diagonal sqrt(1/K), elsewhere
// 0.2 / (rank K), packed row by row under the pattern.
TEST_F(CovarianceSection, DefaultRootsShareTheVarianceAmongComponents) {
  struct Case {
    std::string what, data, model, cov;
    std::vector<std::string> records;
    std::vector<std::vector<double>> xx;  // per base matrix
  };
  const double half = std::sqrt(0.5), third = std::sqrt(1.0 / 3.0);
  const std::vector<Case> cases = {
      {"two components, complete records",
       "datfile='d.txt' dep=y1 y2 indep=herd cow;", "y1 y2 = herd cow;", "cow;residual;",
       {"11"},
       {{half, 0.2 / 4, half}, {half, 0.2 / 4, half}}},
      {"traits never together: the fixed covariance is skipped",
       "datfile='d.txt' dep=y1 y2 indep=herd cow;", "y1 y2 = herd cow;", "cow:y1;residual;",
       {"10", "01"},
       {{half}, {half, half}}},
      {"a tied effect counts as a component",
       "datfile='d.txt' dep=y indep=herd animal dam;"
       "pedfile='p.txt' indep=animal sire dam link=animal dam;",
       "y = herd animal dam;", "animal;residual;", {"1"},
       {{third, 0.2 / 6, third}, {third}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ASSERT_TRUE(parse(c.data, c.model, c.cov));
    const int residual = pfile_model::TOT_EFF + 1;
    allocate_with_residual_rows(std::string(c.records[0].size(), '1'));
    for (const std::string& record : c.records) {
      WHATRESIDUAL(COV(residual).start, mask_of(record));
    }
    for (int iv = 1; iv < COV(residual).start; ++iv) V(iv).nrec = 1;  // pedigree or levels
    PATTERNMATRICES(0);
    DEFAULTMATRICES();
    ASSERT_EQ(TOT_V, static_cast<int>(c.xx.size()));
    for (int iv = 1; iv <= TOT_V; ++iv) {
      ASSERT_EQ(V(iv).xx.size(), c.xx[iv - 1].size()) << "matrix " << iv;
      for (std::size_t k = 0; k < c.xx[iv - 1].size(); ++k) {
        EXPECT_NEAR(V(iv).xx(static_cast<long>(k) + 1), c.xx[iv - 1][k], 1e-15)
            << "matrix " << iv << " element " << k + 1;
      }
    }
  }
}

}  // namespace

// A covariance matrix must be finite and positive definite over its rows, whatever its
// units: the test of dependent rows works on shares of variance, not on absolute pivots.
TEST(CovarianceFault, FiniteAndPositiveDefiniteOverThePresentRows) {
  using covariances::MatrixFault;
  struct Case {
    const char* name;
    double a11, a12, a22;
    bool second_row_present;
    MatrixFault fault;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"well conditioned", 1.0, 0.5, 2.0, true, MatrixFault::none},
      {"tiny units", 1.0e-20, 0.5e-20, 2.0e-20, true, MatrixFault::none},
      {"huge units", 1.0e150, 0.5e150, 2.0e150, true, MatrixFault::none},
      {"correlation 1", 1.0, 2.0, 4.0, true, MatrixFault::not_positive_definite},
      {"correlation above 1", 1.0, 3.0, 4.0, true, MatrixFault::not_positive_definite},
      {"zero matrix", 0.0, 0.0, 0.0, true, MatrixFault::not_positive_definite},
      {"overflow", inf, 0.0, 1.0, true, MatrixFault::not_finite},
      {"not a number", 1.0, std::nan(""), 1.0, true, MatrixFault::not_finite},
      {"absent row ignored", 1.0, 0.0, 0.0, false, MatrixFault::none},
  };
  // A bound on the variances, as starts and draws take it.
  covariances::Matrix huge(2, 2, 0.0);
  huge(1, 1) = 2.0e30;
  huge(2, 2) = 1.0;
  const covariances::Mask both(1, 2, covariances::Logical{1});
  EXPECT_EQ(covariances::covariance_fault(huge, both, 1.0e30), MatrixFault::too_large);
  EXPECT_EQ(covariances::covariance_fault(huge, both, 1.0e31), MatrixFault::none);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    covariances::Matrix m(2, 2, 0.0);
    m(1, 1) = c.a11;
    m(1, 2) = m(2, 1) = c.a12;
    m(2, 2) = c.a22;
    covariances::Mask rows(1, 2, covariances::Logical{1});
    rows(2) = c.second_row_present ? 1 : 0;
    EXPECT_EQ(covariances::covariance_fault(m, rows), c.fault);
  }
}
