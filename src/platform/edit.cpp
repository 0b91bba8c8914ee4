#include "platform/edit.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform::edit {
namespace {

std::string stars(int w) { return std::string(static_cast<std::size_t>(w > 0 ? w : 1), '*'); }

// Right-justifies body in w columns; w = 0 keeps the body as it is.
std::string justify(std::string body, int w) {
  if (w == 0) return body;
  const auto width = static_cast<std::size_t>(w);
  if (body.size() > width) return stars(w);
  body.insert(0, width - body.size(), ' ');
  return body;
}

// NaN and infinities are written as words, right-justified.
std::string put_special(double value, int w) {
  std::string body;
  if (std::isnan(value)) {
    body = "NaN";
  } else {
    const bool neg = std::signbit(value);
    body = (w == 0 || w >= 8 + (neg ? 1 : 0)) ? "Infinity" : "Inf";
    if (neg) body.insert(0, 1, '-');
  }
  return justify(std::move(body), w);
}

// The digits of |value| rounded to `count` significant digits and the decimal
// exponent x such that |value| rounds to 0.digits * 10^x. value must be finite, non-zero.
struct Digits {
  std::string digits;
  int exponent = 0;
};

Digits significant_digits(double value, int count) {
  // A leading digit, the point, count - 1 digits, and "e-308" at most.
  std::string buf(static_cast<std::size_t>(count) + 16, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value), std::chars_format::scientific,
                               count - 1);
  Digits out;
  const char* p = buf.data();
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits.push_back(*p);
  int exp10 = 0;
  const char* q = p + 1;
  if (*q == '+') ++q;
  std::from_chars(q, r.ptr, exp10);
  out.exponent = exp10 + 1;
  return out;
}

std::string exponent_text(int expo, int e, char letter) {
  const int mag = expo < 0 ? -expo : expo;
  const char sign = expo < 0 ? '-' : '+';
  std::string digits = std::to_string(mag);
  if (e > 0) {
    if (digits.size() > static_cast<std::size_t>(e)) return {};
    digits.insert(0, static_cast<std::size_t>(e) - digits.size(), '0');
    return std::string{letter, sign} + digits;
  }
  if (mag <= 99) return std::string{letter, sign} + (mag < 10 ? "0" : "") + digits;
  if (mag <= 999) return std::string{sign} + digits;
  return {};
}

}  // namespace

std::string put_int(std::int64_t value, int w, int m) {
  std::string body;
  if (!(m == 0 && value == 0)) {
    char buf[32];
    const auto mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    body.assign(buf, std::to_chars(buf, buf + sizeof buf, mag).ptr);
    if (m > 0 && body.size() < static_cast<std::size_t>(m))
      body.insert(0, static_cast<std::size_t>(m) - body.size(), '0');
    if (value < 0) body.insert(0, 1, '-');
  }
  if (w == 0 && body.empty()) return " ";
  return justify(std::move(body), w);
}

std::string put_fixed(double value, int w, int d, int k) {
  if (!std::isfinite(value)) return put_special(value, w);
  const double v = k == 0 ? value : value * std::pow(10.0, k);
  std::string text(330 + static_cast<std::size_t>(d), '\0');
  const auto r = std::to_chars(text.data(), text.data() + text.size(), std::fabs(v), std::chars_format::fixed, d);
  text.resize(static_cast<std::size_t>(r.ptr - text.data()));
  if (d == 0) text.push_back('.');
  const bool neg = std::signbit(v);
  const std::size_t sign = neg ? 1 : 0;
  // The zero before the point is optional: it goes only when the field has no room.
  if (w > 0 && text.size() + sign > static_cast<std::size_t>(w) && d > 0 && text[0] == '0')
    text.erase(0, 1);
  if (neg) text.insert(0, 1, '-');
  return justify(std::move(text), w);
}

std::string put_exp(double value, int w, int d, int e, int k, char letter) {
  if (!std::isfinite(value)) return put_special(value, w);
  // With scale factor k > 0 there are k digits before the point and d-k+1 after;
  // with k <= 0, -k zeros after the point and d+k significant digits.
  const int count = k > 0 ? d + 1 : d + k;
  if (count <= 0 || k >= d + 2) return stars(w);
  Digits dig;
  if (value == 0) {
    dig.digits.assign(static_cast<std::size_t>(count), '0');
    dig.exponent = k;
  } else {
    dig = significant_digits(value, count);
  }
  std::string mantissa;
  if (k > 0) {
    mantissa = dig.digits.substr(0, static_cast<std::size_t>(k)) + "." + dig.digits.substr(static_cast<std::size_t>(k));
  } else {
    mantissa = "0." + std::string(static_cast<std::size_t>(-k), '0') + dig.digits;
  }
  const std::string expo = exponent_text(dig.exponent - k, e, letter);
  if (expo.empty()) return stars(w);
  const bool neg = std::signbit(value);
  const std::size_t fixed_part = (neg ? 1 : 0) + expo.size();
  if (w > 0 && k <= 0 && mantissa.size() + fixed_part > static_cast<std::size_t>(w)) mantissa.erase(0, 1);
  return justify((neg ? "-" : "") + mantissa + expo, w);
}

std::string put_general(double value, int w, int d, int e, int k) {
  if (!std::isfinite(value)) return put_special(value, w);
  const int n = e > 0 ? e + 2 : 4;
  const int fw = w > 0 ? w - n : 0;
  const std::string blanks(static_cast<std::size_t>(w > 0 ? n : 0), ' ');
  // A field narrower than the exponent part leaves the fixed form no room at all.
  auto fixed = [&](int decimals) { return w > 0 && fw < 1 ? stars(w) : put_fixed(value, fw, decimals, 0) + blanks; };
  if (value == 0 && d > 0) return fixed(d - 1);
  if (d > 0) {
    // The magnitude of the value after rounding to d significant digits decides.
    const int s = significant_digits(value, d).exponent;
    if (s >= 0 && s <= d) return fixed(d - s);
  }
  return put_exp(value, w, d, e, k, 'E');
}

std::string put_logical(bool value, int w) { return justify(value ? "T" : "F", w > 0 ? w : 1); }

std::string put_text(std::string_view text, int w) {
  if (w < 0) return std::string(text);
  const auto width = static_cast<std::size_t>(w);
  if (text.size() >= width) return std::string(text.substr(0, width));
  return std::string(width - text.size(), ' ') + std::string(text);
}

// ---- input

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks a numeric field giving its characters with blanks removed (BN) or, after the
// first non-blank, read as zeros (BZ). Positions are 1-based in the field.
class FieldScanner {
public:
  FieldScanner(std::string_view field, bool blank_zero) : f_(field), bz_(blank_zero) {}
  // The current character, 0 at the end of the field.
  char peek() {
    while (pos_ < f_.size() && is_blank(f_[pos_])) {
      if (bz_ && started_) return '0';
      ++pos_;
    }
    return pos_ < f_.size() ? f_[pos_] : '\0';
  }
  void advance() {
    started_ = true;
    ++pos_;
  }
  int position() const { return static_cast<int>(pos_) + 1; }

private:
  std::string_view f_;
  bool bz_;
  bool started_ = false;
  std::size_t pos_ = 0;
};

constexpr int kMaxMantissaDigits = 40;  // beyond any float/double precision
constexpr int kExponentClamp = 100000;  // far outside any range; keeps the sum in int

bool take_sign(FieldScanner& s) {
  const char c = s.peek();
  if (c == '+' || c == '-') {
    s.advance();
    return c == '-';
  }
  return false;
}

int take_exponent_digits(FieldScanner& s) {
  int value = 0;
  while (is_digit(s.peek())) {
    if (value < kExponentClamp) value = value * 10 + (s.peek() - '0');
    s.advance();
  }
  return value;
}

// The common field of list-directed records, a plain decimal number ("-12.375", no
// blanks, exponent, implied decimals or scale factor), reads in one step. It stands for
// the same decimal value as the digit string the general path rebuilds (at most
// kMaxMantissaDigits digits, so none is dropped), so it rounds to the same result.
template <class T>
bool read_plain_decimal(std::string_view field, T& value) {
  if (field.empty() || field.size() > static_cast<std::size_t>(kMaxMantissaDigits)) return false;
  if (field[0] == '+') field.remove_prefix(1);
  bool digit = false, point = false;
  for (std::size_t j = field.starts_with('-') ? 1 : 0; j < field.size(); ++j) {
    if (is_digit(field[j])) digit = true;
    else if (field[j] == '.' && !point) point = true;
    else return false;
  }
  if (!digit) return false;
  const char* end = field.data() + field.size();
  const auto res = std::from_chars(field.data(), end, value);
  return res.ec == std::errc{} && res.ptr == end;
}

template <class T>
FieldError get_real_impl(std::string_view field, int d, int k, bool blank_zero, T& value) {
  if (d == 0 && k == 0 && read_plain_decimal(field, value)) return {};
  FieldScanner s(field, blank_zero);
  const bool negative = take_sign(s);
  // The field's value is mantissa * 10^adjust, the mantissa kept as its digit string.
  char buf[kMaxMantissaDigits + 16];
  int ndigits = 0;
  int adjust = 0;
  bool point = false;
  for (char c = s.peek();; c = s.peek()) {
    if (is_digit(c)) {
      const bool leading_zero = ndigits == 0 && c == '0';
      if (!leading_zero && ndigits < kMaxMantissaDigits) {
        buf[ndigits++] = c;
        if (point) --adjust;
      } else if (leading_zero) {
        if (point) --adjust;
      } else if (!point) {
        ++adjust;  // a digit beyond the precision kept still counts for the magnitude
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    s.advance();
  }
  if (!point) adjust -= d;
  bool has_exponent = false;
  int exponent = 0;
  char c = s.peek();
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q') {
    s.advance();
    has_exponent = true;
  } else if (c == '+' || c == '-') {
    has_exponent = true;
  }
  if (has_exponent) {
    const bool neg_exp = take_sign(s);
    exponent = take_exponent_digits(s);
    if (neg_exp) exponent = -exponent;
  } else {
    adjust -= k;
  }
  if (s.peek() != '\0') return {s.position(), "invalid character in a numeric field"};
  if (ndigits == 0) {
    value = negative ? -T(0) : T(0);
    return {};
  }
  adjust += exponent;
  buf[ndigits] = 'e';
  const auto r = std::to_chars(buf + ndigits + 1, buf + sizeof buf, adjust);
  T parsed{};
  const auto res = std::from_chars(buf, r.ptr, parsed);
  if (res.ec == std::errc::result_out_of_range) {
    if (ndigits + adjust > 0) return {1, "numeric value out of range"};
    parsed = T(0);  // underflow reads as zero
  }
  value = negative ? -parsed : parsed;
  return {};
}

}  // namespace

FieldError get_real(std::string_view field, int d, int k, bool blank_zero, double& value) {
  return get_real_impl(field, d, k, blank_zero, value);
}

FieldError get_real(std::string_view field, int d, int k, bool blank_zero, float& value) {
  return get_real_impl(field, d, k, blank_zero, value);
}

FieldError get_int(std::string_view field, bool blank_zero, std::int64_t& value) {
  FieldScanner s(field, blank_zero);
  const bool negative = take_sign(s);
  std::uint64_t mag = 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c = s.peek(); is_digit(c); c = s.peek()) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (mag > (limit - digit) / 10) return {s.position(), "integer value out of range"};
    mag = mag * 10 + digit;
    s.advance();
  }
  if (s.peek() != '\0') return {s.position(), "invalid character in an integer field"};
  value = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return {};
}

FieldError get_logical(std::string_view field, bool& value) {
  std::size_t i = 0;
  while (i < field.size() && is_blank(field[i])) ++i;
  if (i == field.size()) {
    value = false;
    return {};
  }
  if (field[i] == '.') ++i;
  const char c = i < field.size() ? field[i] : '\0';
  if (c == 'T' || c == 't' || c == 'F' || c == 'f') {
    value = c == 'T' || c == 't';
    return {};
  }
  return {static_cast<int>(i) + 1, "a logical field must hold T or F"};
}

std::string put_shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
  return std::string(buffer, result.ptr);
}

}  // namespace platform::edit
