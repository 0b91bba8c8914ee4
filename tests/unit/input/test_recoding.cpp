#include "input/recoding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../capture.hpp"
#include "../model_lookup.hpp"
#include "../scratch.hpp"
#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"

namespace {

using testing_support::effect;

using Words = std::vector<std::string>;

// The lines of a file after its header, split into words.
std::vector<Words> records_of(const std::string& name) {
  std::ifstream in(name);
  std::string line;
  std::getline(in, line);
  std::vector<Words> records;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Words r;
    for (std::string w; words >> w;) r.push_back(w);
    if (!r.empty()) records.push_back(r);
  }
  return records;
}

int as_int(const std::string& word) { return std::stoi(word); }

// A run's parameter file and input files in a scratch folder, read up to the recoding.
class Recoding : public testing_support::ScratchFolderTest {
protected:
  std::string screen_;

  // Runs the recoding; false when the run was stopped (the screen text is kept).
  bool recode(const std::string& data_section, const std::string& model, const std::string& system = "",
              const std::string& recode_value = "yes") {
    control::reset_all();
    printing::attach_listing(listing_);
    write("run.par", "COMMENT\n job = lab;\nDATA\n" + data_section + "\nMODEL\n" + model +
                         "\nCOVARIANCE\n residual;\nSYSTEM\n recode = " + recode_value + ";\n" + system + "\nEND\n");
    std::filesystem::current_path(dir_);
    basic::PFILE = "run.par";
    testing_support::CaptureStdout screen;
    try {
      pfile_info::READPFILE(basic::PFILE);
      pfile_model::EXTRACTMODEL();
      pfile_data::EXTRACTDATA();
      recoding::RECODE();
      screen_ = screen.text();
      return true;
    } catch (const platform::Stop&) {
      screen_ = screen.text();
      return false;
    }
  }

  // A pedigree-only animal model over one data file "data.txt" (wwg animal).
  bool recode_pedigree(const std::string& pedigree, const std::string& data = "wwg animal\n") {
    write("ped.txt", "animal sire dam\n" + pedigree);
    write("data.txt", data);
    return recode(" datfile = 'data.txt' dep = wwg indep = animal;\n"
                  " pedfile = 'ped.txt' indep = animal sire dam link = animal;",
                  " wwg = animal;", " missing_value = -99;");
  }

  static std::string animal_label(int code) { return recoding::label_of(effect("animal"), code); }

  // The recoded pedigree read back through the labels: animal -> (sire, dam), a parent
  // "0" when unknown.
  std::map<std::string, std::pair<std::string, std::string>> pedigree_by_label() const {
    std::map<std::string, std::pair<std::string, std::string>> by_label;
    for (const Words& r : records_of(pfile_data::DF(pfile_data::N_ESETS + 1).name)) {
      const auto parent = [](const std::string& code) { return code == "0" ? std::string("0") : animal_label(as_int(code)); };
      by_label[animal_label(as_int(r[0]))] = {parent(r[1]), parent(r[2])};
    }
    return by_label;
  }
};

// Every class column of data, pedigree and random-effect files becomes a code that leads
// back to the label written; covariables and traits are copied.
TEST_F(Recoding, LabelsOfDataPedigreeAndRandomFilesLeadBackToTheirCodes) {
  write("data.txt",
        "wwg animal sex herd age\n"
        "4.5 calf-7 female H-north 12.5\n"
        "2.9 calf-9 male H-south 11\n"
        "3.9 cow-2 male H-north 10\n");
  write("ped.txt", "animal sire dam\ncalf-7 bull-1 cow-2\ncalf-9 NA .\ncow-2 0 -99\n");
  write("herds.txt", "herd\nH-south\nH-north\nH-east\n");
  ASSERT_TRUE(recode(" datfile = 'data.txt' dep = wwg indep = animal sex herd age;\n"
                     " pedfile = 'ped.txt' indep = animal sire dam link = animal;\n"
                     " ranfile = 'herds.txt' indep = herd link = herd;",
                     " wwg = sex herd reg(age) animal;", " missing_value = -99;"))
      << screen_;
  const int sex = effect("sex"), herd = effect("herd");
  const std::vector<Words> expected_data = {{"4.5", "calf-7", "female", "H-north", "12.5"},
                                            {"2.9", "calf-9", "male", "H-south", "11"},
                                            {"3.9", "cow-2", "male", "H-north", "10"}};
  const std::vector<Words> data = records_of(pfile_data::DF(1).name);
  ASSERT_EQ(data.size(), expected_data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i][0], expected_data[i][0]);
    EXPECT_EQ(animal_label(as_int(data[i][1])), expected_data[i][1]);
    EXPECT_EQ(recoding::label_of(sex, as_int(data[i][2])), expected_data[i][2]);
    EXPECT_EQ(recoding::label_of(herd, as_int(data[i][3])), expected_data[i][3]);
    EXPECT_EQ(data[i][4], expected_data[i][4]);
  }
  // Three herds in one table for both files: the data's two, then the random file's third.
  std::vector<std::string> random_herds;
  for (const Words& r : records_of(pfile_data::DF(3).name)) random_herds.push_back(recoding::label_of(herd, as_int(r[0])));
  EXPECT_EQ(random_herds, (std::vector<std::string>{"H-south", "H-north", "H-east"}));
  EXPECT_EQ(recoding::label_of(herd, 3), "H-east");
  // Every unknown parent, however written, is 0; bull-1 has a line of its own.
  using Parents = std::pair<std::string, std::string>;
  const std::map<std::string, Parents> want = {{"calf-7", {"bull-1", "cow-2"}},
                                               {"calf-9", {"0", "0"}},
                                               {"cow-2", {"0", "0"}},
                                               {"bull-1", {"0", "0"}}};
  EXPECT_EQ(pedigree_by_label(), want);
}

TEST(RecodingUnknown, UnknownParentTokens) {
  const struct {
    const char* token;
    float missing;
    bool unknown;
  } cases[] = {
      {"0", -99.0f, true},     {"NA", -99.0f, true},   {".", -99.0f, true},
      {"-99", -99.0f, true},   {"-99.0", -99.0f, true}, {"11111000", 11111000.0f, true},
      {"-98", -99.0f, false},  {"00a", -99.0f, false}, {"N", -99.0f, false},
      {"-99x", -99.0f, false}, {"1", -99.0f, false},
  };
  for (const auto& c : cases) EXPECT_EQ(recoding::is_unknown(c.token, c.missing), c.unknown) << c.token;
}

// Pedigree lines in any order give codes that put every parent before its progeny, 1..N
// without gaps, and keep every animal's parents.
TEST_F(Recoding, AnyLineOrderGivesParentsLowerCodes) {
  // Five generations of a closed line, listed youngest first and shuffled within
  // generations; "p<k>" are the parents named only as parents (base animals).
  std::map<std::string, std::pair<std::string, std::string>> want;
  std::string lines;
  std::vector<std::string> previous = {"p1", "p2", "p3", "p4"};
  for (const std::string& p : previous) want[p] = {"0", "0"};
  std::vector<std::string> generation_lines;
  for (int g = 1; g <= 5; ++g) {
    std::vector<std::string> born;
    for (int k = 0; k < 6; ++k) {
      const std::string id = "g" + std::to_string(g) + "-" + std::to_string((k * 5) % 6);
      const std::string& sire = previous[static_cast<std::size_t>(k) % previous.size()];
      const std::string& dam = previous[static_cast<std::size_t>(k + 1) % previous.size()];
      want[id] = {sire, dam};
      generation_lines.push_back(id + " " + sire + " " + dam + "\n");
      born.push_back(id);
    }
    previous = born;
  }
  for (auto line = generation_lines.rbegin(); line != generation_lines.rend(); ++line) lines += *line;
  ASSERT_TRUE(recode_pedigree(lines)) << screen_;
  const std::vector<Words> recoded = records_of(pfile_data::DF(2).name);
  ASSERT_EQ(recoded.size(), want.size());
  for (std::size_t i = 0; i < recoded.size(); ++i) {
    const int animal = as_int(recoded[i][0]);
    EXPECT_EQ(animal, static_cast<int>(i) + 1);
    EXPECT_LT(as_int(recoded[i][1]), animal) << "sire after " << animal_label(animal);
    EXPECT_LT(as_int(recoded[i][2]), animal) << "dam after " << animal_label(animal);
  }
  EXPECT_EQ(pedigree_by_label(), want);
}

TEST_F(Recoding, PedigreeFaultsStopWithTheLabel) {
  const struct {
    std::string pedigree, message;
  } cases[] = {
      {"a1 0 0\nb1 a1 0\na1 NA NA\n", "animal a1 has two lines"},
      {"a1 b1 0\nb1 c1 0\nc1 a1 0\n", "is its own ancestor"},
      {"a1 a1 0\n", "animal a1 is its own ancestor"},
      {"group:G1 0 0\n", "animal group:G1 is not an animal's label"},
      {"NA a1 0\n", "animal NA is not an animal's label"},
      {"a1 b1\n", "too few words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pedigree);
    EXPECT_FALSE(recode_pedigree(c.pedigree));
    EXPECT_NE(screen_.find(c.message), std::string::npos) << screen_;
  }
}

// A label of 40 characters is kept whole wherever it stands; one of 41 stops the run
// with the file, the line and the label.
TEST_F(Recoding, LabelsUpToFortyCharacters) {
  const std::string longest(40, 'x'), too_long = std::string(41, 'y');
  ASSERT_TRUE(recode_pedigree("a1 " + longest + " 0\n", "wwg animal\n1.5 " + longest + "\n")) << screen_;
  EXPECT_EQ(pedigree_by_label().at("a1").first, longest);
  const struct {
    std::string pedigree, data, where;
  } cases[] = {
      {too_long + " 0 0\n", "wwg animal\n", "Line 2 of file ped.txt"},
      {"a1 " + too_long + " 0\n", "wwg animal\n", "Line 2 of file ped.txt"},
      {"a1 0 0\n", "wwg animal\n1 a1\n2 " + too_long + "\n", "Line 3 of file data.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_FALSE(recode_pedigree(c.pedigree, c.data));
    EXPECT_NE(screen_.find(c.where + ": label " + too_long + " is longer than 40 characters"), std::string::npos)
        << screen_;
  }
}

// Only a parent written "group:<name>" is a genetic group: groups take the codes after
// the last animal, and a plain label stays an animal of its own, however it looks.
TEST_F(Recoding, GroupsOnlyWithTheirPrefix) {
  ASSERT_TRUE(recode_pedigree("a1 group:G1 group:G2\na2 G1 group:G1\na3 a1 a2\n")) << screen_;
  // Animals a1, a2, a3 and the plain G1; then the groups G1 and G2.
  const int animals = 4;
  std::map<std::string, std::vector<int>> parents;
  for (const Words& r : records_of(pfile_data::DF(2).name)) {
    parents[animal_label(as_int(r[0]))] = {as_int(r[1]), as_int(r[2])};
  }
  ASSERT_EQ(parents.size(), 4u);
  EXPECT_EQ(parents["a1"], (std::vector<int>{animals + 1, animals + 2}));
  EXPECT_EQ(animal_label(animals + 1), "group:G1");
  EXPECT_EQ(animal_label(animals + 2), "group:G2");
  EXPECT_EQ(parents["a2"][1], animals + 1);
  EXPECT_LE(parents["a2"][0], animals) << "a plain G1 is an animal, not the group";
  EXPECT_EQ(animal_label(parents["a2"][0]), "G1");
  EXPECT_EQ(parents["G1"], (std::vector<int>{0, 0}));
  EXPECT_NE(listing_.str().find("4 animals, 2 genetic groups"), std::string::npos);
  // A group is a parent only: not an animal of the data.
  EXPECT_FALSE(recode_pedigree("a1 0 0\n", "wwg animal\n1 group:G1\n"));
  EXPECT_NE(screen_.find("Line 2 of file data.txt: genetic group group:G1 can only be a parent"), std::string::npos)
      << screen_;
}

// Sire and dam columns of a data file name animals of the pedigree: their codes are the
// pedigree's, so the data's parents can be checked against it.
TEST_F(Recoding, SireAndDamOfTheDataShareTheAnimalCodes) {
  write("ped.txt", "animal sire dam\nkid bull cow\n");
  write("data.txt", "wwg animal sire dam\n3.5 kid bull cow\n");
  ASSERT_TRUE(recode(" datfile = 'data.txt' dep = wwg indep = animal sire dam;\n"
                     " pedfile = 'ped.txt' indep = animal sire dam link = animal;",
                     " wwg = sire dam animal;"))
      << screen_;
  const Words record = records_of(pfile_data::DF(1).name).at(0);
  const Words pedigree_line = records_of(pfile_data::DF(2).name).back();
  EXPECT_EQ(animal_label(as_int(pedigree_line[0])), "kid");
  EXPECT_EQ((Words{record[1], record[2], record[3]}), pedigree_line);
  EXPECT_EQ(recoding::label_of(effect("sire"), as_int(record[2])), "bull");
  EXPECT_EQ(recoding::label_of(effect("dam"), as_int(record[3])), "cow");
}

TEST_F(Recoding, RecodeTakesOnlyYesOrNo) {
  write("data.txt", "wwg sex\n1 a\n");
  EXPECT_FALSE(recode(" datfile = 'data.txt' dep = wwg indep = sex;", " wwg = sex;", "", "maybe"));
  EXPECT_NE(screen_.find("the values are no and yes"), std::string::npos) << screen_;
}

}  // namespace

namespace {

// Many labels: the table grows many times and keeps every code, first-met order, and
// the text of every label; renumbering moves codes and texts together.
TEST(LabelTable, ThousandsOfLabelsKeepTheirCodesThroughGrowthAndRenumbering) {
  recoding::LabelTable table;
  const int n = 20000;
  const auto text = [](int i) { return "id" + std::to_string(i * 7919 % 100003); };
  for (int i = 1; i <= n; ++i) ASSERT_EQ(table.code_of(text(i)), i);
  for (int i = n; i >= 1; --i) ASSERT_EQ(table.code_of(text(i)), i);
  EXPECT_EQ(table.size(), n);
  std::vector<int> reversed(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 1; i <= n; ++i) reversed[static_cast<std::size_t>(i)] = n + 1 - i;
  table.renumber(reversed);
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(table.code_of(text(i)), n + 1 - i);
    ASSERT_EQ(table.label(n + 1 - i), text(i));
  }
  EXPECT_EQ(table.code_of("new"), n + 1);
}

}  // namespace
