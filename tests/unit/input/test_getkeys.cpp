/*
 * Tests the reading of the parameter file and the error collector that reports on it. The Pfile
 * fixture writes a test's text to a scratch file, points basic::PFILE at it and calls READPFILE,
 * which splits the text into sections and sets globals such as METHOD, SEED and the output file
 * specifications. Problems go to the getkeys collector (COLLECTERRORS, messages, occurrences,
 * error_flag), and a "wrapup" writes the report to the attached listing and the keyword table to
 * the screen. All of this state is global, so table-driven tests call fresh() before each case.
 * The helpers SPLIT, ISKEYWORD, READSECTION, FINDKEYWORD, unread_words and FINDINVECTOR are also
 * called directly.
 */
#include "input/getkeys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "input/pfile_info.hpp"
#include "platform/stop.hpp"
#include "../model_lookup.hpp"
#include "../capture.hpp"
#include "../scratch.hpp"

namespace {

namespace fs = std::filesystem;

// The three obligatory sections, so that a test file differs only in what it checks.
const std::string kMinimal = "DATA\ndatfile 'x.dat';\nCOVARIANCE\nMODEL\ny = mu;\n";

// Writes text to a fresh file named after the test and reads it as the run does.
class Pfile : public testing::Test {
protected:
  fs::path path_;
  std::ostringstream listing_;

  void SetUp() override {
    path_ = testing_support::scratch_path("run.par");
    // The listing is sent to listing_ so tests can inspect the wrapup report.
    printing::attach_listing(listing_);
  }
  void TearDown() override { fs::remove(path_); }

  // The run's initial state again, for the next case of a table.
  void fresh() {
    // The reset restores all defaults so one case's values cannot leak into the next. The listing
    // is then cleared and attached again, so each case's report starts empty.
    control::reset_all();
    listing_.str("");
    printing::attach_listing(listing_);
  }

  void read(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // READPFILE opens the file.
    std::ofstream(path_) << text;
    basic::PFILE = path_.string();
    pfile_info::READPFILE(basic::PFILE);
  }
  // Reads the file and returns the stop it caused.
  platform::Stop read_expecting_stop(const std::string& text) {
    try {
      read(text);
    } catch (const platform::Stop& stop) {
      return stop;
    }
    ADD_FAILURE() << "the reading did not stop the run";
    // When nothing stopped, the failure is recorded and a default Stop is returned so the caller
    // can still go on.
    return {};
  }
  // The default job name is the parameter file's name cut to 20 characters.
  std::string job() const { return path_.filename().string().substr(0, 20); }
};

using testing_support::collected;

int keyword_index(const std::string& section, const std::string& keyword) {
  for (int i = 1; i <= getkeys::MAX_KEYWORDS; ++i) {
    // A section matches when the given text starts with the table's section name, so both
    // "comment" and "commen" find the "commen" entries. The first match in table order wins, and
    // −1 means no match, which the caller's ASSERT_GT catches.
    if (getkeys::KW(i) == keyword && section.starts_with(getkeys::SEC(i))) return i;
  }
  return -1;
}

// ---- Shortening rules -----------------------------------------------------------------

TEST_F(Pfile, IskeywordAppliesTheShorteningRules) {
  // The file is read first so the keyword table exists before ISKEYWORD is called.
  read(kMinimal);
  struct Case {
    const char* section;
    const char* word;
    const char* names;  // keyword expected, "" for none
  };
  const Case cases[] = {
      {"system", "method", "method"},
      {"system", "meth", ""},                  // shorter than a short keyword
      {"system", "methods", "method"},         // a longer word beginning with it counts
      {"system", "missing_va", "missing_value"},
      {"system", "missing_values", "missing_value"},
      {"system", "missing_v", ""},             // long keywords need ten letters
      {"system", "reparamete", "reparameterize"},
      {"system", "reparametrize", ""},         // the eleventh letter differs
      {"output", "method", ""},                // another section's keyword
      {"data", "dependent", "dep"},            // table order: dep comes first
      {"output", "seldif_fil", "seldif_file"},
      {"commen", "job", "job"},
      {"comment", "job", "job"},               // sections match on the shorter text
  };
  for (const Case& c : cases) {
    // ISKEYWORD returns the table index of the keyword it matched, or 0 when none matched.
    const int expected = *c.names == '\0' ? 0 : keyword_index(c.section, c.names);
    if (*c.names != '\0') {
      ASSERT_GT(expected, 0) << c.names;
    }
    EXPECT_EQ(getkeys::ISKEYWORD(c.section, c.word), expected) << c.section << " " << c.word;
  }
}

TEST(Split, CutsAtBlanksAndEqualsAndDropsSemicolons) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"method=so;", {"method", "so"}},
      {"a b=c;d  e", {"a", "b", "c", "d", "e"}},
      {"==;;", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Blanks, '=' and ';' all separate words, and SPLIT leaves the result in NFIELDS and
    // SINGLE(1..NFIELDS).
    getkeys::SPLIT(c.text);
    ASSERT_EQ(getkeys::NFIELDS, static_cast<int>(c.words.size())) << c.text;
    for (int i = 1; i <= getkeys::NFIELDS; ++i) EXPECT_EQ(getkeys::SINGLE(i), c.words[i - 1]);
  }
  std::string many;
  for (int i = 0; i < 250; ++i) many += "w ";
  getkeys::SPLIT(many);
  // 250 words are cut down to MAX_WORDS fields.
  EXPECT_EQ(getkeys::NFIELDS, getkeys::MAX_WORDS);
}

// ---- Values of the catalogue ------------------------------------------------------------

TEST_F(Pfile, SystemValuesFollowTheStatements) {
  struct Case {
    const char* system;
    const char* method;
    int burn_max;
    float missing;
  };
  // The defaults are method "AG", burn_max 10000 and missing value 11111000. Keyword names match
  // regardless of case, and the method value is upper-cased.
  const Case cases[] = {
      {"method=so;", "SO", 10000, 11111000.0F},
      {"meth=so", "AG", 10000, 11111000.0F},          // sets nothing
      {"missing_va = 9 burn_max 7", "AG", 7, 9.0F},
      {"Missing_Values=-1.5;  METHOD = gi", "GI", 10000, -1.5F},
      {"burn_max", "AG", 10000, 11111000.0F},        // no value: the default
      {"burn_max=1 burn_max=2", "AG", 1, 11111000.0F},  // the first statement wins
  };
  for (const Case& c : cases) {
    fresh();
    read(kMinimal + "SYSTEM\n" + c.system + "\n");
    EXPECT_EQ(getkeys::METHOD, c.method) << c.system;
    EXPECT_EQ(getkeys::burn_max, c.burn_max) << c.system;
    EXPECT_EQ(basic::MISSING_VALUE, c.missing) << c.system;
    EXPECT_TRUE(collected().empty()) << c.system;
  }
}

TEST_F(Pfile, TextKeywordsAbsentWithoutValueAndGiven) {
  struct Case {
    const char* output;
    const char* reprint;
  };
  // reprint is "" when absent and "ascii" when given without a value. A given value is kept to 7
  // characters, so "verylongaction" becomes "verylon".
  const Case cases[] = {{"", ""}, {"reprint", "ascii"}, {"reprint rat", "rat"},
                        {"reprint=verylongaction", "verylon"}};
  for (const Case& c : cases) {
    fresh();
    read(kMinimal + "OUTPUT\n" + c.output + "\n");
    EXPECT_EQ(getkeys::REPRINT, c.reprint) << c.output;
  }
}

TEST_F(Pfile, JobNameAndSolverCodes) {
  // The quotes around the job name are removed. The solve value is lower-cased and the method
  // value upper-cased.
  read(kMinimal + "COMMENT\njob='Trial_A'\nSYSTEM solve=IOD method=mt\n");
  EXPECT_EQ(basic::JOBNAME, "Trial_A");
  EXPECT_EQ(getkeys::SOLVE_IOD, "iod");
  EXPECT_EQ(getkeys::METHOD, "MT");
  EXPECT_EQ(getkeys::SOL.name, "");  // output files are off unless named
  // The default dump file name is built from the job name plus ".cov-bin".
  EXPECT_EQ(getkeys::COVDUMP.name, "Trial_A.cov-bin");
}

TEST_F(Pfile, JobDefaultsToTheFileName) {
  read(kMinimal);
  EXPECT_EQ(basic::JOBNAME, job());
  EXPECT_EQ(getkeys::COVDUMP.name, job() + ".cov-bin");
  EXPECT_EQ(getkeys::COVDUMP.kind, "bin");
  EXPECT_EQ(getkeys::RESTART.name, "");  // start files are blank when absent
  // When mc_seed is not given, both chains start from 5511212312.
  EXPECT_EQ(getkeys::SEED[0], 5511212312.0);
  EXPECT_EQ(getkeys::SEED[1], 5511212312.0);
}

TEST_F(Pfile, SeedOfBothChainsFromMcSeed) {
  read(kMinimal + "SYSTEM mc_seed=123456789\n");
  EXPECT_EQ(getkeys::SEED[0], 123456789.0);
  EXPECT_EQ(getkeys::SEED[1], 123456789.0);
  EXPECT_FALSE(getkeys::error_flag);
}

TEST_F(Pfile, OutputFileValueSyntax) {
  struct Case {
    const char* statement;
    const char* name;  // after the job name "j"
    const char* format;
    int next;
    const char* form;
  };
  // When only the keyword is given, solutions defaults to job + ".sol", "(f10.5)", next 0 and form
  // "upper", and covfile defaults to "(e12.4)" and next 1. Blanks inside a format are removed, so
  // "(f12.6, 2x)" becomes "(f12.6,2x)".
  const Case cases[] = {
      {"solutions", "j.sol", "(f10.5)", 0, "upper"},
      {"solutions 'Sol.TXT' next 5", "Sol.TXT", "(f10.5)", 5, "upper"},
      {"solutions format '(f8.2)' form full", "j.sol", "(f8.2)", 0, "full"},
      {"solutions next 2 format=(e12.4)", "j.sol", "(e12.4)", 2, "upper"},
      {"covfile", "j.cov-fmt", "(e12.4)", 1, "upper"},
      {"family x.fam", "x.fam", "(*)", 0, "upper"},
      // The blank before a parenthesis is lost with the section text's blanks next to
      // delimiters; the format is still the format, not part of a word before it.
      {"solutions = 'x.sol' format=(e20.10)", "x.sol", "(e20.10)", 0, "upper"},
      {"solutions = 'x.sol' format (f14.6)", "x.sol", "(f14.6)", 0, "upper"},
      {"solutions = kg.sol (f15.4)", "kg.sol", "(f15.4)", 0, "upper"},
      {"solutions = 'Kg(1).sol' (f15.4) next 2", "Kg(1).sol", "(f15.4)", 2, "upper"},
      {"solutions (e12.4) form full", "j.sol", "(e12.4)", 0, "full"},
      {"covfile c.cov (f12.6, 2x)", "c.cov", "(f12.6,2x)", 1, "upper"},
  };
  for (const Case& c : cases) {
    fresh();
    read(kMinimal + "COMMENT job=j\nOUTPUT\n" + c.statement + "\n");
    // The statement's keyword decides which global file specification the case checks.
    const getkeys::OutFileSpec& file_spec =
        std::string(c.statement).starts_with("covfile")  ? getkeys::COVS
        : std::string(c.statement).starts_with("family") ? getkeys::PAIR
                                                          : getkeys::SOL;
    EXPECT_EQ(file_spec.name, c.name) << c.statement;
    EXPECT_EQ(file_spec.format, c.format) << c.statement;
    EXPECT_EQ(file_spec.next, c.next) << c.statement;
    EXPECT_EQ(file_spec.form, c.form) << c.statement;
    EXPECT_TRUE(collected().empty()) << c.statement;
  }
}

TEST_F(Pfile, DominanceFileTakesTheSolutionsSettings) {
  // dominance has no settings of its own here, so it takes next and format from solutions and its
  // name from the job.
  read(kMinimal + "COMMENT job=j\nOUTPUT solutions next 3 format=(f6.2) dominance\n");
  EXPECT_EQ(getkeys::DOM.name, "j.dom");
  EXPECT_EQ(getkeys::DOM.format, "(f6.2)");
  EXPECT_EQ(getkeys::DOM.next, 3);
}

TEST_F(Pfile, DumpFileValueSyntaxAndPresenceLogicals) {
  // start_asc sets the restart file's name and the kind "ascii". dump_bin gets no name, so it
  // keeps the default. gibbs_log counts as present even though a word follows it, and "/cf" in
  // MODEL switches on RRM.
  read("DATA\nCOVARIANCE start_asc 'Old.asc' dump_bin form ascii\n"
       "OUTPUT gibbs_log f debug\nMODEL /cf\n");
  EXPECT_EQ(getkeys::USER.name, "Old.asc");
  EXPECT_EQ(getkeys::USER.kind, "ascii");
  // "form" is also a keyword of the section (start-file headings), yet it still gives
  // dump_bin its kind: otherwise a text restart file could never be chosen.
  EXPECT_EQ(getkeys::COVDUMP.kind, "ascii");
  EXPECT_EQ(getkeys::COVDUMP.name, job() + ".cov-bin");
  EXPECT_TRUE(getkeys::LOG_GIBBS);  // present, whatever follows
  EXPECT_EQ(getkeys::GIB.name, "f");
  EXPECT_TRUE(getkeys::DEBUG);
  EXPECT_TRUE(getkeys::RRM);
}

TEST_F(Pfile, OrderingIsReadInLowerCase) {
  // Before any reading, the ordering is "amd".
  EXPECT_EQ(getkeys::ORDERING, "amd");
  read(kMinimal + "SYSTEM ordering=METIS\n");
  EXPECT_EQ(getkeys::ORDERING, "metis");
  EXPECT_TRUE(collected().empty());
}

// ---- Errors of the keyword values ------------------------------------------------------

TEST_F(Pfile, CrossChecksNextOptionAndSeedAreCollected) {
  struct Case {
    const char* text;
    const char* message;
  };
  const char* kBadSeed = "mc_seed must be a whole number in 1..535919512985 and no multiple of 2147483647";
  // Each of these errors is collected as exactly one message and sets error_flag, and reading goes
  // on; the unreadable numbers below stop the run at once instead. The word after NEXT is appended
  // to its message with no blank.
  const Case cases[] = {
      {"SYSTEM mark_next = 600", "Mark_next must be smaller than mark_first!"},
      {"SYSTEM mark_next=500 mark_first=500", "Mark_next must be smaller than mark_first!"},
      {"SYSTEM inbreeding=f\nOUTPUT inbreeding",
       "Inbreeding will not be calculated and can not be printed!"},
      {"OUTPUT solutions next", "Option NEXT must be followed by an integer number."},
      {"SYSTEM mc_seed=0", kBadSeed},
      {"SYSTEM mc_seed=-12345", kBadSeed},
      {"SYSTEM mc_seed=2.5", kBadSeed},
      {"SYSTEM mc_seed=4294967294", kBadSeed},  // twice the generator's modulus
      {"SYSTEM ordering=nd", "Unknown ordering: nd (amd, mmd or metis)"},
      {"OUTPUT solutions next five",
       "Option NEXT must be followed by an integer number.Check:five"},
      {"OUTPUT solutions a.sol junk", "Output keyword solutions does not take the word: junk"},
      {"OUTPUT solutions a.sol format", "Option FORMAT of keyword solutions must be followed by a value."},
      {"OUTPUT covfile format=(f14.6",
       "covfile: Format \"(f14.6\" is malformed at column 7: missing closing parenthesis."},
  };
  for (const Case& c : cases) {
    fresh();
    read(kMinimal + c.text + "\n");
    EXPECT_EQ(collected(), std::vector<std::string>{c.message}) << c.text;
    EXPECT_TRUE(getkeys::error_flag);
  }
}

TEST_F(Pfile, UnreadableNumbersAbortAtOnce) {
  const char* cases[] = {"SYSTEM burn_max=abc", "SYSTEM tolerance=x1", "OUTPUT debug=maybe"};
  for (const char* text : cases) {
    fresh();
    // A number that cannot be read stops the run at once with "Abort" and a nonzero status.
    const platform::Stop stop = read_expecting_stop(kMinimal + text + "\n");
    EXPECT_EQ(stop.text, "Abort") << text;
    EXPECT_NE(stop.exit_status, 0) << text;
  }
}

// ---- Sections --------------------------------------------------------------------------

TEST_F(Pfile, SectionCheckReportsDuplicatesAndMissingSections) {
  read("DATA\ndatfile a;\nData\nMODEL\ny = mu;\nmod\n");
  // Section names match regardless of case and may be abbreviated ("mod"). A missing obligatory
  // section gets its own message, which here falls between the two duplicate reports.
  EXPECT_EQ(collected(), (std::vector<std::string>{
                             "Section name data appears   2-times in parameter file!",
                             "Section name covariance is obligated but not found",
                             "Section name model appears   2-times in parameter file!"}));
}

TEST_F(Pfile, SectionTextsArePrepared) {
  read("data datfile = 'A.dat' ;\n  dep y1 +\ty2 ;\nmodel y1 = a + b /cf\nEND\n"
       "covariance\nsystem method=so\n");
  std::string text;
  getkeys::READSECTION("data", text);
  // Blanks next to delimiters are removed, '+' and tabs are dropped, and the lines of a section
  // are joined.
  EXPECT_EQ(text, "datfile='A.dat';dep y1 y2;");
  getkeys::READSECTION("model", text);
  EXPECT_EQ(text, "y1=a b /cf");
  getkeys::READSECTION("system", text);  // after the END line nothing is kept
  EXPECT_EQ(text, "");
  // Text after END is not read, so "method=so" never takes effect and METHOD stays at its default.
  EXPECT_EQ(getkeys::METHOD, "AG");
}

TEST_F(Pfile, OnlyAWholeSectionWordOrItsAbbreviationOpensASection) {
  read(kMinimal + "data2 = 1;\nmodelling;\nSYS method = so;\nend = 3;\n");
  std::string text;
  getkeys::READSECTION("model", text);
  // "data2" and "modelling" are not section names, so they stay as statements of the model
  // section.
  EXPECT_EQ(text, "y=mu;data2=1;modelling;");
  EXPECT_EQ(getkeys::METHOD, "SO");  // "sys" abbreviates system; "end = 3" is a statement
  EXPECT_EQ(collected(), std::vector<std::string>{});
}

TEST_F(Pfile, UnknownKeywordsAreNamedWithTheNearestKnownOne) {
  testing_support::CaptureStdout screen;
  // The unknown keywords produce warnings naming the closest known keyword. Known keywords produce
  // no warning, and reading continues, so method=so still takes effect.
  read(kMinimal + "SYSTEM\nmising_value = -99; method = so;\nOUTPUT\nsolutions; debgu;\n");
  EXPECT_NE(screen.text().find("WARNING: unknown keyword mising_value in section system is "
                               "ignored; did you mean missing_value?"),
            std::string::npos);
  EXPECT_NE(screen.text().find("unknown keyword debgu in section output is ignored; did you mean debug?"),
            std::string::npos);
  EXPECT_EQ(screen.text().find("keyword method"), std::string::npos);
  EXPECT_EQ(screen.text().find("keyword solutions"), std::string::npos);
  EXPECT_EQ(getkeys::METHOD, "SO");
}

// A word of a keyword statement that no keyword reads: one before "=" that is no
// keyword, or one after the single value of a keyword. The values of list keywords and
// of an unknown keyword are not counted; quoted words stay whole.
TEST_F(Pfile, UnreadWordsOfAStatement) {
  read(kMinimal);
  // Values of these list keywords are not counted as unread, so "dep=y1 y2" gives no word.
  constexpr std::string_view lists[] = {"dep", "indep", "link"};
  const struct {
    std::string statement;
    std::vector<std::string> unread;
  } cases[] = {
      {"datfile='d.txt' dep=y1 y2 indep=herd animal header=0", {}},
      {"datfile 'd.txt' dependent y independent herd group_by herd", {}},
      {"pedfile='p.txt' indep=animal sire dam lnk=animal", {"lnk"}},
      {"datfile='d.txt' heder=0 dep=y indp=herd", {"heder", "indp"}},
      {"datfile 'd.txt' heder 1 dep y", {"heder"}},
      {"datfile='my data.txt' format='(f8.2 = x)' dep=y", {}},
      {"ranfile='r.txt' crossbreeding t f", {"f"}},
  };
  for (const auto& c : cases) {
    // "lnk" comes before '=' but is no keyword, and crossbreeding takes a single value, so the
    // trailing "f" is unread. Quoted text containing '=' stays one value.
    EXPECT_EQ(getkeys::unread_words("data", c.statement, lists), c.unread) << c.statement;
  }
}

// The nearest candidate is the one of fewest edits; an error goes to the collector,
// a word the run can do without only to the screen.
TEST_F(Pfile, UnknownWordsAreErrorsOrWarnings) {
  read(kMinimal);
  testing_support::CaptureStdout screen;
  // A candidate list can be given, or the section's own keywords are used, as mutli → multi shows.
  // "error" goes to the collector, while "ignored" only prints a screen warning.
  getkeys::report_unknown_keyword("data", "pedfle", {"datfile", "pedfile", "ranfile"}, getkeys::Unknown::error);
  getkeys::report_unknown_keyword("model", "mutli", getkeys::Unknown::error);
  getkeys::report_unknown_keyword("output", "solutons", getkeys::Unknown::ignored);
  EXPECT_EQ(collected(), (std::vector<std::string>{
                             "Unknown keyword pedfle in section data; did you mean pedfile?",
                             "Unknown keyword mutli in section model; did you mean multi?"}));
  EXPECT_NE(screen.text().find("WARNING: unknown keyword solutons in section output is ignored; "
                               "did you mean solutions?"),
            std::string::npos);
}

TEST_F(Pfile, FindkeywordGivesTheNthStatement) {
  read(kMinimal);
  const std::string text = "datfile a.dat dep y;datfile b.dat dep z;pedfile p.ped";
  std::string statement;
  // Statements are separated by ';', and the count picks the n-th one that starts with the
  // keyword. A count past the last one gives absent, and a final statement with no ';' gives
  // unterminated and collects a message.
  EXPECT_EQ(getkeys::FINDKEYWORD("data", "datfile", 2, text, statement),
            getkeys::Statement::found);
  EXPECT_EQ(statement, "datfile b.dat dep z");
  EXPECT_EQ(getkeys::FINDKEYWORD("data", "datfile", 3, text, statement),
            getkeys::Statement::absent);
  EXPECT_EQ(getkeys::FINDKEYWORD("data", "pedfile", 1, text, statement),
            getkeys::Statement::unterminated);
  EXPECT_EQ(collected(),
            std::vector<std::string>{"No information for keyword pedfile in section data"});
}

// ---- The collector ---------------------------------------------------------------------

TEST_F(Pfile, CollectorCountsRepeatsAndKeepsFiftyMessages) {
  read(kMinimal);
  for (int i = 0; i < 3; ++i) getkeys::COLLECTERRORS("same problem", "warning");
  // A repeated message is stored once, with a repeat count kept in occurrences.
  EXPECT_EQ(getkeys::message_count, 1);
  // Each stored message starts with its number right-aligned in three places, then ". ".
  EXPECT_EQ(getkeys::messages(1), "  1. same problem");
  EXPECT_EQ(getkeys::occurrences(1), 3);
  EXPECT_FALSE(getkeys::error_flag);  // only "error" and "dienow" set it

  // A repeated message never wraps up by itself.
  getkeys::COLLECTERRORS("same problem", "wrapup");
  EXPECT_EQ(getkeys::occurrences(1), 4);

  const std::string long_message(100, 'x');
  getkeys::COLLECTERRORS(long_message, "ERROR");
  // Messages are compared on their first 80 characters, so these two count as one message seen
  // twice.
  getkeys::COLLECTERRORS(long_message.substr(0, 80) + "different tail", "error");
  EXPECT_EQ(getkeys::message_count, 2);  // the second equals the first in its kept 80
  EXPECT_EQ(getkeys::occurrences(2), 2);

  for (int i = 3; i <= 60; ++i) getkeys::COLLECTERRORS("problem " + std::to_string(i), "error");
  // The count goes past 50, while messages(50) still holds the 50th text.
  EXPECT_EQ(getkeys::message_count, 60);
  EXPECT_EQ(getkeys::messages(50), " 50. problem 50");
  EXPECT_TRUE(getkeys::error_flag);

}

TEST_F(Pfile, WrapupStopsOnlyWhenSomethingWasCollected) {
  read(kMinimal);
  // A wrapup with nothing collected returns without stopping.
  getkeys::COLLECTERRORS("", "wrapup");  // nothing collected: goes on
  getkeys::COLLECTERRORS("just a note", "note");
  try {
    getkeys::COLLECTERRORS("", "WrapUp");
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");  // no error among the messages
    EXPECT_NE(stop.exit_status, 0);
  }
  const std::string out = listing_.str();
  // The listing has the report heading, but the lines of the parameter file appear only when an
  // error was collected, as in the next test.
  EXPECT_NE(out.find("E R R O R  and  W A R N I N G"), std::string::npos);
  EXPECT_EQ(out.find("The following lines have been read"), std::string::npos);
}

TEST_F(Pfile, ErrorWrapupListsMessagesFileAndKeywordTable) {
  // mark_next=600 contributes the first message, and the loop brings the total to 60, yet only 50
  // "Appeared:" lines are written.
  read(kMinimal + "SYSTEM mark_next=600\n");
  for (int i = 1; i <= 59; ++i) getkeys::COLLECTERRORS("problem " + std::to_string(i), "error");
  platform::Stop stop{"unset", 0};
  testing::internal::CaptureStdout();
  try {
    getkeys::COLLECTERRORS("", "wrapup");
  } catch (const platform::Stop& s) {
    stop = s;
  }
  const std::string screen = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stop.text, "");
  EXPECT_NE(stop.exit_status, 0);
  const std::string out = listing_.str();
  std::size_t appeared = 0;
  for (std::size_t p = out.find("Appeared:"); p != std::string::npos;
       p = out.find("Appeared:", p + 1)) {
    ++appeared;
  }
  EXPECT_EQ(appeared, 50u);
  // "Appeared:" starts in column 87 of the report line (listing lines are indented by 4).
  const std::size_t first = out.find("  1. Mark_next");
  ASSERT_NE(first, std::string::npos);
  // The repeat count is right-aligned in the ten places after "Appeared:".
  EXPECT_EQ(out.substr(first + 86, 19), "Appeared:         1");
  EXPECT_NE(out.find("The following lines have been read from the parameter file:"),
            std::string::npos);
  EXPECT_NE(out.find("\n    system mark_next=600\n"), std::string::npos);

  // The first error ends the screen output, right under the keyword table.
  const std::size_t last_line = screen.rfind('\n', screen.size() - 2) + 1;
  EXPECT_TRUE(screen.substr(last_line).starts_with("    ERROR: ")) << screen.substr(last_line);
  const std::string table_screen = screen.substr(0, last_line);
  // Above it the keyword table: 73 keywords between the rules, in registration order
  // (method is the 15th keyword of the SYSTEM section).
  const std::string rule(94, '=');
  // Searching back from before the closing rule finds the rule above the heading. The table then
  // has a rule, a heading, a rule, 73 keyword rows and a closing rule, so keyword i is lines[2 +
  // i].
  const std::size_t begin = table_screen.rfind("    " + rule + "\n", table_screen.size() - rule.size() - 6);
  ASSERT_NE(begin, std::string::npos);
  std::istringstream table(table_screen.substr(begin));
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) lines.push_back(line.substr(4));
  ASSERT_EQ(lines.size(), 73u + 4u);
  EXPECT_EQ(lines.back(), rule);
  EXPECT_TRUE(lines[3].starts_with("  1 commen  job")) << lines[3];
  EXPECT_TRUE(lines[2 + 16].starts_with(" 16 system  method")) << lines[2 + 16];
  // Keyword 12's row shows the value 600 read from the file.
  EXPECT_NE(lines[2 + 12].find(" 600"), std::string::npos) << lines[2 + 12];  // value in effect
}

TEST_F(Pfile, DienowWrapsUpAtOnce) {
  read(kMinimal);
  // "dienow" sets error_flag and stops the run at once.
  EXPECT_THROW(getkeys::COLLECTERRORS("fatal", "dienow"), platform::Stop);
  EXPECT_TRUE(getkeys::error_flag);
}

TEST(Findinvector, ComparesTheNameBeforeTheBar) {
  platform::FVec<std::string> names(1, 3);
  names(1) = "herd";
  names(2) = "animal|a";
  names(3) = "animal";
  // Only the part before '|' is compared, and the first match wins, so "animal" finds position 2.
  EXPECT_EQ(getkeys::FINDINVECTOR(names, "animal", ""), 2);
  EXPECT_EQ(getkeys::FINDINVECTOR(names, "herd", "x"), 1);
  // A name that is not found gives 0 when the message is empty.
  EXPECT_EQ(getkeys::FINDINVECTOR(names, "sire", ""), 0);
  EXPECT_EQ(getkeys::message_count, 0);
  // With a message, a miss collects "message - name", then a "-----STOPPing-----" line, and stops
  // the run.
  EXPECT_THROW(getkeys::FINDINVECTOR(names, "sire", "Illegal link name"), platform::Stop);
  EXPECT_EQ(getkeys::messages(1), "  1. Illegal link name - sire");
  EXPECT_EQ(getkeys::messages(2), "  2. -----STOPPing-----");

  platform::FMat<std::string> table(2, 2);
  table(2, 1) = "milk";
  EXPECT_TRUE(getkeys::FINDINMATRIX(table, "milk", ""));
  // Blank matrix elements never match, even when the name being searched for is blank.
  EXPECT_FALSE(getkeys::FINDINMATRIX(table, "", ""));  // blank elements never match
}

}  // namespace
