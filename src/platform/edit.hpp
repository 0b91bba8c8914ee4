// Edit functions: one field in, one field out, after the Fortran editing rules.
// Output rounds to nearest on the exact binary value (std::to_chars), so a value that
// lies exactly halfway rounds to the even digit (0.125 in F5.2 gives " 0.12").
// A field too narrow for its value is filled with asterisks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::edit {

// ---- output: each returns the field text; width 0 means "as narrow as possible".

// The shortest text that reads back to exactly this value (the result tables).
std::string put_shortest(double value);

// Iw.m: minus sign for negative values; at least m digits (m < 0: no minimum);
// m = 0 and a zero value give a field of blanks.
std::string put_int(std::int64_t value, int w, int m);
// Fw.d with scale factor k (the value written is value * 10^k). The zero before the
// point of a value below one is dropped only when the field is too narrow for it.
std::string put_fixed(double value, int w, int d, int k);
// Ew.dEe / Dw.dEe with scale factor k: 0.1234E+03 form. Without e, an exponent above
// 99 in magnitude takes three digits and drops the letter (0.1000-199).
std::string put_exp(double value, int w, int d, int e, int k, char letter);
// Gw.dEe for a real value: F editing in w-n columns followed by n blanks (n = 4, or
// e+2) when the value rounded to d significant digits lies in [0.1, 10^d); zero is
// written the same way with d-1 decimals; any other value by E editing.
std::string put_general(double value, int w, int d, int e, int k);
// Lw: w-1 blanks and T or F.
std::string put_logical(bool value, int w);
// Aw: a shorter text is right-justified, a longer one cut to its first w characters;
// w < 0 writes the text as it is.
std::string put_text(std::string_view text, int w);

// ---- input: the field as taken from the record (already cut to its width).

struct FieldError {
  int position = 0;            // 1-based position in the field; 0 = no error
  const char* reason = nullptr;
};

// A numeric field of F, E, D or G editing: blanks are ignored (BN) or read as zeros
// after the first non-blank (BZ); an empty field is 0. Without a decimal point the
// last d digits are the fraction (F8.2 reads "12345" as 123.45). The exponent may
// follow E, D or Q, or be a bare signed number ("1.5+3"). Without an exponent the
// scale factor k divides the value by 10^k.
FieldError get_real(std::string_view field, int d, int k, bool blank_zero, double& value);
FieldError get_real(std::string_view field, int d, int k, bool blank_zero, float& value);
// An I field: optional sign and digits, blanks as for get_real.
FieldError get_int(std::string_view field, bool blank_zero, std::int64_t& value);
// An L field: optional blanks, optional point, T or F, anything after; blank = false.
FieldError get_logical(std::string_view field, bool& value);

}  // namespace platform::edit
