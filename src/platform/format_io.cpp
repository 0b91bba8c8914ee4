// Formatted records: the interpreter of format programs and the record reader and
// writer built on it.
#include <cmath>
#include <limits>

#include "platform/edit.hpp"
#include "platform/format.hpp"

namespace platform {
namespace {

constexpr int kMaxLoops = 40;  // above the parser's nesting limit plus the outer group
// Steps the interpreter may take between two data items, the longest record and the
// most records it writes. Real formats stay far below both; nested repeat counts of positioning or
// empty groups could otherwise run for ages or build records of gigabytes.
constexpr long kMaxStepsPerItem = 1L << 20;
constexpr std::size_t kMaxRecordLength = 1U << 20;
constexpr std::size_t kMaxRecords = 1U << 20;

// Walks a format program. next() hands positioning, literals and new records to the
// sink and returns the next data descriptor. At the end of the format with items
// left it starts a new record and reverts to the last top-level group (with its
// repeat count), or to the start when there is none.
class Cursor {
public:
  enum class Failure { None, NoData, Sink, Runaway };

  explicit Cursor(const Format& f) : f_(f) {}

  // finishing = no items remain: stops at a data descriptor, a colon or the end.
  template <class Sink>
  const FormatOp* next(Sink& sink, bool finishing) {
    for (long steps = 0;; ++steps) {
      if (steps > kMaxStepsPerItem) return fail(Failure::Runaway);
      if (reps_left_ > 0) {
        if (finishing) return nullptr;
        const FormatOp& op = f_.ops[static_cast<std::size_t>(pc_)];
        if (--reps_left_ == 0) ++pc_;
        return &op;
      }
      const FormatOp& op = f_.ops[static_cast<std::size_t>(pc_)];
      switch (op.kind) {
        case OpKind::GroupBegin:
          loops_[depth_++] = {pc_, op.count};
          ++pc_;
          break;
        case OpKind::GroupEnd:
          if (--loops_[depth_ - 1].left > 0) {
            pc_ = loops_[depth_ - 1].begin + 1;
            break;
          }
          if (--depth_ > 0) {
            ++pc_;
            break;
          }
          if (finishing) return nullptr;
          if (!f_.has_data) return fail(Failure::NoData);
          if (!sink.new_record()) return fail(Failure::Sink);
          loops_[depth_++] = {0, 1};
          pc_ = f_.reversion;
          break;
        case OpKind::Data:
          if (finishing) return nullptr;
          reps_left_ = op.count;
          break;
        case OpKind::Literal:
          sink.literal(f_.literals[static_cast<std::size_t>(op.w)]);
          ++pc_;
          break;
        case OpKind::Skip: sink.move_to(sink.position() + op.w); ++pc_; break;
        case OpKind::Back: sink.move_to(sink.position() > op.w ? sink.position() - op.w : 0); ++pc_; break;
        case OpKind::Tab: sink.move_to(op.w - 1); ++pc_; break;
        case OpKind::Slash:
          for (int i = 0; i < op.count; ++i)
            if (!sink.new_record()) return fail(Failure::Sink);
          ++pc_;
          break;
        case OpKind::Colon:
          if (finishing) return nullptr;
          ++pc_;
          break;
        case OpKind::Scale: scale = op.w; ++pc_; break;
        case OpKind::BlankNull: blank_zero = false; ++pc_; break;
        case OpKind::BlankZero: blank_zero = true; ++pc_; break;
      }
    }
  }

  Failure failure() const { return failure_; }
  int scale = 0;
  bool blank_zero = false;

private:
  const FormatOp* fail(Failure f) {
    failure_ = f;
    return nullptr;
  }
  struct Loop {
    int begin;
    int left;
  };
  const Format& f_;
  int pc_ = 0;
  int reps_left_ = 0;
  int depth_ = 0;
  Loop loops_[kMaxLoops]{};
  Failure failure_ = Failure::None;
};

IoError no_data_error() { return {0, "the format has no data edit descriptor for the items"}; }
IoError runaway_error() { return {0, "the format runs too long without reaching a data edit descriptor"}; }

// ---------------------------------------------------------------------------------
// Writing

class WriteSink {
public:
  explicit WriteSink(std::vector<std::string>& records) : records_(records) {}
  // Text beyond the longest record is not written; the writer reports it.
  void place(std::string_view text) {
    if (pos_ + text.size() > kMaxRecordLength) {
      too_long_ = true;
      return;
    }
    if (cur_.size() < pos_) cur_.resize(pos_, ' ');
    cur_.replace(pos_, std::min(text.size(), cur_.size() - pos_), text);
    pos_ += text.size();
  }
  void literal(std::string_view text) { place(text); }
  long position() const { return static_cast<long>(pos_); }
  void move_to(long p) { pos_ = static_cast<std::size_t>(p < 0 ? 0 : p); }
  bool new_record() {
    if (records_.size() >= kMaxRecords) return false;
    records_.push_back(std::move(cur_));
    cur_.clear();
    pos_ = 0;
    return true;
  }
  void finish() { records_.push_back(std::move(cur_)); }
  bool too_long() const { return too_long_; }

private:
  std::vector<std::string>& records_;
  std::string cur_;
  std::size_t pos_ = 0;
  bool too_long_ = false;
};

IoError write_failure(const Cursor& c, const WriteSink& sink) {
  if (sink.too_long()) return {0, "the record grows longer than " + std::to_string(kMaxRecordLength) + " characters"};
  switch (c.failure()) {
    case Cursor::Failure::Runaway: return runaway_error();
    case Cursor::Failure::Sink: return {0, "the format writes more than " + std::to_string(kMaxRecords) + " records"};
    default: return no_data_error();
  }
}

// Edits one item with one descriptor. Integers are accepted by the real descriptors
// (converted), reals are not accepted by I: their fraction would be lost silently.
IoError edit_item(const FormatOp& op, const OutItem& item, int scale, std::string& field) {
  const bool numeric = item.kind == OutItem::Real || item.kind == OutItem::Int;
  const double real = item.kind == OutItem::Int ? static_cast<double>(item.integer) : item.real;
  switch (op.letter) {
    case 'I':
      if (item.kind != OutItem::Int) return {op.column, "an I descriptor needs an integer item"};
      field = edit::put_int(item.integer, op.w, op.d);
      return {};
    case 'F':
      if (!numeric) return {op.column, "an F descriptor needs a numeric item"};
      field = edit::put_fixed(real, op.w, op.d, scale);
      return {};
    case 'E':
    case 'D':
      if (!numeric) return {op.column, "an E or D descriptor needs a numeric item"};
      field = edit::put_exp(real, op.w, op.d, op.e, scale, op.letter);
      return {};
    case 'G':
      switch (item.kind) {
        case OutItem::Real: field = edit::put_general(item.real, op.w, op.d, op.e, scale); break;
        case OutItem::Int: field = edit::put_int(item.integer, op.w, -1); break;
        case OutItem::Logical: field = edit::put_logical(item.logical, op.w); break;
        case OutItem::Text: field = edit::put_text(item.text, op.w); break;
      }
      return {};
    case 'L':
      if (item.kind != OutItem::Logical) return {op.column, "an L descriptor needs a logical item"};
      field = edit::put_logical(item.logical, op.w);
      return {};
    default:  // 'A'
      if (item.kind != OutItem::Text) return {op.column, "an A descriptor needs a text item"};
      field = edit::put_text(item.text, op.w);
      return {};
  }
}

// A numeric edit fills its field with asterisks only when the value does not fit (a
// text may hold asterisks of its own).
bool is_overflow(const OutItem& item, std::string_view field) {
  const bool numeric = item.kind == OutItem::Real || item.kind == OutItem::Int;
  return numeric && !field.empty() && field.find_first_not_of('*') == std::string_view::npos;
}

// Edits one item; with Overflow::widen a value too wide for its field is edited again
// by the same descriptor without a width (and with as many exponent digits as it
// needs), after one blank, and right-justified in the field when that is wider still.
IoError edit_field(const FormatOp& op, const OutItem& item, int scale, Overflow overflow, std::string& field) {
  if (IoError err = edit_item(op, item, scale, field)) return err;
  if (overflow == Overflow::stars || !is_overflow(item, field)) return {};
  FormatOp unbounded = op;
  unbounded.w = 0;
  unbounded.e = -1;
  if (IoError err = edit_item(unbounded, item, scale, field)) return err;
  // Still asterisks: the descriptor holds no digit at all (E with d = 0, a scale
  // factor beyond d + 1), whatever the width.
  if (is_overflow(item, field)) return {op.column, "the edit descriptor has no room for a digit"};
  const auto width = static_cast<std::size_t>(op.w);
  field.insert(0, field.size() < width ? width - field.size() : 1, ' ');
  return {};
}

// ---------------------------------------------------------------------------------
// Reading

// The record being read; a line source supplies further records (none: one record only).
template <class NextLine>
class ReadSink {
public:
  ReadSink(std::string_view record, NextLine& next_line) : rec_(record), next_line_(next_line) {}
  void literal(std::string_view text) { pos_ += text.size(); }
  long position() const { return static_cast<long>(pos_); }
  void move_to(long p) { pos_ = static_cast<std::size_t>(p < 0 ? 0 : p); }
  bool new_record() {
    pos_ = 0;
    return next_line_(rec_);
  }
  // The next w columns; columns past the end of the record read as blanks, which
  // every edit treats like absent characters.
  std::string_view take(std::size_t w) {
    const std::size_t start = std::min(pos_, rec_.size());
    const std::size_t end = std::min(pos_ + w, rec_.size());
    pos_ += w;
    return rec_.substr(start, end - start);
  }
  std::size_t remaining() const { return pos_ < rec_.size() ? rec_.size() - pos_ : 0; }

private:
  std::string_view rec_;
  NextLine& next_line_;
  std::size_t pos_ = 0;
};

IoError field_error(std::size_t start, const edit::FieldError& fe) {
  return {static_cast<int>(start) + fe.position, fe.reason};
}

bool is_numeric_letter(char c) { return c == 'I' || c == 'F' || c == 'E' || c == 'D' || c == 'G'; }

// Reads a numeric field as a value of type T (float or double).
template <class T>
edit::FieldError read_number(const FormatOp& op, std::string_view field, const Cursor& c, T& value) {
  if (op.letter == 'I') {
    std::int64_t v = 0;
    const edit::FieldError fe = edit::get_int(field, c.blank_zero, v);
    if (!fe.reason) value = static_cast<T>(v);
    return fe;
  }
  return edit::get_real(field, op.d, c.scale, c.blank_zero, value);
}

template <class Int>
edit::FieldError read_integer(const FormatOp& op, std::string_view field, const Cursor& c, Int& value) {
  double v = 0;
  const edit::FieldError fe = read_number(op, field, c, v);
  if (fe.reason) return fe;
  if (v != std::trunc(v) || v < static_cast<double>(std::numeric_limits<Int>::min()) ||
      v > static_cast<double>(std::numeric_limits<Int>::max()))
    return {1, "an integer item needs a whole number in range"};
  value = static_cast<Int>(v);
  return {};
}

edit::FieldError store(const FormatOp& op, std::string_view field, const Cursor& c, const InItem& item) {
  const bool numeric_op = is_numeric_letter(op.letter);
  switch (item.kind) {
    case InItem::Double:
      if (!numeric_op) break;
      return read_number(op, field, c, *static_cast<double*>(item.target));
    case InItem::Float:
      if (!numeric_op) break;
      return read_number(op, field, c, *static_cast<float*>(item.target));
    case InItem::Int:
      if (!numeric_op) break;
      return read_integer(op, field, c, *static_cast<int*>(item.target));
    case InItem::Int64:
      if (!numeric_op) break;
      return read_integer(op, field, c, *static_cast<std::int64_t*>(item.target));
    case InItem::Logical:
      if (op.letter != 'L' && op.letter != 'G') break;
      return edit::get_logical(field, *static_cast<bool*>(item.target));
    case InItem::Text: {
      if (op.letter != 'A' && op.letter != 'G') break;
      // A field wider than the item keeps its rightmost characters.
      if (item.length > 0 && field.size() > static_cast<std::size_t>(item.length))
        field.remove_prefix(field.size() - static_cast<std::size_t>(item.length));
      while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
      static_cast<std::string*>(item.target)->assign(field);
      return {};
    }
  }
  return {1, "the edit descriptor does not fit the item's type"};
}

// Width of the field for an item: A without a width takes the item's length, or
// the rest of the record.
template <class Sink>
std::size_t field_width(const FormatOp& op, const InItem& item, const Sink& sink) {
  if (op.w >= 0) return static_cast<std::size_t>(op.w);
  return item.length > 0 ? static_cast<std::size_t>(item.length) : sink.remaining();
}
template <class Sink, class T>
std::size_t field_width(const FormatOp& op, const T&, const Sink&) {
  return static_cast<std::size_t>(op.w < 0 ? 0 : op.w);
}

template <class T>
edit::FieldError store(const FormatOp& op, std::string_view field, const Cursor& c, T& value) {
  if (!is_numeric_letter(op.letter)) return {1, "the edit descriptor does not fit the item's type"};
  return read_number(op, field, c, value);
}

IoError cursor_error(const Cursor& c) {
  if (c.failure() == Cursor::Failure::NoData) return no_data_error();
  if (c.failure() == Cursor::Failure::Runaway) return runaway_error();
  return {0, "the format asks for more records than there are"};
}

template <class Item, class NextLine>
IoError read_items(const Format& format, std::string_view record, std::span<Item> items, NextLine& next_line) {
  Cursor c(format);
  ReadSink<NextLine> sink(record, next_line);
  for (Item& item : items) {
    const FormatOp* op = c.next(sink, false);
    if (!op) return cursor_error(c);
    const auto start = static_cast<std::size_t>(sink.position());
    const std::string_view field = sink.take(field_width(*op, item, sink));
    const edit::FieldError fe = store(*op, field, c, item);
    if (fe.reason) return field_error(start, fe);
  }
  return {};
}

struct NoFurtherRecord {
  bool operator()(std::string_view&) const { return false; }
};

struct StreamLines {
  std::istream& in;
  std::string line;
  bool operator()(std::string_view& record) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    record = line;
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------

IoError write_records(const Format& format, std::span<const OutItem> items, std::vector<std::string>& records,
                      Overflow overflow) {
  records.clear();
  Cursor c(format);
  WriteSink sink(records);
  std::string field;
  for (const OutItem& item : items) {
    const FormatOp* op = c.next(sink, false);
    if (!op) return write_failure(c, sink);
    if (IoError err = edit_field(*op, item, c.scale, overflow, field)) return err;
    sink.place(field);
    if (sink.too_long()) return write_failure(c, sink);
  }
  c.next(sink, true);
  if (sink.too_long() || c.failure() != Cursor::Failure::None) return write_failure(c, sink);
  sink.finish();
  return {};
}

std::vector<std::string> write_records(std::string_view format, std::span<const OutItem> items, Overflow overflow) {
  const Format& f = format_or_stop(format);
  std::vector<std::string> records;
  if (const IoError err = write_records(f, items, records, overflow)) stop_on_error(format_error_message(format, err));
  return records;
}

std::vector<std::string> write_records(std::string_view format, std::initializer_list<OutItem> items) {
  return write_records(format, std::span<const OutItem>(items.begin(), items.size()));
}

std::string write_text(std::string_view format, std::initializer_list<OutItem> items) {
  const std::vector<std::string> records = write_records(format, items);
  std::string text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += '\n';
    text += records[i];
  }
  return text;
}

std::string write_value(std::string_view format, double value) { return write_text(format, {value}); }
std::string write_value(std::string_view format, float value) { return write_text(format, {value}); }
std::string write_value(std::string_view format, int value) { return write_text(format, {value}); }
std::string write_value(std::string_view format, long long value) { return write_text(format, {value}); }
std::string write_value(std::string_view format, bool value) { return write_text(format, {value}); }
std::string write_value(std::string_view format, std::string_view value) { return write_text(format, {value}); }
std::string write_value(std::string_view format, const char* value) { return write_text(format, {value}); }

IoError read_record(const Format& format, std::string_view record, std::span<const InItem> items) {
  NoFurtherRecord none;
  return read_items(format, record, items, none);
}

IoError read_record(const Format& format, std::string_view record, std::span<float> items) {
  NoFurtherRecord none;
  return read_items(format, record, items, none);
}

IoError read_record(const Format& format, std::string_view record, std::span<double> items) {
  NoFurtherRecord none;
  return read_items(format, record, items, none);
}

IoError read_lines(const Format& format, std::istream& in, std::span<const InItem> items, bool& end_of_file) {
  StreamLines lines{in, {}};
  std::string_view first;
  end_of_file = !lines(first);
  if (end_of_file) return {};
  std::string record(first);  // lines.line is reused for the following records
  return read_items(format, record, items, lines);
}

}  // namespace platform
