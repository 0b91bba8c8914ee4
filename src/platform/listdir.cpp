// List-directed records: values separated by blanks or commas, with repeat counts,
// null values, quoted texts and the "/" that ends the reading early.
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/edit.hpp"
#include "platform/format.hpp"

namespace platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/'; }

// One value of a record: either a quoted text (quoted = true, text unescaped) or the
// characters up to the next separator. An unquoted value is a view into the record, so
// reading a number copies no characters; an unescaped text lives in `unescaped`.
struct Token {
  std::string_view text;
  bool quoted = false;
  std::string unescaped;
};

class ListScanner {
public:
  explicit ListScanner(std::string_view rec) : r_(rec) {}

  void skip_blanks() {
    while (pos_ < r_.size() && is_blank(r_[pos_])) ++pos_;
  }
  // After a value: blanks and at most one comma belong to its separator.
  void skip_separator() {
    skip_blanks();
    if (peek() == ',') {
      ++pos_;
      skip_blanks();
    }
  }
  char peek() const { return pos_ < r_.size() ? r_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= r_.size(); }
  void advance() { ++pos_; }
  int column() const { return static_cast<int>(pos_) + 1; }

  // "r*": a repeat count; returns 1 when the value carries none.
  IoError repeat(std::size_t& count) {
    std::size_t p = pos_;
    std::size_t n = 0;
    while (p < r_.size() && r_[p] >= '0' && r_[p] <= '9') n = n * 10 + static_cast<std::size_t>(r_[p++] - '0');
    count = 1;
    if (p == pos_ || p >= r_.size() || r_[p] != '*') return {};
    if (n == 0) return {column(), "a repeat count must be positive"};
    count = n;
    pos_ = p + 1;
    return {};
  }
  bool value_follows() const { return !at_end() && !ends_value(r_[pos_]); }

  IoError token(Token& t) {
    const char q = peek();
    t.quoted = q == '\'' || q == '"';
    if (!t.quoted) {
      const std::size_t start = pos_;
      while (value_follows()) ++pos_;
      t.text = r_.substr(start, pos_ - start);
      return {};
    }
    t.unescaped.clear();
    const int start = column();
    ++pos_;
    for (;;) {
      if (at_end()) return {start, "unterminated quoted text"};
      const char c = r_[pos_++];
      if (c == q) {
        if (peek() != q) break;
        ++pos_;
      }
      t.unescaped.push_back(c);
    }
    t.text = t.unescaped;
    if (value_follows()) return {column(), "a separator must follow a quoted text"};
    return {};
  }

private:
  std::string_view r_;
  std::size_t pos_ = 0;
};

template <class Int>
edit::FieldError to_integer(std::string_view text, Int& value) {
  std::int64_t v = 0;
  const edit::FieldError fe = edit::get_int(text, false, v);
  if (fe.reason) return fe;
  if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
    return {1, "integer value out of range"};
  value = static_cast<Int>(v);
  return {};
}

edit::FieldError assign(const Token& t, const InItem& item) {
  if (item.kind == InItem::Text) {
    *static_cast<std::string*>(item.target) = t.text;
    return {};
  }
  if (t.quoted) return {1, "a quoted text for a non-text item"};
  switch (item.kind) {
    case InItem::Double: return edit::get_real(t.text, 0, 0, false, *static_cast<double*>(item.target));
    case InItem::Float: return edit::get_real(t.text, 0, 0, false, *static_cast<float*>(item.target));
    case InItem::Int: return to_integer(t.text, *static_cast<int*>(item.target));
    case InItem::Int64: return to_integer(t.text, *static_cast<std::int64_t*>(item.target));
    case InItem::Logical: return edit::get_logical(t.text, *static_cast<bool*>(item.target));
    case InItem::Text: break;
  }
  return {};
}

// Reads values of one record into items[next..]; next advances over filled and null
// items. slash is set when a "/" ended the reading.
IoError read_list_record(std::string_view record, std::span<const InItem> items, std::size_t& next, bool& slash) {
  ListScanner s(record);
  Token token;
  s.skip_blanks();
  while (next < items.size()) {
    if (s.at_end()) return {};
    if (s.peek() == '/') {
      slash = true;
      return {};
    }
    if (s.peek() == ',') {  // an empty place between separators: a null value
      ++next;
      s.advance();
      s.skip_blanks();
      continue;
    }
    std::size_t count = 1;
    if (IoError err = s.repeat(count)) return err;
    const std::size_t n = std::min(count, items.size() - next);
    if (!s.value_follows()) {  // "r*" alone: r null values
      next += n;
      s.skip_separator();
      continue;
    }
    const int column = s.column();
    if (IoError err = s.token(token)) return err;
    for (std::size_t k = 0; k < n; ++k, ++next) {
      const edit::FieldError fe = assign(token, items[next]);
      if (fe.reason) return {column + fe.position - 1, fe.reason};
    }
    s.skip_separator();
  }
  return {};
}

// The shortest digits that read back to value, in the style documented in format.hpp.
template <class T>
std::string real_text(T value) {
  char buf[64];
  const T mag = std::fabs(value);
  const bool fixed = mag == 0 || (mag >= T(1e-3) && mag < T(1e8));
  const auto r = std::to_chars(buf, buf + sizeof buf, value,
                               fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, r.ptr);
  if (!std::isfinite(value)) return text;
  if (fixed) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  const std::size_t e = text.find('e');
  text[e] = 'E';
  if (text.find('.') == std::string::npos) text.insert(e, ".0");
  return text;
}

}  // namespace

IoError read_list(std::string_view record, std::span<const InItem> items, std::size_t& items_done) {
  items_done = 0;
  bool slash = false;
  const IoError err = read_list_record(record, items, items_done, slash);
  if (slash) items_done = items.size();
  return err;
}

IoError read_list(std::istream& in, std::span<const InItem> items, bool& end_of_file) {
  std::string line;
  std::size_t next = 0;
  bool slash = false;
  bool any_line = false;
  end_of_file = false;
  while (next < items.size() && !slash) {
    if (!std::getline(in, line)) {
      if (!any_line) {
        end_of_file = true;
        return {};
      }
      return {0, "the file ended before all items were read"};
    }
    any_line = true;
    if (IoError err = read_list_record(line, items, next, slash)) return err;
  }
  return {};
}

std::string write_list(std::span<const OutItem> items) {
  std::string out;
  for (const OutItem& item : items) {
    out += ' ';
    switch (item.kind) {
      case OutItem::Real:
        out += item.single ? real_text(static_cast<float>(item.real)) : real_text(item.real);
        break;
      case OutItem::Int: out += std::to_string(item.integer); break;
      case OutItem::Logical: out += item.logical ? 'T' : 'F'; break;
      case OutItem::Text: out += item.text; break;
    }
  }
  return out;
}

std::string write_list(std::initializer_list<OutItem> items) {
  return write_list(std::span<const OutItem>(items.begin(), items.size()));
}

}  // namespace platform
