/*
 * Tests the writing and reading of covariance dumps in binary and text form, restarts through the
 * start choice, damaged or mismatched dumps, the search state carried in a dump, and start files
 * of covariance matrices. Each test builds a small model in the registry, evaluates a point, then
 * dumps and restores it. run_stopping catches the platform::Stop that a failing read or write
 * throws and captures the screen, so a test can check the message. snapshot and scramble compare
 * the restored globals bit for bit after every value a restore sets has been overwritten.
 */
#include "covariance/dumps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../capture.hpp"
#include "../model_lookup.hpp"
#include "../scratch.hpp"
#include "control/reset_all.hpp"
#include "covariance/parameter_vector.hpp"
#include "input/getkeys.hpp"
#include "platform/stop.hpp"
#include "registry_fixture.hpp"

namespace {

using namespace covariances;
using namespace registry_fixture;
using testing_support::collected;

// Opened in binary mode so text dumps are compared byte for byte, without newline translation.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_all(const std::string& path, const std::string& bytes) {
  // The temporary stream truncates the file, so each case starts from exactly these bytes.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Result of run_stopping; stop is meaningful only when stopped is true, otherwise it keeps its
// default value.
struct Stopped {
  bool stopped = false;
  platform::Stop stop{};
  std::string screen;
};
// Runs action with stdout captured and turns a thrown platform::Stop into a returned value; any
// other exception still propagates. The screen text is read after the action whether or not it
// stopped.
Stopped run_stopping(const std::function<void()>& action) {
  testing_support::CaptureStdout capture;
  Stopped out;
  try {
    action();
  } catch (const platform::Stop& stop) {
    out.stopped = true;
    out.stop = stop;
  }
  out.screen = capture.text();
  return out;
}

// The state a dump carries, to compare bit for bit.
struct Snapshot {
  int dimxx, n_iter_best, n_iter, opt_stat, tot_v;
  double lv, bestlv;
  std::vector<std::vector<unsigned char>> matrices;  // pattern, nat, bestxx, xx bytes
  std::vector<int> counts;                            // rank, nxx, base per matrix
};
// Copies the raw object bytes of n elements, so two values compare equal only when every bit
// matches, which keeps apart NaNs with different payloads and 0.0 from -0.0.
template <class T>
std::vector<unsigned char> bytes_of(const T* p, std::size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return {b, b + n * sizeof(T)};
}
Snapshot snapshot() {
  // The brace order follows the field order of Snapshot; matrices and counts are filled per matrix
  // below.
  Snapshot s{DIMXX, N_ITER_BEST, N_ITER, OPT_STAT, TOT_V, LV, BESTLV, {}, {}};
  // V is indexed from 1, so this visits every matrix of the registry once.
  for (int iv = 1; iv <= TOT_V; ++iv) {
    const VRec& v = V(iv);
    s.matrices.push_back(bytes_of(v.pattern.data(), v.pattern.size()));
    s.matrices.push_back(bytes_of(v.nat.data(), v.nat.size()));
    s.matrices.push_back(bytes_of(v.bestxx.data(), v.bestxx.size()));
    s.matrices.push_back(bytes_of(v.xx.data(), v.xx.size()));
    for (int c : {v.rank, v.nxx, v.base}) s.counts.push_back(c);
  }
  return s;
}
void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.dimxx, b.dimxx);
  EXPECT_EQ(a.n_iter_best, b.n_iter_best);
  EXPECT_EQ(a.n_iter, b.n_iter);
  EXPECT_EQ(a.opt_stat, b.opt_stat);
  EXPECT_EQ(a.tot_v, b.tot_v);
  // LV and BESTLV are compared as bits rather than as doubles, so a restore must reproduce the
  // stored number exactly.
  EXPECT_EQ(std::memcmp(&a.lv, &b.lv, sizeof a.lv), 0);
  EXPECT_EQ(std::memcmp(&a.bestlv, &b.bestlv, sizeof a.bestlv), 0);
  EXPECT_EQ(a.matrices, b.matrices);
  EXPECT_EQ(a.counts, b.counts);
}

// Every value a restore sets, scrambled.
void scramble() {
  // Values that no dump holds, so a restore that skips any of them fails the comparison with the
  // snapshot.
  DIMXX = N_ITER_BEST = N_ITER = OPT_STAT = 0;
  LV = BESTLV = -1.0;
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    v.nat.fill(-7.0);
    v.xx.fill(-7.0);
    v.bestxx.fill(-7.0);
    v.pattern.fill(Logical{0});
    // base is not scrambled, so the counts comparison also checks that a restore leaves it
    // unchanged.
    v.rank = v.nxx = 0;
  }
}

// V(1): herd, one row. V(2): a two-row residual with every element free.
class CovarianceFiles : public testing_support::ScratchFolderTest {
protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // Same model as the tests that later reset the registry and rebuild it through model.
    model({{'R', trait_rows({1}, 1)}, {'E', trait_rows({1, 2}, 2)}});
  }
  // Names are set only after define_structures; COV(TOT_COV) is the last structure, here the
  // second.
  static void model(const std::vector<StructureSpec>& structures) {
    define_traits({{}, {}});
    define_structures(structures);
    COV(1).name = "herd";
    COV(TOT_COV).name = "residual";
    free_everything();
  }
  // A point with covariances, evaluated with objective value lv as evaluation n.
  static void evaluate(std::vector<double> point, double lv, int n) {
    // The point is split over the matrices in order (one value for herd, three for the residual),
    // and REPLACECOV rebuilds the matrices from it before LV and N_ITER are set as its result.
    SPLITPOINTXX(point);
    REPLACECOV(true);
    LV = lv;
    N_ITER = n;
  }
};

// The dump holds the best point: a later, worse evaluation does not replace it.
TEST_F(CovarianceFiles, DumpKeepsTheBestPointAndRestartRestoresItBitForBit) {
  // Both forms go through the same steps; SCOPED_TRACE tells which form a failure came from.
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "ascii");
    const std::string file = path(binary ? "run.cov-bin" : "run.cov-asc");
    const auto dump = [&] { binary ? COVSDUMPBIN(file) : COVSDUMPASCII(file); };
    // A BESTLV above any objective value used below, so the first evaluation is taken as the best
    // one.
    BESTLV = 999999995904.0;
    evaluate({0.7, 1.25, 0.5, 1.0}, 210.5, 1);
    OPT_STAT = 0;
    dump();
    // The best state is captured right after the first dump, before the worse evaluation
    // overwrites xx.
    const Snapshot best = snapshot();
    evaluate({0.9, 1.5, -0.25, 2.0}, 230.0, 2);
    dump();
    // After the second dump, the best values are still those of the first evaluation.
    EXPECT_EQ(BESTLV, 210.5);
    EXPECT_EQ(N_ITER_BEST, 1);
    // The file from the second dump, kept to compare with the one written from the restored state.
    const std::string written = read_all(file);
    scramble();
    binary ? RESTORECOVSBIN(file) : RESTORECOVSASCII(file);
    const Snapshot back = snapshot();
    // LV and N_ITER come back as the latest evaluation, while the best iteration stays at 1.
    EXPECT_EQ(LV, 230.0);
    EXPECT_EQ(N_ITER, 2);
    EXPECT_EQ(N_ITER_BEST, 1);
    // xx restarts from the best point.
    for (int iv = 1; iv <= 2; ++iv) {
      // After the restore each matrix's xx holds the same bytes as its bestxx.
      EXPECT_EQ(bytes_of(V(iv).xx.data(), V(iv).xx.size()), bytes_of(V(iv).bestxx.data(), V(iv).bestxx.size()));
    }
    EXPECT_EQ(back.counts, best.counts);
    // Only the binary form is held to an exact match of the best parameters here.
    if (binary) {
      // The best parameters are those of the first dump, bit for bit.
      for (std::size_t iv = 0; iv < 2; ++iv) EXPECT_EQ(back.matrices[4 * iv + 2], best.matrices[4 * iv + 2]);
    }
    // Written again, the restored state gives the same file, except the CPU seconds,
    // which go on from the stored value.
    dump();
    std::string again = read_all(file);
    std::string expected = written;
    if (binary) {
      // Record 1 (4 + 4 + 4 bytes), then record 2's marker, N_ITER_BEST, LV, BESTLV.
      constexpr std::size_t cpu_at = 12 + 4 + 4 + 8 + 8;
      // Offset 12 + 4 + 4 + 8 + 8 = 36; zeroing those 4 bytes in both copies leaves every other
      // byte to be compared.
      again.replace(cpu_at, 4, 4, '\0');
      expected.replace(cpu_at, 4, 4, '\0');
    } else {
      const auto mask_cpu = [](std::string& text) {
        // line2 is the first character of the heading line, the second line of the file.
        const std::size_t line2 = text.find('\n') + 1;
        std::istringstream words(text.substr(line2, text.find('\n', line2) - line2));
        // The heading holds 7 words; the fourth is the CPU seconds and is replaced by a fixed word
        // in both copies.
        std::string w[7];
        for (std::string& x : w) words >> x;
        w[3] = "CPU";
        std::string line;
        // Rebuilt with one space before each word, so both copies get the same spacing on that
        // line.
        for (const std::string& x : w) line += " " + x;
        // The rest of the file is kept from the newline that ends the heading.
        text = text.substr(0, line2) + line + text.substr(text.find('\n', line2));
      };
      mask_cpu(again);
      mask_cpu(expected);
    }
    EXPECT_EQ(again, expected);
  }
}

TEST_F(CovarianceFiles, BinaryDumpRoundTripIsExact) {
  // Values without a short decimal form, so only an exact binary round trip keeps every bit.
  evaluate({0.1 / 3.0, std::sqrt(2.0), -1.0 / 7.0, std::exp(1.0)}, 1.0 / 3.0, 7);
  const std::string file = path("x.cov-bin");
  COVSDUMPBIN(file);
  const Snapshot before = snapshot();
  scramble();
  RESTORECOVSBIN(file);
  // Compares every field of the snapshot bit for bit with the state before scrambling.
  expect_same(snapshot(), before);
}

TEST_F(CovarianceFiles, RestartThroughTheStartChoiceRebuildsTheMatrices) {
  evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
  // A copy of the residual matrix, to check that the restart rebuilds it to the same values.
  const Matrix residual = V(2).ori;
  const std::string file = path("old.cov-bin");
  COVSDUMPBIN(file);
  // The registry is cleared and the model defined again as in SetUp, so only the dump can bring
  // the values back.
  control::reset_all();
  printing::attach_listing(listing_);
  model({{'R', trait_rows({1}, 1)}, {'E', trait_rows({1, 2}, 2)}});
  // The restart key names the dump and its form; FILLCOVARIANCE then takes the start values from
  // it.
  getkeys::RESTART = {file, "bin"};
  FILLCOVARIANCE();
  EXPECT_EQ(DIMXX, 4);
  EXPECT_EQ(N_ITER, 3);
  // ori = U'U of U = [2 1; 0 3]: [4 2; 2 10].
  expect_matrix_near(V(2).ori, matrix({{4.0, 2.0}, {2.0, 10.0}}), 1e-12, "residual");
  expect_matrix_near(V(2).ori, residual, 1e-12, "as before the dump");
  // Herd's single root 0.5 gives the variance 0.5 squared, 0.25.
  EXPECT_NEAR(V(1).ori(1, 1), 0.25, 1e-15);
}

TEST_F(CovarianceFiles, DumpIntoAMissingFolderStops) {
  // Opening a file in a folder that does not exist fails, and the run stops with a nonzero status
  // and the file's name on the screen.
  const Stopped s = run_stopping([&] { COVSDUMPBIN(path("no/such/folder/x.cov-bin")); });
  ASSERT_TRUE(s.stopped);
  EXPECT_NE(s.stop.exit_status, 0);
  EXPECT_NE(s.screen.find("Problem opening file for write " + path("no/such/folder/x.cov-bin")), std::string::npos);
}

// Offsets of the payload of every record of a binary dump.
std::vector<std::size_t> payloads(const std::string& bytes) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at, 4);
    out.push_back(at + 4);
    at += 8 + n;
  }
  return out;
}

// Overwrites 4 bytes at offset at with a 32-bit integer in host byte order.
void put_int(std::string& bytes, std::size_t at, std::int32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

TEST_F(CovarianceFiles, DamagedBinaryDumpsStopWithAMessage) {
  evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
  const std::string file = path("x.cov-bin");
  COVSDUMPBIN(file);
  const std::string good = read_all(file);
  const std::vector<std::size_t> at = payloads(good);
  // Records: 1 DIMXX, 2 heading, 3-6 matrix 1, 7-10 matrix 2, 11 start, 12 level, 13 end.
  ASSERT_EQ(at.size(), 13U);
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, "the file ends before this record"},
      {"cut in a marker", [&] { return good.substr(0, 2); }, "inside a record length marker"},
      {"cut in the heading", [&] { return good.substr(0, 30); }, "heading in ReStoreCovs"},
      {"cut in a matrix", [&] { return good.substr(0, at[6] + 5); }, "V(Vs)  in ReStoreCovs"},
      {"cut at the last byte", [&] { return good.substr(0, good.size() - 1); }, "end of ReStoreCovs"},
      {"record of a wrong size",
       [&] {
         std::string b = good;
         // Record 2's opening marker is set to 32 and the last 4 bytes of its 36-byte payload
         // become the new closing marker; then the old closing marker is cut out, so the record is
         // whole but 4 bytes shorter than the reader expects.
         put_int(b, at[1] - 4, 32);
         put_int(b, at[1] + 32, 32);
         return b.substr(0, at[1] + 36) + b.substr(at[1] + 40);
       },
       "a record of 32 bytes, expected 36"},
      {"markers differ", [&] { std::string b = good; put_int(b, at[0] + 4, 9); return b; }, "markers differ"},
      {"pattern value 7", [&] { std::string b = good; put_int(b, at[3], 7); return b; }, "neither true nor false"},
      {"free elements miscounted", [&] { std::string b = good; put_int(b, at[6] + 20, 2); return b; }, "free elements"},
      {"not a number",
       [&] {
         std::string b = good;
         const double nan = std::numeric_limits<double>::quiet_NaN();
         // A quiet NaN over the first double of record 9.
         std::memcpy(b.data() + at[8], &nan, 8);
         return b;
       },
       "not a finite number"},
      {"more after the end that is no search state", [&] { return good + good.substr(0, 12); },
       "search state in ReStoreCovs"},
      {"impossible matrix size", [&] { std::string b = good; put_int(b, at[2] + 12, 1000000); return b; }, "1000000 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(file, c.bytes());
    const Stopped s = run_stopping([&] { RESTORECOVSBIN(file); });
    ASSERT_TRUE(s.stopped);
    // Every damaged binary dump stops with the same text, a nonzero status and the file's name on
    // the screen.
    EXPECT_EQ(s.stop.text, "Abort");
    EXPECT_NE(s.stop.exit_status, 0);
    EXPECT_NE(s.screen.find(c.message), std::string::npos) << s.screen;
    EXPECT_NE(s.screen.find(file), std::string::npos) << s.screen;
  }
}

TEST_F(CovarianceFiles, DamagedTextDumpsStopWithAMessage) {
  evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
  const std::string file = path("x.cov-asc");
  COVSDUMPASCII(file);
  std::vector<std::string> lines;
  {
    std::istringstream in(read_all(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // 1 DIMXX, 2 heading, 3-6 matrix 1, 7-10 matrix 2, 11 start, 12 level, 13 blank.
  ASSERT_EQ(lines.size(), 13U);
  // A newline follows every line, the last one too, so an unchanged list gives back the dumped
  // text.
  const auto join = [](std::vector<std::string> l) {
    std::string text;
    for (const std::string& x : l) text += x + "\n";
    return text;
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string message;
  };
  // lines is indexed from 0, so with(1, ...) replaces the heading, the second line of the file.
  auto with = [&](std::size_t k, std::string line) {
    std::vector<std::string> l = lines;
    l[k] = std::move(line);
    return l;
  };
  const std::vector<Case> cases = {
      {"cut after the heading", {lines.begin(), lines.begin() + 2}, "the file ends before this record"},
      {"garbage in the heading", with(1, " 3 50.0 x1 0 3 0 2"), "heading in ReStoreCovs"},
      {"a value missing from the heading", with(1, " 3 50.0 50.0 0 3 0"), "6 values in a record of 7"},
      {"a cut line of values", with(8, lines[8].substr(0, lines[8].size() - 4)), "columns, expected 72"},
      {"a pattern that is not logical", with(3, "X"), "V(Vs)  in ReStoreCovs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(file, join(c.lines));
    const Stopped s = run_stopping([&] { RESTORECOVSASCII(file); });
    ASSERT_TRUE(s.stopped);
    EXPECT_NE(s.stop.exit_status, 0);
    EXPECT_NE(s.screen.find(c.message), std::string::npos) << s.screen;
  }
}

// A search state whose numbers only an exact copy keeps: for the quasi-Newton search a
// lower factor with a positive diagonal, for average information a symmetric matrix; two
// evaluations since, the first at a singular point (no finite value) without gradient.
SearchState odd_search(SearchMethod method) {
  // The braces follow the field order of SearchState: method, round, large steps, the secant flag,
  // value, reach, largest step, point, gradient, curvature and the evaluations since.
  const bool secant = method == SearchMethod::quasi_newton;
  SearchState s{method, 7, 2, secant, 1.0 / 3.0, secant ? std::sqrt(2.0) : 0.0, secant ? 1e3 / 7.0 : 0.0,
                {0.1, -0.2 / 3.0, std::exp(1.0), 1e-300}, {1e-17, -2.0 / 9.0, 0.0, 5.5}, {}, {}};
  // Filled column by column, element (i, j) at i + 4j: for the quasi-Newton search zero above the
  // diagonal and 1/(1 + 4i) on it, otherwise 1/(1 + i + j), which is symmetric.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) s.curvature.push_back(secant ? (i < j ? 0.0 : 1.0 / (1 + i + 3 * j)) : 1.0 / (1 + i + j));
  // The first evaluation: a point whose canonical form flips the sign of its third value, an
  // infinite value, and neither gradient nor curvature.
  s.since.push_back({{0.5, 0.25, -1.0, 2.0}, {0.5, 0.25, 1.0, 2.0}, std::numeric_limits<double>::infinity(), {}, {}});
  // The second evaluation carries a gradient, and a curvature only for average information; with
  // the quasi-Newton search its curvature stays empty.
  s.since.push_back({{0.6, 0.2, 1.0 / 3.0, 2.5}, {0.6, 0.2, 1.0 / 3.0, 2.5}, -1.0 / 7.0, {1.0, 2.0, 3.0, 4.0},
                     secant ? std::vector<double>{} : s.curvature});
  return s;
}

template <class T>
std::vector<unsigned char> bytes_of_vector(const std::vector<T>& v) {
  return bytes_of(v.data(), v.size());
}

void expect_same_search(const SearchState& a, const SearchState& b) {
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.round, b.round);
  EXPECT_EQ(a.large_steps, b.large_steps);
  EXPECT_EQ(a.secant_updated, b.secant_updated);
  // The three doubles are packed into one vector so they are compared as bits in one check.
  EXPECT_EQ(bytes_of_vector(std::vector<double>{a.value, a.reach, a.max_step}),
            bytes_of_vector(std::vector<double>{b.value, b.reach, b.max_step}));
  EXPECT_EQ(bytes_of_vector(a.point), bytes_of_vector(b.point));
  EXPECT_EQ(bytes_of_vector(a.gradient), bytes_of_vector(b.gradient));
  EXPECT_EQ(bytes_of_vector(a.curvature), bytes_of_vector(b.curvature));
  ASSERT_EQ(a.since.size(), b.since.size());
  for (std::size_t k = 0; k < a.since.size(); ++k) {
    const SearchEvaluation &x = a.since[k], &y = b.since[k];
    // The values are compared as bits, so the first evaluation's infinity must come back as
    // infinity.
    EXPECT_EQ(bytes_of(&x.value, 1), bytes_of(&y.value, 1));
    for (const auto& [u, v] : {std::pair{&x.point, &y.point}, std::pair{&x.canonical, &y.canonical},
                               std::pair{&x.gradient, &y.gradient}, std::pair{&x.curvature, &y.curvature}}) {
      EXPECT_EQ(bytes_of_vector(*u), bytes_of_vector(*v));
    }
  }
}

// The search state goes into both forms of the dump and comes back bit for bit, beside
// the registry's records; a dump without one (a sampler's, or an older one) restores none.
TEST_F(CovarianceFiles, SearchStateComesBackBitForBitFromBothForms) {
  for (const bool binary : {true, false}) {
    for (const SearchMethod method : {SearchMethod::quasi_newton, SearchMethod::average_information, SearchMethod::none}) {
      SCOPED_TRACE(std::string(binary ? "binary " : "ascii ") + std::to_string(static_cast<int>(method)));
      evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
      const std::string file = path(binary ? "x.cov-bin" : "x.cov-asc");
      // With no method the default, empty state is dumped.
      const SearchState written = method == SearchMethod::none ? SearchState{} : odd_search(method);
      SEARCH = written;
      binary ? COVSDUMPBIN(file) : COVSDUMPASCII(file);
      const Snapshot before = snapshot();
      // SEARCH is overwritten with another state before the restore, so a dump without a state
      // must clear SEARCH to match the default one.
      SEARCH = odd_search(SearchMethod::quasi_newton);
      scramble();
      binary ? RESTORECOVSBIN(file) : RESTORECOVSASCII(file);
      expect_same(snapshot(), before);
      expect_same_search(SEARCH, written);
    }
  }
}

// Only a REML search continues a search: a sampler restarting from a REML dump does not
// carry the state into its own dumps.
TEST_F(CovarianceFiles, SamplersDropTheSearchState) {
  evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
  const std::string file = path("x.cov-bin");
  SEARCH = odd_search(SearchMethod::quasi_newton);
  COVSDUMPBIN(file);
  // The method key is set to GI before the restore, and the restored SEARCH is then empty.
  getkeys::METHOD = "GI";
  RESTORECOVSBIN(file);
  EXPECT_EQ(SEARCH.method, SearchMethod::none);
  EXPECT_TRUE(SEARCH.since.empty());
}

TEST_F(CovarianceFiles, DamagedSearchStatesStopWithAMessage) {
  evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
  const std::string file = path("x.cov-bin");
  SEARCH = odd_search(SearchMethod::quasi_newton);
  COVSDUMPBIN(file);
  const std::string good = read_all(file);
  const std::vector<std::size_t> at = payloads(good);
  // Records 1-13 as without a state; 14 the state's heading, 15 point, 16 gradient,
  // 17 factor; then per evaluation its flags and value, point, canonical point, gradient.
  ASSERT_EQ(at.size(), 13U + 4U + 3U + 4U);
  // at[13] is record 14, the state's heading, and at[16] record 17, the factor.
  const std::size_t heading = at[13], factor = at[16];
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a later layout", [&](std::string& b) { put_int(b, heading, 2); }, "its layout 2 is not the layout 1"},
      {"an unknown method", [&](std::string& b) { put_int(b, heading + 4, 3); }, "impossible counts"},
      {"parameters of another model", [&](std::string& b) { put_int(b, heading + 8, 5); }, "impossible counts"},
      {"more evaluations than the file holds", [&](std::string& b) { put_int(b, heading + 28, 1000000); },
       "impossible counts"},
      {"a zero on the factor's diagonal",
       [&](std::string& b) {
         const double zero = 0.0;
         std::memcpy(b.data() + factor + 5 * 8, &zero, 8);  // L(2, 2)
       },
       "not one the search could have built"},
      {"a value above the factor's diagonal",
       [&](std::string& b) {
         const double one = 1.0;
         std::memcpy(b.data() + factor + 4 * 8, &one, 8);  // L(1, 2)
       },
       "not one the search could have built"},
      {"an evaluation's flag 2", [&](std::string& b) { put_int(b, at[17], 2); }, "impossible flags"},
      {"a curvature with the quasi-Newton search", [&](std::string& b) { put_int(b, at[17] + 4, 1); },
       "impossible flags"},
      {"cut inside the evaluations", [&](std::string& b) { b.resize(at[19] + 3); }, "search state in ReStoreCovs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    write_all(file, bytes);
    const Stopped s = run_stopping([&] { RESTORECOVSBIN(file); });
    ASSERT_TRUE(s.stopped);
    EXPECT_NE(s.stop.exit_status, 0);
    EXPECT_NE(s.screen.find(c.message), std::string::npos) << s.screen;
    EXPECT_NE(s.screen.find(file), std::string::npos) << s.screen;
  }
}

TEST_F(CovarianceFiles, DumpOfAnotherModelDoesNotFit) {
  evaluate({0.5, 2.0, 1.0, 3.0}, 50.0, 3);
  const std::string file = path("x.cov-bin");
  // The dump holds two matrices: herd with one row and the residual with two.
  COVSDUMPBIN(file);
  struct Case {
    std::string name;
    std::vector<StructureSpec> structures;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one matrix more", {{'R', trait_rows({1}, 1)}, {'R', trait_rows({1}, 2)}, {'E', trait_rows({1, 2}, 3)}},
       "it holds 2 covariance matrices, the model has 3."},
      {"a residual of other size", {{'R', trait_rows({1}, 1)}, {'E', trait_rows({1, 2, 1}, 2)}},
       "matrix 2 of residual has 2 rows, the model 3."},
      {"a row the model does not have", {{'R', trait_rows({1}, 1)}, {'E', trait_rows({1, 2}, 2), 1, true, "10"}},
       "estimates row 2, which the model does not have."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::reset_all();
    printing::attach_listing(listing_);
    model(c.structures);
    const Stopped s = run_stopping([&] { RESTORECOVSBIN(file); });
    ASSERT_TRUE(s.stopped);
    // A dump that does not fit the model stops with ERROR, not with the Abort of a damaged file.
    EXPECT_EQ(s.stop.text, "ERROR");
    EXPECT_NE(s.screen.find("Restart file " + file + " does not fit the model of this run:"), std::string::npos);
    EXPECT_NE(s.screen.find(c.message), std::string::npos) << s.screen;
  }
}

// ---- Start files ---------------------------------------------------------------------

class StartFile : public CovarianceFiles {
protected:
  // Writes text as start.txt in the scratch folder, names it in the USER key as an ascii file, and
  // reads it under run_stopping.
  Stopped read_start(const std::string& text) {
    write("start.txt", text);
    getkeys::USER = {path("start.txt"), "ascii"};
    return run_stopping([] { READSTARTCOVS(); });
  }
};

// A zero covariance in the residual block fixes it at zero: two residual parameters,
// the roots of 1 and 2 on the diagonal; herd's 0.25 has the root 0.5.
TEST_F(StartFile, ZeroCovarianceFixesTheElement) {
  const Stopped s = read_start("link = herd\n 0.25\n\nlink=residual form=full\n 1.0 0.0\n 0.0 2.0\n");
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_EQ(V(2).nxx, 2);
  EXPECT_EQ(V(2).pattern(1, 2), 0);
  EXPECT_EQ(V(2).pattern(2, 1), 0);
  // DIMXX counts herd's one parameter and the residual's two diagonal ones.
  EXPECT_EQ(DIMXX, 3);
  EXPECT_NEAR(V(1).xx(1), 0.5, 1e-15);
  EXPECT_NEAR(V(2).xx(1), 1.0, 1e-15);
  EXPECT_NEAR(V(2).xx(2), std::sqrt(2.0), 1e-15);
}

// Natural-scale values are divided by scale(i) x scale(j): with scales 2 and 3,
// [4 3; 3 9] becomes [1 0.5; 0.5 1]; "upper" rows are 1..n, then 2..n.
TEST_F(StartFile, NaturalScaleValuesAreScaledToTheAnalysis) {
  COV(2).scale(1) = 2.0;
  COV(2).scale(2) = 3.0;
  const Stopped s = read_start("link=herd type=rat\n0.25\nlink=residual type=nat form=upper\n4 3\n9\n");
  ASSERT_FALSE(s.stopped) << s.screen;
  expect_matrix_near(V(2).ori, matrix({{1.0, 0.5}, {0.5, 1.0}}), 1e-15, "residual");
  // The covariance of 0.5 is not zero, so all three residual elements stay free.
  EXPECT_EQ(V(2).nxx, 3);
}

// The block for level 1 stands for every level of a nested structure until a level's
// own block replaces it.
TEST_F(StartFile, LevelOneIsCopiedToTheOtherLevels) {
  control::reset_all();
  printing::attach_listing(listing_);
  // The third value gives herd 3 levels, so TOT_V is 4: herd's levels in V(1) to V(3) and the
  // residual in V(4).
  model({{'R', trait_rows({1}, 1), 3}, {'E', trait_rows({1, 2}, 2)}});
  ASSERT_EQ(TOT_V, 4);
  const Stopped s = read_start(
      "link=herd level=1\n2.0\nlink=herd level=3\n5.0\nlink=residual\n1\n0.5 1\nlink=residual\n1\n0 3\n");
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_EQ(V(1).ori(1, 1), 2.0);
  EXPECT_EQ(V(2).ori(1, 1), 2.0);
  EXPECT_EQ(V(3).ori(1, 1), 5.0);
  // The later residual block replaced the first one, covariance fixed at zero.
  EXPECT_EQ(V(4).nxx, 2);
  // 3 herd parameters plus the residual's two diagonal roots.
  EXPECT_EQ(DIMXX, 5);
}

TEST_F(StartFile, TooFewBlocksStop) {
  const Stopped s = read_start("link=herd\n0.25\n\n\n");
  ASSERT_TRUE(s.stopped);
  EXPECT_EQ(s.stop.text, "Abort");
  // The message is followed directly by the path, with no space between.
  EXPECT_NE(s.screen.find("There is not enough covariances:" + path("start.txt")), std::string::npos);
}

TEST_F(StartFile, HeadingWithoutANameStops) {
  const Stopped s = read_start("level=1\n0.25\n");
  ASSERT_TRUE(s.stopped);
  // A heading with no link name stops at once with its own text.
  EXPECT_EQ(s.stop.text, "ERROR: reading starting values");
  EXPECT_NE(s.screen.find("Name for covariance matrix should appear before matrix"), std::string::npos);
}

// Mistakes in headings and matrices are collected and stop the run after the file.
TEST_F(StartFile, WrongHeadingsAndMatricesAreCollected) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong level", "link=herd level=2\n0.25\nlink=residual\n1\n0 1\n", "Level 2  is not appropriate for cov: herd"},
      {"misspelled name", "link=hrd\n0.25\n", "Covariance name misspelled! hrd"},
      {"unknown word", "link=herd lvel=1\n0.25\n", "Unknown word in the heading of a starting matrix: lvel"},
      {"level not a number", "link=herd level=one\n0.25\n", "Level of a starting matrix is not a whole number: one"},
      {"unknown type", "link=herd type=abc\n0.25\n", "Type of starting values must be nat or rat, not abc (cov: herd)"},
      {"unknown form", "link=herd form=band\n0.25\n",
       "Form of starting values must be upper, lower, diag or full, not band (cov: herd)"},
      {"not symmetric", "link=herd\n1\nlink=residual form=full\n1 0.5\n0.4 1\n",
       "Starting matrix of residual level 1 is not symmetric"},
      {"not positive definite", "link=herd\n1\nlink=residual\n1\n2 1\n",
       "Starting matrix of residual level 1 is not positive definite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys are reset before each case so that none carries over from the case before.
    getkeys::reset();
    const Stopped s = read_start(c.text);
    ASSERT_TRUE(s.stopped);
    EXPECT_NE(s.stop.exit_status, 0);
    const std::vector<std::string> messages = collected();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end())
        << (messages.empty() ? "nothing collected" : messages.front());
  }
}

TEST_F(StartFile, ValuesForRowsTheStructureDoesNotHaveAreRejected) {
  control::reset_all();
  printing::attach_listing(listing_);
  // The residual's second row is absent, yet the start matrix gives values in it.
  model({{'R', trait_rows({1}, 1)}, {'E', trait_rows({1, 2}, 2), 1, true, "10"}});
  const Stopped s = read_start("link=herd\n1\nlink=residual\n1\n0.5 1\n");
  ASSERT_TRUE(s.stopped);
  const std::vector<std::string> messages = collected();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Starting matrix of residual level 1 has values in absent rows");
}

TEST_F(StartFile, GarbageNumbersStop) {
  // The x is the fourth character of the value, so the message names column 4.
  const Stopped s = read_start("link=herd\n0.2x5\n");
  ASSERT_TRUE(s.stopped);
  EXPECT_EQ(s.stop.text, "Abort");
  // The file, the matrix, the row and column of the value, and what is wrong with it.
  EXPECT_NE(s.screen.find("By reading covariance matrix from file " + path("start.txt") +
                          ": herd level 1, row 1, column 4: invalid character in a numeric field"),
            std::string::npos)
      << s.screen;
}

}  // namespace
