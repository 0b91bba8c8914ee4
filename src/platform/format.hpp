// Fortran-style formatted records: the format engine behind every user-given data,
// pedigree and output format and behind the run-time formats of the listing.
//
// Three layers:
//  1. parse_format() turns a format text into a compact program of descriptors
//     (case-insensitive, with or without the outer parentheses, repeat counts with
//     leading zeros, nested groups, quoted literals, I F E D G L A X T TL TR / : nP
//     BN BZ). Programs are cached per format text, so a hot loop parses once.
//  2. Edit functions (edit.hpp) that write or read one field with std::to_chars /
//     std::from_chars, locale-free.
//  3. Record readers and writers (this header): a formatted read of one record into
//     typed items, a formatted write of items into one or more records ('/' and
//     format reversion start a new record).
//
// Errors are returned with the 1-based column of the format (parse errors) or of the
// record (read errors); the caller adds file name and record number and decides how
// to stop. stop_on_error() is the common way to end the run with such a message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------
// Format programs

enum class OpKind : std::uint8_t {
  GroupBegin,  // count = repeat count, jump = index of the matching GroupEnd
  GroupEnd,    // jump = index of the matching GroupBegin
  Data,        // letter I F E D G L A; count = repeat; w, d, e (-1 when absent)
  Literal,     // text = index into Format::literals
  Skip,        // nX / TRn: move right by n
  Back,        // TLn: move left by n
  Tab,         // Tn: move to column n
  Slash,       // count = number of new records
  Colon,       // stop here when no items remain
  Scale,       // nP: w = n
  BlankNull,   // BN: blanks in numeric input fields are ignored
  BlankZero,   // BZ: blanks in numeric input fields are zeros
};

struct FormatOp {
  OpKind kind;
  char letter = 0;
  int count = 1;
  int w = -1;
  int d = -1;
  int e = -1;
  int jump = 0;
  int column = 0;  // 1-based column of the descriptor in the format text
};

struct Format {
  std::string text;            // the format text as given
  std::vector<FormatOp> ops;   // always wrapped in one outer GroupBegin .. GroupEnd
  std::vector<std::string> literals;
  int reversion = 0;           // index of the op where reversion restarts
  bool has_data = false;       // at least one data edit descriptor
};

// An error of the layer: column 0 when no place applies. Empty reason = success.
struct IoError {
  int column = 0;
  std::string reason;
  explicit operator bool() const { return !reason.empty(); }
};

struct ParseResult {
  const Format* format = nullptr;  // owned by the cache; null on error
  IoError error;
};

// Parses (or finds in the cache) the program of a format text.
ParseResult parse_format(std::string_view text);

// Format "(3i8" is malformed at column 5: missing closing parenthesis
std::string format_error_message(std::string_view format_text, const IoError& error);

// Ends the run with text through platform::STOP and a non-zero status.
[[noreturn]] void stop_on_error(std::string_view text);

// Parses a format, ending the run with format_error_message() when it is malformed.
const Format& format_or_stop(std::string_view text);

// ---------------------------------------------------------------------------------
// Items

// One item to write. Texts are written as given (a caller wanting a blank-padded
// Fortran text passes it padded).
struct OutItem {
  enum Kind : std::uint8_t { Real, Int, Logical, Text } kind;
  bool single = false;  // a single-precision value: list-directed output keeps its digits
  double real = 0;
  std::int64_t integer = 0;
  bool logical = false;
  std::string_view text;

  OutItem(double v) : kind(Real), real(v) {}
  OutItem(float v) : kind(Real), single(true), real(v) {}
  OutItem(int v) : kind(Int), integer(v) {}
  OutItem(long v) : kind(Int), integer(v) {}
  OutItem(long long v) : kind(Int), integer(v) {}
  OutItem(bool v) : kind(Logical), logical(v) {}
  OutItem(std::string_view v) : kind(Text), text(v) {}
  OutItem(const char* v) : kind(Text), text(v) {}
  OutItem(const std::string& v) : kind(Text), text(v) {}
};

// One item to read into. A text item has a length: the width an A descriptor without
// width takes (0: the rest of the record). Texts are stored without trailing blanks.
struct InItem {
  enum Kind : std::uint8_t { Double, Float, Int, Int64, Logical, Text } kind;
  void* target;
  int length = 0;

  InItem(double& v) : kind(Double), target(&v) {}
  InItem(float& v) : kind(Float), target(&v) {}
  InItem(int& v) : kind(Int), target(&v) {}
  InItem(std::int64_t& v) : kind(Int64), target(&v) {}
  InItem(bool& v) : kind(Logical), target(&v) {}
  InItem(std::string& v, int len = 0) : kind(Text), target(&v), length(len) {}
};

// ---------------------------------------------------------------------------------
// Formatted write

// What a numeric field too narrow for its value holds.
enum class Overflow : std::uint8_t {
  // A field of asterisks, as Fortran writes it: the listing keeps its columns.
  stars,
  // The value edited by the same descriptor in as many columns as it needs (and the
  // exponent in as many digits), after one blank that keeps it apart from the field
  // before it. Results files take this: what they hold must read back to the values,
  // so a field grows rather than lose its value.
  widen,
};

// Writes items with a format into records (a '/' or a reversion starts a new record).
// Trailing positioning does not add blanks; literals after the last item are written
// up to the next data descriptor, colon or the end of the format.
IoError write_records(const Format& format, std::span<const OutItem> items,
                      std::vector<std::string>& records, Overflow overflow = Overflow::stars);

// Convenience forms that end the run on a malformed format or an item the format
// cannot edit (a bug of the caller's format, reported like a malformed format).
std::vector<std::string> write_records(std::string_view format, std::span<const OutItem> items,
                                       Overflow overflow = Overflow::stars);
std::vector<std::string> write_records(std::string_view format, std::initializer_list<OutItem> items);
// The records joined with '\n' (no final newline).
std::string write_text(std::string_view format, std::initializer_list<OutItem> items);

// The record text of one item written with format.
std::string write_value(std::string_view format, double value);
std::string write_value(std::string_view format, float value);
std::string write_value(std::string_view format, int value);
std::string write_value(std::string_view format, long long value);
std::string write_value(std::string_view format, bool value);
std::string write_value(std::string_view format, std::string_view value);
std::string write_value(std::string_view format, const char* value);

// ---------------------------------------------------------------------------------
// Formatted read

// Reads one record into items. A record shorter than the fields is padded with
// blanks (an empty numeric field reads as 0). A format that needs a second record
// ('/' or reversion with items left) is an error here; use read_lines for that.
// Numeric descriptors read into any numeric item; an integer item needs an I field
// (or an F/E/D/G field without a fraction). Errors name the record column.
IoError read_record(const Format& format, std::string_view record, std::span<const InItem> items);
// Fast form for the common data case: every item a single-precision number.
IoError read_record(const Format& format, std::string_view record, std::span<float> items);
IoError read_record(const Format& format, std::string_view record, std::span<double> items);

// Reads as many lines of in as the format asks for. end_of_file is set (and no error
// returned) when the stream ends before the first line; ending later is an error.
IoError read_lines(const Format& format, std::istream& in, std::span<const InItem> items,
                   bool& end_of_file);

// ---------------------------------------------------------------------------------
// List-directed read and write

// Reads items from one record: blanks and commas separate values, "r*value" repeats
// a value, "r*" and an empty place between commas leave items unchanged, "/" ends the
// record leaving the remaining items unchanged, texts may be quoted with ' or "
// (a doubled quote inside stands for one), logicals are T, F, .true., .false.
// items_done receives the number of items the record filled or skipped; it is less
// than items.size() when the record ended without a "/".
IoError read_list(std::string_view record, std::span<const InItem> items, std::size_t& items_done);

// Reads items list-directed from a stream, continuing on further lines while items
// remain and no "/" was met. end_of_file as for read_lines.
IoError read_list(std::istream& in, std::span<const InItem> items, bool& end_of_file);

// List-directed write, one record in one fixed style: every item is preceded by one
// blank; integers in as few digits as needed; reals in the shortest digits that read
// back to the same value, in fixed notation with at least one fraction digit when
// 1e-3 <= |x| < 1e8 (or x = 0), else as mantissa, "E", signed exponent of at least
// two digits (" 1.5E-05"); logicals as T or F; texts as given, without quotes.
std::string write_list(std::span<const OutItem> items);
std::string write_list(std::initializer_list<OutItem> items);

}  // namespace platform
