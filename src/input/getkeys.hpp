// The keyword engine of the parameter file: the kept record lines, section checks and
// section texts, the catalogue of every keyword with its section, type and default,
// the typed run-wide option variables read from it, and the collector of errors and
// warnings that stops the run in order at the wrap-up points.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linalg/matrices.hpp"
#include "platform/farray.hpp"

namespace getkeys {

using platform::FVec;

inline constexpr int MAX_KEYWORDS = 100;   // entries of the keyword table
inline constexpr int MAX_OUTFILES = 15;    // output file registry
inline constexpr int MAX_WORDS = 200;      // words of one section text
inline constexpr int MAX_MESSAGES = 50;    // distinct messages kept by the collector
inline constexpr std::size_t LINE_LENGTH = 200;      // a stored parameter file line
inline constexpr std::size_t SECTION_LENGTH = 1000;  // a prepared section text
inline constexpr char END_MARK = '@';                // appended to every stored line

// An output file keyword: blank name means the output is off.
struct OutFileSpec {
  int next = 0;
  std::string name;
  std::string format;
  std::string form;
};

// A dump or start file keyword: kind is "bin" or "ascii".
struct DumpFileSpec {
  std::string name;
  std::string kind;
};

// Registry copy of an output file's name, format and form for the keyword listing.
struct OutFileEntry {
  int keyword = 0;  // index into the keyword table
  OutFileSpec file_spec;
};

struct State {
  // The parameter file as kept in memory.
  FVec<std::string> PBUFFER{1};
  int NPFILE = 0;
  bool HELP = false;
  std::string STRING;

  // The keyword table, filled in registration order.
  FVec<std::string> KW{1, MAX_KEYWORDS};
  FVec<std::string> SEC{1, MAX_KEYWORDS};
  FVec<char> KT{1, MAX_KEYWORDS, ' '};
  FVec<std::string> KDEFAULT{1, MAX_KEYWORDS};
  int IV = 0;
  int IO = 0;
  int INO = 0;
  bool FIRST = true;
  FVec<OutFileEntry> OF{1, MAX_OUTFILES};
  int registered = 0;          // entries of the table, all non-blank, from 1
  bool table_complete = false; // both passes of READKEYWORD done on this parameter file

  // Words of the section text being read and the value words of the last keyword found.
  FVec<std::string> SINGLE{1};
  FVec<std::string> RESULTI{1};
  int NFIELDS = 0;
  int last_found = 0;  // word position of the last FKEYWORD hit, start of the next search
  // ISKEYWORD of each word of the split text for word_keyword_section (-1: not yet asked);
  // the words after a hit are asked again for every keyword read from the same section.
  std::vector<int> word_keyword;
  std::string word_keyword_section;

  // Run-wide options read from the parameter file (the remaining ones live in basic).
  int burn_first = 1, burn_max = 10000, burn_next = 10;
  double burn_stop = 0.001;
  int iod_first = 1, iod_max = 1000, iod_next = 1;
  double iod_stop = 0.0001;
  int mark_first = 500, mark_max = 10000, mark_next = 10;
  double mark_stop = 0.001;
  bool INBREEDING = true;
  double mc_seed = 5511212312.0;
  std::string METHOD = "AG";  // upper case
  std::string RECODE = "no";  // lower case: "yes" reads the codes of the input files as labels
  int MAX_NZE = 1000000;
  float PROPORTION = 0.0F;
  bool REPARAMETERIZE = true;
  std::string SOLVE_IOD = "dir";  // lower case
  int AVAILABLE = 0;  // 0: the sparse package sizes its storage from the symbolic analysis
  // Fill-reducing ordering of the sparse factorisation: "amd", "mmd" or "metis".
  std::string ORDERING = "amd";
  DumpFileSpec RESTART, USER, COVDUMP, COVDUMPASC;
  std::string SCALEY = "all";
  std::string SCALEX = "avg";
  bool RRM = false;
  OutFileSpec COVS, INB, LHS, GIB, SDF, SOL, DOM, PAIR;
  bool DEBUG = false;
  bool LOG_GIBBS = false;
  bool MEM_MAP = false;
  std::string ACCURACY = "no";  // "yes": standard errors and reliabilities of the solutions
  std::string REPRINT;  // blank: a normal run
  double SEED[2] = {5511212312.0, 5511212312.0};

  // Diagnostics collector.
  bool error_flag = false;
  int message_count = 0;
  FVec<std::string> messages{1, MAX_MESSAGES};
  FVec<int> occurrences{1, MAX_MESSAGES, 0};
};

inline State state_{};
inline auto& PBUFFER = state_.PBUFFER;
inline auto& NPFILE = state_.NPFILE;
inline auto& HELP = state_.HELP;
inline auto& STRING = state_.STRING;
inline auto& KW = state_.KW;
inline auto& SEC = state_.SEC;
inline auto& KT = state_.KT;
inline auto& KDEFAULT = state_.KDEFAULT;
inline auto& IV = state_.IV;
inline auto& IO = state_.IO;
inline auto& INO = state_.INO;
inline auto& FIRST = state_.FIRST;
inline auto& OF = state_.OF;
inline auto& SINGLE = state_.SINGLE;
inline auto& RESULTI = state_.RESULTI;
inline auto& NFIELDS = state_.NFIELDS;
inline auto& burn_first = state_.burn_first;
inline auto& burn_max = state_.burn_max;
inline auto& burn_next = state_.burn_next;
inline auto& burn_stop = state_.burn_stop;
inline auto& iod_first = state_.iod_first;
inline auto& iod_max = state_.iod_max;
inline auto& iod_next = state_.iod_next;
inline auto& iod_stop = state_.iod_stop;
inline auto& mark_first = state_.mark_first;
inline auto& mark_max = state_.mark_max;
inline auto& mark_next = state_.mark_next;
inline auto& mark_stop = state_.mark_stop;
inline auto& INBREEDING = state_.INBREEDING;
inline auto& mc_seed = state_.mc_seed;
inline auto& METHOD = state_.METHOD;
inline auto& RECODE = state_.RECODE;
inline auto& MAX_NZE = state_.MAX_NZE;
inline auto& PROPORTION = state_.PROPORTION;
inline auto& REPARAMETERIZE = state_.REPARAMETERIZE;
inline auto& SOLVE_IOD = state_.SOLVE_IOD;
inline auto& AVAILABLE = state_.AVAILABLE;
inline auto& ORDERING = state_.ORDERING;
// The SYSTEM keyword tolerance belongs to the dense kernels that test with it.
inline auto& TOLERANCE = matrices::TOLERANCE;
inline auto& RESTART = state_.RESTART;
inline auto& USER = state_.USER;
inline auto& COVDUMP = state_.COVDUMP;
inline auto& COVDUMPASC = state_.COVDUMPASC;
inline auto& SCALEY = state_.SCALEY;
inline auto& SCALEX = state_.SCALEX;
inline auto& RRM = state_.RRM;
inline auto& COVS = state_.COVS;
inline auto& INB = state_.INB;
inline auto& LHS = state_.LHS;
inline auto& GIB = state_.GIB;
inline auto& SDF = state_.SDF;
inline auto& SOL = state_.SOL;
inline auto& DOM = state_.DOM;
inline auto& PAIR = state_.PAIR;
inline auto& DEBUG = state_.DEBUG;
inline auto& LOG_GIBBS = state_.LOG_GIBBS;
inline auto& MEM_MAP = state_.MEM_MAP;
inline auto& ACCURACY = state_.ACCURACY;
inline auto& REPRINT = state_.REPRINT;
inline auto& SEED = state_.SEED;
inline auto& error_flag = state_.error_flag;
inline auto& message_count = state_.message_count;
inline auto& messages = state_.messages;
inline auto& occurrences = state_.occurrences;

inline void reset() { state_ = State{}; }

// The run estimates by REML: the quasi-Newton search ("AG") or average information ("AI").
bool reml_method();

// ---- Diagnostics collector -------------------------------------------------------
// action "error": collect and go on; "dienow": collect, then wrap up at once;
// "wrapup": collect a non-blank message, then stop when anything was collected;
// any other action: collect only.
void COLLECTERRORS(std::string_view message, std::string_view action);

// Index (from 1) of the first element equal to name (an element's suffix after '|' is
// ignored); 0 when missing and error_text is blank, else the run stops.
int FINDINVECTOR(const FVec<std::string>& vector, std::string_view name,
                 std::string_view error_text);
// True when a non-blank element equals name; when missing with a non-blank error_text
// the run stops.
bool FINDINMATRIX(const platform::FMat<std::string>& matrix, std::string_view name,
                  std::string_view error_text);

// ---- Parameter file sections -------------------------------------------------------
// A line opens a section when its first word is a section name or its first three or
// more letters, and no "=" follows the word (that is a keyword statement).
bool ISSECTION(std::string_view text);
// Per kept line (index i - 1 for PBUFFER(i)): 1 when the line opens a section. Inside
// the COMMENT section a header must stand alone or be followed by a statement.
std::vector<char> header_lines();
void CHECKPFILE();
void READSECTION(std::string_view section, std::string& string);

// ---- Keyword engine ----------------------------------------------------------------
void READKEYWORD();
// Names on the screen every statement of the SYSTEM and OUTPUT sections that begins with
// no known keyword, with the keyword it most resembles; the run goes on.
void WARNUNKNOWNKEYWORDS();
// ---- Unknown words -----------------------------------------------------------------
// A word of a section that no keyword reads is named with the known word it most
// resembles: a warning on the screen when the run can do without it (ignored), an error
// for the collector when ignoring it would change the model or the results (error).
enum class Unknown { ignored, error };
// The keywords registered for a section, in table order.
std::vector<std::string> section_keywords(std::string_view section);
// The candidate that needs the fewest edits to become word (the first of equals).
std::string nearest_word(std::string_view word, const std::vector<std::string>& candidates);
void report_unknown_keyword(std::string_view section, std::string_view word,
                            const std::vector<std::string>& candidates, Unknown consequence);
// As above, with the keywords of the section as candidates.
void report_unknown_keyword(std::string_view section, std::string_view word, Unknown consequence);
// The words of a keyword statement that no keyword reads: a word followed by "=" that
// is no keyword of the section, and a word after the value of a keyword that takes one
// value (those of list_keywords take any number). The words an unknown keyword
// governs are not counted again.
std::vector<std::string> unread_words(std::string_view section, std::string_view statement,
                                      std::span<const std::string_view> list_keywords);

// The words of text (semicolons removed, cut at blanks and "=") into SINGLE/NFIELDS.
// The typed getters below read the words of the last SPLIT.
void SPLIT(std::string_view text);
// Index of the keyword of section that word names, 0 if none.
int ISKEYWORD(std::string_view section, std::string_view word);
// Looks for the word selecting keyword, from the first word when start is 1, else
// after the previous hit. Returns -1 when absent, else the number of value words,
// which are left in RESULTI.
int FKEYWORD(std::string_view section, std::string_view keyword, int start);

enum class Statement { found, absent, unterminated };
// The n-th statement of keyword in a prepared section text: from the word selecting
// the keyword up to (not including) the next ";". A statement without its ";" is
// reported through the collector.
Statement FINDKEYWORD(std::string_view section, std::string_view keyword, int n,
                      std::string_view text, std::string& statement);

// Whether the parameter file writes keyword in section (else its catalogue default
// holds): a default and the same value written out may mean different things to a method.
bool keyword_given(std::string_view section, std::string_view keyword);

int IGETKEYWORD(std::string_view section, std::string_view keyword, int deflt);
float RGETKEYWORD(std::string_view section, std::string_view keyword, float deflt);
double DGETKEYWORD(std::string_view section, std::string_view keyword, double deflt);
bool LGETKEYWORD(std::string_view section, std::string_view keyword, bool deflt);
std::string CGETKEYWORD(std::string_view section, std::string_view keyword,
                        std::string_view deflt);
std::vector<std::string> CGETKEYWORDS(std::string_view section, std::string_view keyword);
OutFileSpec FGETKEYWORD(std::string_view section, std::string_view keyword,
                        const OutFileSpec& deflt);
DumpFileSpec F2GETKEYWORD(std::string_view section, std::string_view keyword,
                          const DumpFileSpec& deflt);

// Prints the keyword table of one section (or "all") on the screen and ends the run:
// status 0 in help mode, non-zero after collected errors.
[[noreturn]] void PRINTKEYWORDS(std::string_view section);

}  // namespace getkeys
