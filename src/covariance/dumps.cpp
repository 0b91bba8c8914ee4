#include "covariance/dumps.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/scaling.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "linalg/matrices.hpp"
#include "platform/format.hpp"
#include "platform/records.hpp"
#include "platform/replace_file.hpp"
#include "platform/stop.hpp"

namespace covariances {

namespace {

using platform::InItem;
using platform::OutItem;

// Items of the text dump's matrix records: up to this many values a line.
constexpr int VALUES_PER_LINE = 300;
constexpr std::string_view PATTERN_FORMAT = "(300L1)";
constexpr int PATTERN_WIDTH = 1;
constexpr std::string_view VALUE_FORMAT = "(300E18.8)";
constexpr int VALUE_WIDTH = 18;
constexpr std::size_t HEADING_LENGTH = 200;

// ---- The contents of a dump, whatever its form ------------------------------------------

struct DumpHeading {
  int dimxx = 0;
  int n_iter_best = 0;
  double lv = 0.0;
  double bestlv = 0.0;
  int cpu_seconds = 0;
  int n_iter = 0;
  int opt_stat = 0;
  int tot_v = 0;
};

struct DumpMatrix {
  int position = 0;
  int nbest = 0;  // elements of bestxx
  int rank = 0;
  int length = 0;
  int base = 0;
  int nxx = 0;
  Pattern pattern{};
  Matrix nat{};
  FVec<double> bestxx{1};
};

struct Dump {
  DumpHeading heading;
  std::vector<DumpMatrix> matrices;
  std::vector<int> start;
  std::vector<int> level;
  SearchState search;
};

// The search part of a dump follows its last record. Its heading opens with the version of
// its layout, so that a later layout is refused rather than misread.
constexpr int SEARCH_LAYOUT = 1;
constexpr std::string_view SEARCH_CONTEXT = "search state in ReStoreCovs";

// The integers and reals of the search part's heading, in their order in the record.
struct SearchHeading {
  std::array<int, 8> counts{};  // layout, method, n, round, large steps, secant updated,
                                // values of the curvature, evaluations since
  std::array<double, 3> reals{};  // value, reach, maximum step
};

SearchHeading search_heading(const SearchState& s) {
  return {{SEARCH_LAYOUT, static_cast<int>(s.method), static_cast<int>(s.point.size()), s.round, s.large_steps,
           s.secant_updated ? 1 : 0, static_cast<int>(s.curvature.size()), static_cast<int>(s.since.size())},
          {s.value, s.reach, s.max_step}};
}

// Whether an evaluation since the state holds its gradient, its curvature and a finite
// value. A point where the matrices are singular has none: its value is written as 0 and
// read back as infinite, which the search rejects alike (a text holds no infinity).
std::array<int, 3> evaluation_flags(const SearchEvaluation& e) {
  return {e.gradient.empty() ? 0 : 1, e.curvature.empty() ? 0 : 1, std::isfinite(e.value) ? 1 : 0};
}

double written_value(const SearchEvaluation& e) { return std::isfinite(e.value) ? e.value : 0.0; }

Dump current_dump() {
  Dump dump;
  dump.heading = {DIMXX, N_ITER_BEST, LV, BESTLV, printing::CPUTIME, N_ITER, OPT_STAT, TOT_V};
  for (int iv = 1; iv <= TOT_V; ++iv) {
    const VRec& v = V(iv);
    dump.matrices.push_back({iv, static_cast<int>(v.bestxx.size()), v.rank,
                             static_cast<int>(v.pattern.rows()), v.base, v.nxx, v.pattern, v.nat,
                             v.bestxx});
  }
  for (int s = 1; s <= TOT_COV; ++s) {
    dump.start.push_back(COV(s).start);
    dump.level.push_back(COV(s).level);
  }
  dump.search = SEARCH;
  return dump;
}

template <class T>
std::span<const T> values_of(const platform::FMat<T>& m) {
  return {m.data(), static_cast<std::size_t>(m.rows() * m.cols())};
}

// ---- Writing ----------------------------------------------------------------------------

// A record the binary layout cannot hold stops the run here; a failure of the file itself
// is kept by the file and reported, with the system's text, when the dump is put in place.
void write_record(std::ostream& out, const platform::RecordBuilder& record, const std::string& file) {
  const platform::IoError error = platform::write_unformatted(out, record.bytes());
  if (error && out) printing::IOS_ERR(1, "Problem writing file " + file + ": " + error.reason);
}

void write_values(std::ostream& out, std::span<const double> values, const std::string& file) {
  write_record(out, platform::RecordBuilder().put(values), file);
}

void write_binary_search(std::ostream& out, const SearchState& search, const std::string& file) {
  const SearchHeading h = search_heading(search);
  std::array<std::int32_t, 8> counts{};
  std::copy(h.counts.begin(), h.counts.end(), counts.begin());
  write_record(out,
               platform::RecordBuilder()
                   .put(std::span<const std::int32_t>(counts))
                   .put(std::span<const double>(h.reals)),
               file);
  write_values(out, search.point, file);
  write_values(out, search.gradient, file);
  write_values(out, search.curvature, file);
  for (const SearchEvaluation& e : search.since) {
    const std::array<int, 3> flags = evaluation_flags(e);
    const std::array<std::int32_t, 3> counts{flags[0], flags[1], flags[2]};
    write_record(out,
                 platform::RecordBuilder().put(std::span<const std::int32_t>(counts)).put(written_value(e)),
                 file);
    write_values(out, e.point, file);
    write_values(out, e.canonical, file);
    if (flags[0] != 0) write_values(out, e.gradient, file);
    if (flags[1] != 0) write_values(out, e.curvature, file);
  }
}

void write_binary(std::ostream& out, const Dump& dump, const std::string& file) {
  const DumpHeading& h = dump.heading;
  write_record(out, platform::RecordBuilder().put<std::int32_t>(h.dimxx), file);
  write_record(out,
               platform::RecordBuilder()
                   .put<std::int32_t>(h.n_iter_best)
                   .put(h.lv)
                   .put(h.bestlv)
                   .put<std::int32_t>(h.cpu_seconds)
                   .put<std::int32_t>(h.n_iter)
                   .put<std::int32_t>(h.opt_stat)
                   .put<std::int32_t>(h.tot_v),
               file);
  for (const DumpMatrix& m : dump.matrices) {
    const std::array<std::int32_t, 6> counts{m.position, m.nbest, m.rank, m.length, m.base, m.nxx};
    write_record(out, platform::RecordBuilder().put(std::span<const std::int32_t>(counts)), file);
    std::vector<std::int32_t> flags;
    for (Logical flag : values_of(m.pattern)) flags.push_back(flag != 0 ? 1 : 0);
    write_record(out, platform::RecordBuilder().put(std::span<const std::int32_t>(flags)), file);
    write_record(out, platform::RecordBuilder().put(values_of(m.nat)), file);
    write_record(out, platform::RecordBuilder().put(m.bestxx.span()), file);
  }
  write_record(out, platform::RecordBuilder().put(std::span<const std::int32_t>(dump.start)), file);
  write_record(out, platform::RecordBuilder().put(std::span<const std::int32_t>(dump.level)), file);
  write_record(out, platform::RecordBuilder().put(' '), file);
  if (dump.search.method != SearchMethod::none) write_binary_search(out, dump.search, file);
}

void write_lines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) out << line << '\n';
}

// The search part in the shortest form that reads back to the same numbers: a restarted
// search must take the very steps of the run it continues.
void write_exact(std::ostream& out, std::span<const double> values) {
  out << platform::write_list(std::vector<OutItem>(values.begin(), values.end())) << '\n';
}

void write_ascii_search(std::ostream& out, const SearchState& search) {
  const SearchHeading h = search_heading(search);
  std::vector<OutItem> heading(h.counts.begin(), h.counts.end());
  heading.insert(heading.end(), h.reals.begin(), h.reals.end());
  out << platform::write_list(heading) << '\n';
  write_exact(out, search.point);
  write_exact(out, search.gradient);
  write_exact(out, search.curvature);
  for (const SearchEvaluation& e : search.since) {
    const std::array<int, 3> flags = evaluation_flags(e);
    out << platform::write_list({flags[0], flags[1], flags[2], written_value(e)}) << '\n';
    write_exact(out, e.point);
    write_exact(out, e.canonical);
    if (flags[0] != 0) write_exact(out, e.gradient);
    if (flags[1] != 0) write_exact(out, e.curvature);
  }
}

void write_ascii(std::ostream& out, const Dump& dump) {
  const DumpHeading& h = dump.heading;
  out << platform::write_list({h.dimxx}) << '\n';
  out << platform::write_list({h.n_iter_best, h.lv, h.bestlv, h.cpu_seconds, h.n_iter, h.opt_stat,
                               h.tot_v})
      << '\n';
  for (const DumpMatrix& m : dump.matrices) {
    out << platform::write_list({m.position, m.nbest, m.rank, m.length, m.base, m.nxx}) << '\n';
    std::vector<OutItem> flags;
    for (Logical flag : values_of(m.pattern)) flags.emplace_back(flag != 0);
    write_lines(out, platform::write_records(PATTERN_FORMAT, flags));
    const std::span<const double> nat = values_of(m.nat);
    write_lines(out, platform::write_records(VALUE_FORMAT, std::vector<OutItem>(nat.begin(), nat.end())));
    if (m.nbest > 0) {
      write_lines(out, platform::write_records(
                           VALUE_FORMAT, std::vector<OutItem>(m.bestxx.data(), m.bestxx.data() + m.nbest)));
    }
  }
  std::vector<OutItem> start(dump.start.begin(), dump.start.end());
  std::vector<OutItem> level(dump.level.begin(), dump.level.end());
  out << platform::write_list(start) << '\n' << platform::write_list(level) << '\n';
  out << platform::write_list({" "}) << '\n';
  if (dump.search.method != SearchMethod::none) write_ascii_search(out, dump.search);
}

enum class DumpForm { binary, ascii };

// The best point recorded, the CPU time brought up to date, and the file replaced only
// once the new one is complete.
void write_dump(const std::string& file, DumpForm form) {
  POINTTOBESTXX();
  std::string cpu;
  printing::CPUZEIT(cpu);
  const Dump dump = current_dump();
  platform::FileReplacement out(file);
  printing::IOS_ERR(out.error(), "Problem opening file for write " + file);
  if (form == DumpForm::binary) {
    write_binary(out.stream(), dump, file);
  } else {
    write_ascii(out.stream(), dump);
  }
  printing::commit_written(out);
}

// ---- Reading ----------------------------------------------------------------------------

// A damaged file: the place and what is wrong, then the run stops (IOS_ERR stops for a
// non-zero status).
[[noreturn]] void damaged(const std::string& file, std::string_view context, std::string_view reason) {
  printing::IOS_ERR(1, std::string(context) + " (" + file + "): " + std::string(reason));
  platform::STOP("Abort");
}

// Reads the records of one form. Each reader checks the shape of its records; the
// meaning of the values is checked afterwards, the same for both forms.
class BinaryReader {
public:
  BinaryReader(std::istream& in, const std::string& file) : in_(in), file_(file) {}

  // The next record, which must hold `bytes` bytes (any multiple of `unit` when bytes is 0).
  platform::RecordCursor record(std::string_view context, std::size_t bytes, std::size_t unit = 1) {
    bool end_of_file = false;
    if (pending_) {
      pending_ = false;
    } else if (const platform::IoError error = platform::read_unformatted(in_, bytes_, end_of_file)) {
      damaged(file_, context, error.reason);
    }
    if (end_of_file) damaged(file_, context, "the file ends before this record");
    if ((bytes > 0 && bytes_.size() != bytes) || bytes_.size() % unit != 0) {
      damaged(file_, context, "a record of " + std::to_string(bytes_.size()) + " bytes, expected " +
                                  (bytes > 0 ? std::to_string(bytes) : "a multiple of " + std::to_string(unit)));
    }
    return platform::RecordCursor(bytes_);
  }

  void heading(DumpHeading& h) {
    platform::RecordCursor first = record("heading in ReStoreCovs", 4);
    get(first, h.dimxx);
    platform::RecordCursor second = record("heading in ReStoreCovs", 36);
    get(second, h.n_iter_best);
    second.get(h.lv);
    second.get(h.bestlv);
    for (int* item : {&h.cpu_seconds, &h.n_iter, &h.opt_stat, &h.tot_v}) get(second, *item);
  }

  void counts(DumpMatrix& m) {
    platform::RecordCursor cursor = record("V(Vs)  in ReStoreCovs", 24);
    for (int* item : {&m.position, &m.nbest, &m.rank, &m.length, &m.base, &m.nxx}) get(cursor, *item);
  }

  void pattern(std::span<Logical> flags, std::span<std::int32_t> raw) {
    record("V(Vs)  in ReStoreCovs", raw.size_bytes()).get(raw);
    std::transform(raw.begin(), raw.end(), flags.begin(),
                   [](std::int32_t flag) { return static_cast<Logical>(flag == 0 ? 0 : flag == 1 ? 1 : 2); });
  }

  void values(std::string_view context, std::span<double> values) {
    record(context, values.size_bytes()).get(values);
  }

  std::vector<int> integers(std::string_view context) {
    platform::RecordCursor cursor = record(context, 0, sizeof(std::int32_t));
    std::vector<int> out(cursor.remaining() / sizeof(std::int32_t));
    for (int& item : out) get(cursor, item);
    return out;
  }

  // The last record of the matrices; true when a search part follows it.
  bool last(std::string_view context) {
    record(context, 1);
    bool end_of_file = false;
    if (const platform::IoError error = platform::read_unformatted(in_, bytes_, end_of_file)) {
      damaged(file_, SEARCH_CONTEXT, error.reason);
    }
    pending_ = !end_of_file;
    return pending_;
  }

  // One record of these integers, then these reals.
  void numbers(std::string_view context, std::span<int> integers, std::span<double> reals) {
    platform::RecordCursor cursor = record(context, integers.size() * sizeof(std::int32_t) + reals.size_bytes());
    for (int& item : integers) get(cursor, item);
    cursor.get(reals);
  }

  void exact_values(std::string_view context, std::span<double> values) { this->values(context, values); }

  void end(std::string_view context) {
    bool end_of_file = false;
    if (platform::read_unformatted(in_, bytes_, end_of_file) || !end_of_file) {
      damaged(file_, context, "the file goes on after the last record");
    }
  }

private:
  static void get(platform::RecordCursor& cursor, int& value) {
    std::int32_t item = 0;
    cursor.get(item);
    value = item;
  }

  std::istream& in_;
  const std::string& file_;
  std::vector<std::byte> bytes_;
  bool pending_ = false;  // bytes_ holds a record read ahead and not yet taken
};

// Words of a list-directed record (the dumps never hold quoted texts).
std::size_t count_words(std::string_view line) {
  std::size_t words = 0;
  bool inside = false;
  for (char c : line) {
    const bool separator = c == ' ' || c == ',' || c == '\t' || c == '\r';
    if (!separator && !inside) ++words;
    inside = !separator;
  }
  return words;
}

class AsciiReader {
public:
  AsciiReader(std::istream& in, const std::string& file) : in_(in), file_(file) {}

  std::string line(std::string_view context) {
    std::string text;
    if (pending_) {
      pending_ = false;
      return std::move(ahead_);
    }
    if (!std::getline(in_, text)) damaged(file_, context, "the file ends before this record");
    return text;
  }

  // One list-directed record of exactly items.size() values.
  void list(std::string_view context, std::span<const InItem> items) {
    const std::string text = line(context);
    const std::size_t words = count_words(text);
    if (words != items.size()) {
      damaged(file_, context,
              std::to_string(words) + " values in a record of " + std::to_string(items.size()));
    }
    std::size_t done = 0;
    if (const platform::IoError error = platform::read_list(text, items, done)) {
      damaged(file_, context, error.reason + " in \"" + text + "\"");
    }
  }

  void heading(DumpHeading& h) {
    list("heading in ReStoreCovs", {{InItem(h.dimxx)}});
    list("heading in ReStoreCovs", {{InItem(h.n_iter_best), InItem(h.lv), InItem(h.bestlv),
                                     InItem(h.cpu_seconds), InItem(h.n_iter), InItem(h.opt_stat),
                                     InItem(h.tot_v)}});
  }

  void counts(DumpMatrix& m) {
    list("V(Vs)  in ReStoreCovs", {{InItem(m.position), InItem(m.nbest), InItem(m.rank),
                                    InItem(m.length), InItem(m.base), InItem(m.nxx)}});
  }

  void pattern(std::span<Logical> flags) {
    const std::unique_ptr<bool[]> read(new bool[flags.size()]());
    std::vector<InItem> items;
    for (std::size_t k = 0; k < flags.size(); ++k) items.emplace_back(read[k]);
    formatted("V(Vs)  in ReStoreCovs", PATTERN_FORMAT, PATTERN_WIDTH, items);
    for (std::size_t k = 0; k < flags.size(); ++k) flags[k] = read[k] ? 1 : 0;
  }

  void values(std::string_view context, std::span<double> values) {
    std::vector<InItem> items(values.begin(), values.end());
    formatted(context, VALUE_FORMAT, VALUE_WIDTH, items);
  }

  std::vector<int> integers(std::string_view context) {
    const std::string text = line(context);
    std::vector<int> out(count_words(text));
    std::vector<InItem> items(out.begin(), out.end());
    std::size_t done = 0;
    if (const platform::IoError error = platform::read_list(text, items, done)) {
      damaged(file_, context, error.reason + " in \"" + text + "\"");
    }
    return out;
  }

  // The last record of the matrices; true when a search part follows it (blank lines
  // after it are no part).
  bool last(std::string_view context) {
    line(context);
    while (std::getline(in_, ahead_)) {
      if (!aux_routines::is_blank(ahead_)) {
        pending_ = true;
        return true;
      }
    }
    return false;
  }

  void numbers(std::string_view context, std::span<int> integers, std::span<double> reals) {
    std::vector<InItem> items(integers.begin(), integers.end());
    items.insert(items.end(), reals.begin(), reals.end());
    list(context, items);
  }

  // Values written in the shortest exact form, all on one line.
  void exact_values(std::string_view context, std::span<double> values) {
    list(context, std::vector<InItem>(values.begin(), values.end()));
  }

  void end(std::string_view context) {
    std::string rest;
    while (std::getline(in_, rest)) {
      if (!aux_routines::is_blank(rest)) damaged(file_, context, "the file goes on after the last record");
    }
  }

private:
  // Lines of up to 300 fields of `width` columns each; every line must be complete, so
  // a cut line is never read as zeros.
  void formatted(std::string_view context, std::string_view format, int width, std::span<const InItem> items) {
    const platform::Format& one_line = platform::format_or_stop(format);
    for (std::size_t first = 0; first < items.size(); first += VALUES_PER_LINE) {
      const std::size_t count = std::min<std::size_t>(VALUES_PER_LINE, items.size() - first);
      const std::string text = line(context);
      if (aux_routines::trim_right(text).size() != count * static_cast<std::size_t>(width)) {
        damaged(file_, context, "a line of " + std::to_string(aux_routines::trim_right(text).size()) +
                                    " columns, expected " + std::to_string(count * width));
      }
      if (const platform::IoError error = platform::read_record(one_line, text, items.subspan(first, count))) {
        damaged(file_, context, error.reason + " in column " + std::to_string(error.column));
      }
    }
  }

  std::istream& in_;
  const std::string& file_;
  std::string ahead_;     // a line read ahead
  bool pending_ = false;  // ahead_ not yet taken
};

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

// The counts of a matrix must describe its own pattern before anything is allocated
// for it; the file's size bounds the matrix (every element takes at least one byte).
void check_counts(const DumpMatrix& m, int expected_position, std::uintmax_t file_bytes, const std::string& file) {
  const std::string context = "V(Vs)  in ReStoreCovs";
  if (m.position != expected_position || m.base != expected_position) {
    damaged(file, context, "matrix " + std::to_string(m.position) + " with base " + std::to_string(m.base) +
                               " where matrix " + std::to_string(expected_position) + " belongs");
  }
  const auto square = static_cast<std::uintmax_t>(std::max(m.length, 0)) * static_cast<std::uintmax_t>(std::max(m.length, 0));
  if (m.length < 1 || square > file_bytes) {
    damaged(file, context, "matrix " + std::to_string(m.position) + " has " + std::to_string(m.length) + " rows");
  }
  if (m.nxx < 1 || m.nbest != m.nxx || static_cast<std::uintmax_t>(m.nxx) > (square + static_cast<std::uintmax_t>(m.length)) / 2) {
    damaged(file, context, "matrix " + std::to_string(m.position) + " has " + std::to_string(m.nbest) +
                               " parameters and " + std::to_string(m.nxx) + " free elements");
  }
}

// The pattern must be a symmetric set of true and false values with nxx free elements
// on and above the diagonal in rank rows.
void check_pattern(const DumpMatrix& m, const std::string& file) {
  const std::string context = "V(Vs)  in ReStoreCovs";
  int free_elements = 0;
  int rows = 0;
  for (long j = 1; j <= m.length; ++j) {
    bool present = false;
    for (long i = 1; i <= m.length; ++i) {
      const Logical flag = m.pattern(i, j);
      if (flag > 1) damaged(file, context, "a pattern value that is neither true nor false");
      if (flag != m.pattern(j, i)) damaged(file, context, "the pattern of matrix " + std::to_string(m.position) + " is not symmetric");
      present = present || flag != 0;
      if (i <= j && flag != 0) ++free_elements;
    }
    rows += present ? 1 : 0;
  }
  if (free_elements != m.nxx || rows != m.rank) {
    damaged(file, context, "the pattern of matrix " + std::to_string(m.position) + " has " +
                               std::to_string(free_elements) + " free elements in " + std::to_string(rows) +
                               " rows, the counts say " + std::to_string(m.nxx) + " and " +
                               std::to_string(m.rank));
  }
}

[[noreturn]] void damaged_search(const std::string& file, std::string_view reason) {
  damaged(file, SEARCH_CONTEXT, reason);
}

std::vector<double> read_exact(auto& reader, std::size_t count, const std::string& file) {
  std::vector<double> values(count);
  reader.exact_values(SEARCH_CONTEXT, values);
  if (!all_finite(values)) damaged_search(file, "a value that is not a finite number");
  return values;
}

// The search's own matrix: the secant factor is lower triangular with a positive diagonal
// (its steps divide by it), the average information is symmetric.
void check_curvature(const SearchState& s, const std::string& file) {
  const std::size_t n = s.point.size();
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const double value = s.curvature[j * n + i];
      const bool fits = s.method == SearchMethod::quasi_newton
                            ? (i > j || (i == j ? value > 0.0 : value == 0.0))
                            : value == s.curvature[i * n + j];
      if (!fits) damaged_search(file, "its curvature matrix is not one the search could have built");
    }
}

// The counts of the heading: the layout this program writes, a known method, as many
// parameters as the dump, and as many evaluations as the file can hold.
void check_search_heading(const SearchHeading& h, int dimxx, std::uintmax_t file_bytes, const std::string& file) {
  const auto [layout, method, n, round, large_steps, secant, curvature, evaluations] = h.counts;
  if (layout != SEARCH_LAYOUT) {
    damaged_search(file, "its layout " + std::to_string(layout) + " is not the layout " +
                             std::to_string(SEARCH_LAYOUT) + " this program reads; restart from the dump of this version");
  }
  const bool known = method == static_cast<int>(SearchMethod::quasi_newton) ||
                     method == static_cast<int>(SearchMethod::average_information);
  // An evaluation holds at least two points, and a number at least two bytes of a text dump.
  const std::uintmax_t evaluation_bytes = 4 * static_cast<std::uintmax_t>(std::max(dimxx, 1));
  if (!known || n != dimxx || round < 1 || large_steps < 0 || secant < 0 || secant > 1 ||
      static_cast<std::int64_t>(curvature) != static_cast<std::int64_t>(dimxx) * dimxx || evaluations < 0 ||
      static_cast<std::uintmax_t>(evaluations) * evaluation_bytes > file_bytes ||
      !all_finite(h.reals) || (method == static_cast<int>(SearchMethod::quasi_newton) && !(h.reals[1] > 0.0 && h.reals[2] > 0.0))) {
    damaged_search(file, "impossible counts or values in its heading");
  }
}

template <class Reader>
SearchState read_search(Reader& reader, int dimxx, std::uintmax_t file_bytes, const std::string& file) {
  SearchHeading h;
  reader.numbers(SEARCH_CONTEXT, h.counts, h.reals);
  check_search_heading(h, dimxx, file_bytes, file);
  SearchState s;
  s.method = static_cast<SearchMethod>(h.counts[1]);
  s.round = h.counts[3];
  s.large_steps = h.counts[4];
  s.secant_updated = h.counts[5] != 0;
  s.value = h.reals[0];
  s.reach = h.reals[1];
  s.max_step = h.reals[2];
  const auto n = static_cast<std::size_t>(dimxx);
  s.point = read_exact(reader, n, file);
  s.gradient = read_exact(reader, n, file);
  s.curvature = read_exact(reader, n * n, file);
  check_curvature(s, file);
  for (int k = 0; k < h.counts[7]; ++k) {
    std::array<int, 3> flags{};
    std::array<double, 1> value{};
    reader.numbers(SEARCH_CONTEXT, flags, value);
    const bool flags_known = std::all_of(flags.begin(), flags.end(), [](int flag) { return flag == 0 || flag == 1; });
    if (!flags_known || (flags[1] == 1 && s.method != SearchMethod::average_information) || !std::isfinite(value[0])) {
      damaged_search(file, "impossible flags or value of an evaluation");
    }
    SearchEvaluation& e = s.since.emplace_back();
    e.value = flags[2] == 1 ? value[0] : std::numeric_limits<double>::infinity();
    e.point = read_exact(reader, n, file);
    e.canonical = read_exact(reader, n, file);
    if (flags[0] != 0) e.gradient = read_exact(reader, n, file);
    if (flags[1] != 0) e.curvature = read_exact(reader, n * n, file);
  }
  return s;
}

template <class Reader>
Dump read_dump(Reader& reader, std::uintmax_t file_bytes, const std::string& file) {
  Dump dump;
  DumpHeading& h = dump.heading;
  reader.heading(h);
  if (h.tot_v < 1 || static_cast<std::uintmax_t>(h.tot_v) > file_bytes || h.dimxx < 1 || h.n_iter < 0 ||
      h.n_iter_best < 0 || h.n_iter_best > h.n_iter || h.cpu_seconds < 0 || !std::isfinite(h.lv) ||
      !std::isfinite(h.bestlv)) {
    damaged(file, "heading in ReStoreCovs", "impossible counts or values in the heading");
  }
  std::vector<std::int32_t> raw;
  int parameters = 0;
  for (int iv = 1; iv <= h.tot_v; ++iv) {
    DumpMatrix& m = dump.matrices.emplace_back();
    reader.counts(m);
    check_counts(m, iv, file_bytes, file);
    m.pattern.allocate(m.length, m.length, Logical{0});
    m.nat.allocate(m.length, m.length, 0.0);
    m.bestxx.allocate(1, m.nbest, 0.0);
    const std::span<Logical> flags(m.pattern.data(), static_cast<std::size_t>(m.length) * m.length);
    if constexpr (std::is_same_v<Reader, BinaryReader>) {
      raw.resize(flags.size());
      reader.pattern(flags, raw);
    } else {
      reader.pattern(flags);
    }
    check_pattern(m, file);
    reader.values("V(Vs)  in ReStoreCovs", {m.nat.data(), flags.size()});
    reader.values("V(Vs)%bestxx in ReStoreCovs", m.bestxx.span());
    if (!all_finite(values_of(m.nat)) || !all_finite(m.bestxx.span())) {
      damaged(file, "V(Vs)  in ReStoreCovs", "matrix " + std::to_string(iv) + " holds a value that is not a finite number");
    }
    parameters += m.nxx;
  }
  if (parameters != h.dimxx) {
    damaged(file, "heading in ReStoreCovs", "the heading counts " + std::to_string(h.dimxx) +
                                                " parameters, the matrices " + std::to_string(parameters));
  }
  dump.start = reader.integers("start in ReStoreCovs");
  dump.level = reader.integers("level in ReStoreCovs");
  if (reader.last("end of ReStoreCovs")) {
    dump.search = read_search(reader, h.dimxx, file_bytes, file);
    reader.end(SEARCH_CONTEXT);
  }
  return dump;
}

// ---- Checks against the model of the run ------------------------------------------------

[[noreturn]] void does_not_fit(const std::string& file, const std::string& reason) {
  printing::APRINT("Restart file " + file + " does not fit the model of this run:");
  printing::APRINT(reason);
  platform::STOP("ERROR");
}

std::string structure_name(int iv) {
  int structure = 0;
  WHICHCOV(iv, structure);
  return structure > 0 ? COV(structure).name : std::to_string(iv);
}

// A restart continues the same model: the same structures, starts, levels and rows. The
// patterns may be narrower than the data allow (a start file may have fixed elements at
// zero) but never estimate a row the model does not have.
void check_fits_model(const Dump& dump, const std::string& file) {
  if (dump.heading.tot_v != TOT_V) {
    does_not_fit(file, "it holds " + std::to_string(dump.heading.tot_v) + " covariance matrices, the model has " +
                           std::to_string(TOT_V) + ".");
  }
  if (static_cast<int>(dump.start.size()) != TOT_COV || static_cast<int>(dump.level.size()) != TOT_COV) {
    does_not_fit(file, "it describes " + std::to_string(dump.start.size()) + " covariance structures, the model has " +
                           std::to_string(TOT_COV) + ".");
  }
  for (int s = 1; s <= TOT_COV; ++s) {
    const auto k = static_cast<std::size_t>(s - 1);
    if (dump.start[k] != COV(s).start || dump.level[k] != COV(s).level) {
      does_not_fit(file, "structure " + std::to_string(s) + " (" + COV(s).name + ") has other matrices or levels.");
    }
  }
  for (const DumpMatrix& m : dump.matrices) {
    const VRec& v = V(m.position);
    if (m.length != v.pattern.rows()) {
      does_not_fit(file, "matrix " + std::to_string(m.position) + " of " + structure_name(m.position) + " has " +
                             std::to_string(m.length) + " rows, the model " + std::to_string(v.pattern.rows()) + ".");
    }
    for (long r = 1; r <= m.length; ++r) {
      if (m.pattern(r, r) != 0 && v.mask(r) == 0) {
        does_not_fit(file, "matrix " + std::to_string(m.position) + " of " + structure_name(m.position) +
                               " estimates row " + std::to_string(r) + ", which the model does not have.");
      }
    }
  }
}

// Every stored root must give a covariance matrix U′U: finite (a root of 10^300
// overflows when squared) and positive definite over the rows of its pattern (a zero
// root would leave the equations without the matrix's inverse).
void check_roots(const Dump& dump, const std::string& file) {
  for (const DumpMatrix& m : dump.matrices) {
    Matrix matrix(m.length, m.length, 0.0);
    matrices::VECTORTOMATRIX(m.bestxx, matrix, matrices::PackForm::upper, &m.pattern);
    matrices::COMPUTELL(matrix);
    Mask rows(1, m.length, Logical{0});
    for (long j = 1; j <= m.length; ++j)
      for (long i = 1; i <= m.length; ++i) rows(j) = rows(j) != 0 || m.pattern(i, j) != 0 ? 1 : 0;
    const MatrixFault fault = covariance_fault(matrix, rows, LARGEST_START_VARIANCE);
    if (fault == MatrixFault::none) continue;
    printing::APRINT("Restart file " + file + ": matrix " + std::to_string(m.position) + " (" +
                     matrix_name(m.position) + ") is no covariance matrix:");
    printing::APRINT(fault == MatrixFault::not_finite
                         ? "its stored root gives values that are not finite numbers (it overflows when squared)."
                     : fault == MatrixFault::too_large
                         ? "its stored root gives a variance beyond 1e30 times the data's variance."
                         : "its stored root gives a matrix that is not positive definite (a zero or dependent row).");
    platform::STOP("ERROR");
  }
}

// A reprint run has read no data, so V does not exist yet: it gets the dump's matrices.
void allocate_for_reprint(int matrices) {
  allocation::RECORD_ALLO(V, matrices, "v");
  TOT_V = matrices;
  TOT_MAT = matrices;
}

// Without the data a reprint run does not know the residual positions: every structure
// is as long as its matrices in the dump.
void take_lengths_from_dump(const Dump& dump) {
  for (int s = 1; s <= TOT_COV; ++s)
    for (const DumpMatrix& m : dump.matrices)
      if (m.position == COV(s).start) COV(s).length = static_cast<int>(m.length);
}

void install(const Dump& dump) {
  const DumpHeading& h = dump.heading;
  DIMXX = h.dimxx;
  N_ITER_BEST = h.n_iter_best;
  LV = h.lv;
  BESTLV = h.bestlv;
  N_ITER = h.n_iter;
  OPT_STAT = h.opt_stat;
  TOT_V = h.tot_v;
  for (const DumpMatrix& m : dump.matrices) {
    VRec& v = V(m.position);
    if (v.pattern.rows() != m.length) NEXTCOVARIANCE(m.position, m.length, m.nxx);
    v.index = m.position;
    v.base = m.base;
    v.nxx = m.nxx;
    v.pattern = m.pattern;
    v.nat = m.nat;
    v.bestxx = m.bestxx;
    v.xx = m.bestxx;
    RESTOREPATTERN(m.position);
  }
  for (int s = 1; s <= TOT_COV; ++s) {
    COV(s).start = dump.start[static_cast<std::size_t>(s - 1)];
    COV(s).level = dump.level[static_cast<std::size_t>(s - 1)];
  }
  // Only a REML search continues a search; the samplers' dumps must not carry an old one.
  SEARCH = getkeys::reml_method() ? dump.search : SearchState{};
  printing::resume_cpu_time(h.cpu_seconds);
}

std::uintmax_t size_of(const std::string& file) {
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(file, error);
  return error ? 0 : bytes;
}

void restore(const std::string& file, DumpForm form) {
  errno = 0;
  std::ifstream in(file, form == DumpForm::binary ? std::ios::binary : std::ios::openmode{});
  if (!in.is_open()) printing::IOS_ERR(errno != 0 ? errno : 1, "Problem opening dump file for reading " + file);
  const std::uintmax_t bytes = size_of(file);
  Dump dump;
  if (form == DumpForm::binary) {
    BinaryReader reader(in, file);
    dump = read_dump(reader, bytes, file);
  } else {
    AsciiReader reader(in, file);
    dump = read_dump(reader, bytes, file);
  }
  if (V.allocated()) {
    check_fits_model(dump, file);
    check_roots(dump, file);
  } else {
    allocate_for_reprint(dump.heading.tot_v);
    if (static_cast<int>(dump.start.size()) != TOT_COV || static_cast<int>(dump.level.size()) != TOT_COV) {
      does_not_fit(file, "it describes " + std::to_string(dump.start.size()) +
                             " covariance structures, the model has " + std::to_string(TOT_COV) + ".");
    }
    install(dump);
    take_lengths_from_dump(dump);
    return;
  }
  install(dump);
}

// ---- Start file ---------------------------------------------------------------------------

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Words of a heading: cut at blanks and "=".
std::vector<std::string> heading_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '=' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string unquoted(std::string text) {
  std::erase_if(text, [](char c) { return c == '\'' || c == '"'; });
  return text;
}

// Fills one field of the heading from the value after its keyword; false when the word
// is not a heading keyword.
bool take_heading_value(StartHeading& h, const std::string& keyword, const std::string& value, bool& valid) {
  if (keyword == "link") {
    h.link = lower_case(unquoted(value));
  } else if (keyword == "datfil" || keyword == "datfile") {
    h.datfil = unquoted(value);
  } else if (keyword == "level") {
    int level = 0;
    const InItem item(level);
    std::size_t done = 0;
    if (platform::read_list(value, {&item, 1}, done) || done != 1) {
      getkeys::COLLECTERRORS("Level of a starting matrix is not a whole number: " + value, "error");
      valid = false;
    }
    h.level = level;
  } else if (keyword == "type") {
    h.type = lower_case(value);
  } else if (keyword == "form") {
    h.form = lower_case(value);
  } else if (keyword == "format") {
    h.format = unquoted(value);
  } else {
    return false;
  }
  return true;
}

// A structure is named by its own name or, for effects that share one structure (an animal
// with its maternal effect: "animal|mat"), by the name of its main effect as the
// COVARIANCE section wrote it.
bool names_structure(std::string_view name, int s) {
  if (aux_routines::trim_right(COV(s).name) == name) return true;
  const int effect = COV(s).effect;
  return effect >= 1 && effect <= pfile_model::TOT_EFF && effect <= pfile_model::EFF.ubound() &&
         aux_routines::trim_right(pfile_model::EFF(effect).name) == name;
}

// Position in V of the matrix a heading names; 0 (errors collected) when it names none.
int matrix_of_heading(const StartHeading& h) {
  std::string name = h.link;
  if (name == "residual" && !aux_routines::is_blank(h.datfil)) NAMEDRESIDUAL(1, h.datfil, name);
  int structure = 0;
  for (int s = 1; s <= TOT_COV && structure == 0; ++s) {
    if (COV(s).level > 0 && COV(s).start > 0 && names_structure(name, s)) structure = s;
  }
  if (structure == 0) {
    getkeys::COLLECTERRORS("Covariance name misspelled! " + name, "error");
    return 0;
  }
  if (h.level < 1 || h.level > COV(structure).level) {
    getkeys::COLLECTERRORS("Level " + std::to_string(h.level) + "  is not appropriate for cov: " + name, "error");
    return 0;
  }
  if (h.type != "nat" && h.type != "rat") {
    getkeys::COLLECTERRORS("Type of starting values must be nat or rat, not " + h.type + " (cov: " + name + ")", "error");
    return 0;
  }
  const std::optional<matrices::PackForm> form = matrices::find_pack_form(h.form);
  if (!form || *form == matrices::PackForm::complete) {
    getkeys::COLLECTERRORS("Form of starting values must be upper, lower, diag or full, not " + h.form +
                               " (cov: " + name + ")",
                           "error");
    return 0;
  }
  return COV(structure).start + h.level - 1;
}

std::string start_matrix_name(int structure, const StartHeading& h) {
  return COV(structure).name + " level " + std::to_string(h.level);
}

bool row_in_model(int structure, long r) {
  return !row_mask(structure).allocated() || row_mask(structure)(r) != 0;
}

// A starting matrix must be symmetric, hold values only in rows of the structure and be
// positive definite on the rows it gives; otherwise its parameters would not describe it.
void check_start_matrix(const Matrix& m, int iv, int structure, const StartHeading& h) {
  const std::string where = "Starting matrix of " + start_matrix_name(structure, h);
  for (long j = 1; j <= m.cols(); ++j) {
    for (long i = 1; i <= m.rows(); ++i) {
      if (m(i, j) != m(j, i)) {
        getkeys::COLLECTERRORS(where + " is not symmetric", "error");
        return;
      }
      if (m(i, j) != 0.0 && !(row_in_model(structure, i) && row_in_model(structure, j))) {
        getkeys::COLLECTERRORS(where + " has values in absent rows", "error");
        return;
      }
    }
  }
  switch (covariance_fault(m, V(iv).mask, LARGEST_START_VARIANCE)) {
    case MatrixFault::none: break;
    case MatrixFault::not_finite:
      getkeys::COLLECTERRORS(where + " holds a value that is not a finite number", "error");
      break;
    case MatrixFault::too_large:
      getkeys::COLLECTERRORS(where + " has a variance over 1e30 x the data's", "error");
      break;
    case MatrixFault::not_positive_definite:
      getkeys::COLLECTERRORS(where + " is not positive definite", "error");
      break;
  }
}

// ori and pattern of V(iv) from a starting matrix (analysis scale): zero elements are
// fixed at zero.
void set_start(int iv, const Matrix& ori) {
  VRec& v = V(iv);
  v.ori = ori;
  for (long j = 1; j <= ori.cols(); ++j)
    for (long i = 1; i <= ori.rows(); ++i) v.pattern(i, j) = ori(i, j) != 0.0 ? 1 : 0;
  RESTOREPATTERN(iv);
}

void read_start_matrix(std::istream& in, const StartHeading& h, int iv) {
  int structure = 0;
  WHICHCOV(iv, structure);
  const long n = COV(structure).length;
  Matrix values(n, n, 0.0);
  if (const matrices::MatrixReadError e = matrices::READMATRIX(in, h.form, values, h.format)) {
    printing::ERRSTRING(1, "By reading covariance matrix from file " + getkeys::USER.name + ": " +
                               start_matrix_name(structure, h) + ", row " + std::to_string(e.row) +
                               (e.error.column > 0 ? ", column " + std::to_string(e.error.column) : std::string()) +
                               ": " + e.error.reason);
  }
  Matrix ori(n, n, 0.0);
  if (h.type == "nat") {
    V(iv).nat = values;
    SCALEMATRIX(structure, values, ori);
  } else {
    ori = values;
  }
  set_start(iv, ori);
  check_start_matrix(ori, iv, structure, h);
  // Level 1 stands for every level until a block of its own replaces it.
  if (h.level == 1) {
    for (int other = iv + 1; other < COV(structure).start + COV(structure).level; ++other) set_start(other, ori);
  }
}

}  // namespace

void COVSDUMPBIN(const std::string& file) { write_dump(file, DumpForm::binary); }

void COVSDUMPASCII(const std::string& file) { write_dump(file, DumpForm::ascii); }

void RESTORECOVSBIN(const std::string& file) { restore(file, DumpForm::binary); }

void RESTORECOVSASCII(const std::string& file) { restore(file, DumpForm::ascii); }

void restore_for_reprint() {
  if (aux_routines::is_blank(getkeys::RESTART.name)) {
    RESTORECOVSBIN(getkeys::COVDUMP.name);
  } else if (aux_routines::trim_right(getkeys::RESTART.kind) == "ascii") {
    RESTORECOVSASCII(getkeys::RESTART.name);
  } else {
    RESTORECOVSBIN(getkeys::RESTART.name);
  }
  PATTERNMATRICES(-1);
}

void RESTOREPATTERN(int iv) {
  VRec& v = V(iv);
  const long n = v.pattern.rows();
  v.mask.allocate(1, n, Logical{0});
  for (long j = 1; j <= n; ++j)
    for (long i = 1; i <= n; ++i) {
      if (v.pattern(i, j) != 0) v.mask(j) = 1;
    }
  v.rank = static_cast<int>(std::count(v.mask.data(), v.mask.data() + n, Logical{1}));
  v.rowmap.allocate(1, v.rank);
  long present = 0;
  for (long r = 1; r <= n; ++r) {
    if (v.mask(r) != 0) v.rowmap(++present) = static_cast<std::int16_t>(r);
  }
}

bool READHEADINGCOVS(std::istream& in, StartHeading& heading, bool& valid) {
  heading = StartHeading{};
  valid = true;
  std::string line;
  do {
    if (!std::getline(in, line)) return false;
  } while (aux_routines::is_blank(line));
  if (line.size() > HEADING_LENGTH) line.resize(HEADING_LENGTH);
  const std::vector<std::string> words = heading_words(line);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string keyword = lower_case(words[k]);
    const std::string value = k + 1 < words.size() ? words[k + 1] : std::string();
    if (take_heading_value(heading, keyword, value, valid)) {
      ++k;
    } else {
      getkeys::COLLECTERRORS("Unknown word in the heading of a starting matrix: " + words[k], "error");
      valid = false;
    }
  }
  if (aux_routines::is_blank(heading.link)) {
    printing::APRINT("Name for covariance matrix should appear before matrix");
    platform::STOP("ERROR: reading starting values");
  }
  return true;
}

void READSTARTCOVS() {
  const std::string& file = getkeys::USER.name;
  errno = 0;
  std::ifstream in(file);
  if (!in.is_open()) printing::IOS_ERR(errno != 0 ? errno : 1, "Problem opening ASCII start file:" + file);
  for (int block = 1; block <= TOT_V; ++block) {
    StartHeading heading;
    bool valid = true;
    if (!READHEADINGCOVS(in, heading, valid)) printing::IOS_ERR(-1, "There is not enough covariances:" + file);
    const int iv = valid ? matrix_of_heading(heading) : 0;
    // Without a matrix to read into, the rest of the file cannot be followed.
    if (iv == 0) break;
    read_start_matrix(in, heading, iv);
  }
  getkeys::COLLECTERRORS("", "wrapup");
  PATTERNMATRICES(-1);
  COVTOPOINTXX("dec");
}

}  // namespace covariances
