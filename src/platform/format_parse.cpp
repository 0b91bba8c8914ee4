// The format parser: a format text becomes a flat program of descriptors in which
// every group is a GroupBegin .. GroupEnd pair. The whole format is one outer group,
// whether or not the text has the outer parentheses.
#include <cctype>

#include "platform/format.hpp"
#include "platform/format_cache.hpp"
#include "platform/stop.hpp"

namespace platform {
namespace {

// Turns a format text into the flat `Format` program that the interpreter walks, and caches the
// result. `parse()` first emits an outer `GroupBegin`. It then recurses through `parse_list` and
// `parse_item`, which append ops to `f_.ops`, literal texts to `f_.literals` and set `has_data`,
// and it finishes by choosing the reversion point. Any syntax error throws a `ParseFailure`
// carrying a 1-based column. `parse_format` catches it and stores it beside the format in
// `state_.formats`, keyed by the text, so good and malformed texts are each parsed once.
// `format_or_stop` turns a cached error into a program stop.
constexpr int kMaxNesting = 32;   // matches the fixed loop stack of the interpreter
// Every number read is capped here. The check runs after each digit, so the value is at most
// `kMaxCount` before it is multiplied by ten, and `value * 10 + 9` stays far inside `int`.
constexpr int kMaxCount = 1 << 24;

struct ParseFailure {
  int column;
  const char* reason;
};

class Parser {
public:
  Parser(std::string_view text, Format& out) : t_(text), f_(out) {}

  void parse() {
    // The outer group sits at index 0, so the default reversion target 1 is its first op.
    const int outer = emit({OpKind::GroupBegin});
    skip_blanks();
    if (peek() == '(') {
      ++pos_;
      // After the `++`, `pos_` equals the 1-based column of the `(`; for "(I5" that is 1. Being
      // nonzero, it lets `parse_list` report a missing `)`.
      parse_list(1, pos_);
      skip_blanks();
      if (pos_ < t_.size()) fail("text after the closing parenthesis");
    } else {
      parse_list(1, 0);
    }
    close_group(outer);
    // Reversion goes to the `GroupBegin` of the last top-level group, so its repeat count applies
    // again. Without such a group it goes to the first op after the outer `GroupBegin`.
    f_.reversion = last_top_group_ >= 0 ? last_top_group_ : 1;
  }

private:
  // Parses descriptors up to the ')' of the group opened at column open_col (the
  // end of the text when open_col is 0).
  void parse_list(int depth, std::size_t open_col) {
    bool need_item = false;  // just after a comma
    for (;;) {
      skip_blanks();
      const char c = peek();
      if (c == '\0') {
        // The column is one past the last character, the point where the `)` was expected.
        if (open_col != 0) fail_at(static_cast<int>(t_.size()) + 1, "missing closing parenthesis");
        if (need_item) fail("missing edit descriptor after a comma");
        return;
      }
      if (c == ')') {
        if (open_col == 0) fail("unbalanced closing parenthesis");
        if (need_item) fail("missing edit descriptor after a comma");
        ++pos_;
        return;
      }
      if (c == ',') {
        if (need_item) fail("missing edit descriptor between commas");
        ++pos_;
        need_item = true;
        continue;
      }
      need_item = false;
      parse_item(depth);
    }
  }

  void parse_item(int depth) {
    const int column = col();
    int count = 0;
    const bool negative = peek() == '-';
    const bool has_sign = negative || peek() == '+';
    if (has_sign) ++pos_;
    const bool has_count = number(count);
    if (has_sign && !has_count) fail("a sign must be followed by a number");
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
    // Only P may carry a sign or a zero count, so "-2P" and "0P" are accepted.
    if (c != 'P' && has_sign) fail_at(column, "only a scale factor may carry a sign");
    if (c != 'P' && has_count && count == 0) fail_at(column, "a repeat count must be positive");
    const int reps = has_count ? count : 1;
    if (c == '(') {
      if (depth >= kMaxNesting) fail("groups are nested too deeply");
      ++pos_;
      // The repeat count goes in `count`; `close_group` later fills `jump` with the index of the
      // matching `GroupEnd`.
      const int begin = emit({OpKind::GroupBegin, 0, reps, -1, -1, -1, 0, column});
      parse_list(depth + 1, static_cast<std::size_t>(column));
      close_group(begin);
      // Only depth 1 counts, and a later group overwrites an earlier one: for "(I2,(F5.1),(A3))"
      // reversion goes to (A3).
      if (depth == 1) last_top_group_ = begin;
      return;
    }
    if (c == '\'' || c == '"') {
      if (has_count) fail_at(column, "a quoted text cannot be repeated");
      literal(c);
      return;
    }
    if (c == '\0') fail("a repeat count must be followed by an edit descriptor");
    ++pos_;
    switch (c) {
      case '/': emit({OpKind::Slash, 0, reps, -1, -1, -1, 0, column}); return;
      case ':': emit({OpKind::Colon, 0, 1, -1, -1, -1, 0, column}); return;
      case 'P':
        if (!has_count) fail_at(column, "a scale factor needs a number before P");
        // The signed scale factor is kept in `w`, so "-2P" stores -2.
        emit({OpKind::Scale, 0, 1, negative ? -count : count, -1, -1, 0, column});
        return;
      // The repeat count becomes the skip distance: "3X" is one `Skip` op with `w` = 3.
      case 'X': emit({OpKind::Skip, 0, 1, reps, -1, -1, 0, column}); return;
      case 'H': hollerith(count, has_count, column); return;
      case 'T': tab(has_count, column); return;
      case 'B': blank_mode(has_count, column); return;
      case 'I': case 'F': case 'E': case 'D': case 'G': case 'L': case 'A':
        data(c, reps, column);
        return;
      default:
        fail_at(col() - 1, "unknown edit descriptor");
    }
  }

  // Fills `w`, `d` and `e` in that order; "E12.4E3" gives `w` = 12, `d` = 4, `e` = 3. Any field
  // not written stays -1.
  void data(char letter, int reps, int column) {
    FormatOp op{OpKind::Data, letter, reps, -1, -1, -1, 0, column};
    int v = 0;
    if (number(v)) op.w = v;
    if (peek() == '.') {
      ++pos_;
      if (!number(v)) fail("missing digits after the point");
      op.d = v;
    }
    // An exponent width is taken only after a `.d`, so "E12E3" never sets `e` here.
    if ((letter == 'E' || letter == 'D' || letter == 'G') && (peek() == 'E' || peek() == 'e') && op.d >= 0) {
      ++pos_;
      if (!number(v) || v == 0) fail("missing exponent width after E");
      op.e = v;
    }
    const bool real = letter == 'F' || letter == 'E' || letter == 'D' || letter == 'G';
    if ((real || letter == 'I') && op.w < 0) fail_at(column, "missing field width");
    // A real descriptor with width 0 may omit `.d`, while one with a positive width may not.
    if (real && op.d < 0 && op.w != 0) fail_at(column, "missing number of decimals (w.d)");
    if (letter == 'L' || letter == 'A') {
      if (op.d >= 0) fail_at(column, "no decimals allowed for this descriptor");
      if (op.w == 0) fail_at(column, "field width must be positive");
    }
    // L without a width defaults to a one-character field.
    if (letter == 'L' && op.w < 0) op.w = 1;
    if ((letter == 'E' || letter == 'D') && op.d == 0) fail_at(column, "E and D editing need at least one decimal");
    f_.has_data = true;
    emit(op);
  }

  void tab(bool has_count, int column) {
    if (has_count) fail_at(column, "T cannot be repeated");
    OpKind kind = OpKind::Tab;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
    if (c == 'L' || c == 'R') {
      // TL becomes a backward move and TR a forward skip, with the distance in `w`. Plain T keeps
      // the column in `w`, and the interpreter moves to `w` - 1, which is why 0 is rejected.
      kind = c == 'L' ? OpKind::Back : OpKind::Skip;
      ++pos_;
    }
    int n = 0;
    if (!number(n)) fail("missing column number after T, TL or TR");
    if (kind == OpKind::Tab && n == 0) fail_at(column, "tab column must be positive");
    emit({kind, 0, 1, n, -1, -1, 0, column});
  }

  void blank_mode(bool has_count, int column) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
    if (has_count || (c != 'N' && c != 'Z')) fail_at(column, "unknown edit descriptor");
    ++pos_;
    emit({c == 'N' ? OpKind::BlankNull : OpKind::BlankZero, 0, 1, -1, -1, -1, 0, column});
  }

  void literal(char quote) {
    const int column = col();
    ++pos_;
    std::string text;
    for (;;) {
      if (pos_ >= t_.size()) fail_at(column, "unterminated quoted text");
      const char c = t_[pos_++];
      if (c == quote) {
        // A doubled quote stands for one quote character: 'it''s' yields "it's".
        if (peek() != quote) break;
        ++pos_;
      }
      text.push_back(c);
    }
    add_literal(std::move(text), column);
  }

  void hollerith(int count, bool has_count, int column) {
    if (!has_count) fail_at(column, "H needs the number of characters before it");
    // H takes exactly `count` characters as they stand, blanks and commas included.
    if (pos_ + static_cast<std::size_t>(count) > t_.size()) fail_at(column, "H text runs past the end of the format");
    add_literal(std::string(t_.substr(pos_, static_cast<std::size_t>(count))), column);
    pos_ += static_cast<std::size_t>(count);
  }

  void add_literal(std::string text, int column) {
    f_.literals.push_back(std::move(text));
    emit({OpKind::Literal, 0, 1, static_cast<int>(f_.literals.size()) - 1, -1, -1, 0, column});
  }

  void close_group(int begin) {
    const int end = emit({OpKind::GroupEnd, 0, 1, -1, -1, -1, begin, col()});
    // The `GroupEnd` records its `GroupBegin` index, and the `GroupBegin`'s `jump` is patched to
    // the end, linking the pair both ways.
    f_.ops[static_cast<std::size_t>(begin)].jump = end;
  }

  // Reads an unsigned number (leading zeros allowed); false when no digit is there.
  bool number(int& value) {
    const std::size_t start = pos_;
    value = 0;
    while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) {
      value = value * 10 + (t_[pos_] - '0');
      if (value > kMaxCount) fail_at(static_cast<int>(start) + 1, "number too large");
      ++pos_;
    }
    return pos_ > start;
  }

  int emit(FormatOp op) {
    f_.ops.push_back(op);
    return static_cast<int>(f_.ops.size()) - 1;
  }
  void skip_blanks() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
  }
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  int col() const { return static_cast<int>(pos_) + 1; }
  [[noreturn]] void fail(const char* reason) const { fail_at(col(), reason); }
  [[noreturn]] static void fail_at(int column, const char* reason) { throw ParseFailure{column, reason}; }

  std::string_view t_;
  Format& f_;
  std::size_t pos_ = 0;
  int last_top_group_ = -1;
};

}  // namespace

ParseResult parse_format(std::string_view text) {
  auto& cache = state_.formats;
  // The transparent hash lets the `string_view` look up the cache without building a string.
  // Pointers into the map's nodes remain valid across later insertions, up to `reset()`.
  if (auto it = cache.find(text); it != cache.end())
    return {it->second.error ? nullptr : &it->second.format, it->second.error};
  CachedFormat entry;
  entry.format.text = std::string(text);
  try {
    // On a failure the partly filled format stays in the entry, but callers only get a null format
    // with the error.
    Parser(text, entry.format).parse();
  } catch (const ParseFailure& failure) {
    // The failure is local to the parser: it becomes the returned error here.
    entry.error = {failure.column, failure.reason};
  }
  // A malformed text is cached with its error too, so the next lookup returns the same error
  // without parsing again.
  auto [it, inserted] = cache.emplace(std::string(text), std::move(entry));
  return {it->second.error ? nullptr : &it->second.format, it->second.error};
}

std::string format_error_message(std::string_view format_text, const IoError& error) {
  std::string msg = "Format \"" + std::string(format_text) + "\" is malformed";
  // A column of 0 means no position, and the message then leaves the column out.
  if (error.column > 0) msg += " at column " + std::to_string(error.column);
  return msg + ": " + error.reason + ".";
}

void stop_on_error(std::string_view text) { STOP(text, 1); }

const Format& format_or_stop(std::string_view text) {
  const ParseResult r = parse_format(text);
  // When `stop_on_error` returns, the dereference below would reach a null format, so this path
  // relies on STOP not returning.
  if (!r.format) stop_on_error(format_error_message(text, r.error));
  return *r.format;
}

}  // namespace platform
