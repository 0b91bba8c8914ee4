// Small text, index and timing routines shared by the parameter-file readers, the
// section parsers and the listing.
//
// Texts are std::string holding the content up to the last non-blank character.
// The blank-padded semantics of fixed-length texts live here: where a routine writes
// into a buffer of limited length, the length is an explicit argument; where a
// routine returns a field of a given width (MITTE, FILL) the result has that width.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/farray.hpp"
#include "platform/system.hpp"

namespace aux_routines {

inline constexpr int MAX_TIMED_ROUTINES = 20;

struct State {
  // COL_CPU: one entry per timed routine, kept for the whole run.
  int n_timed = 0;
  platform::FVec<std::string> timed_name{1, MAX_TIMED_ROUTINES};
  platform::FVec<long> timed_calls{1, MAX_TIMED_ROUTINES, 0};
  platform::FVec<double> timed_total{1, MAX_TIMED_ROUTINES, 0.0};
  platform::FVec<double> timed_start{1, MAX_TIMED_ROUTINES, 0.0};
  platform::FVec<std::uint8_t> timed_running{1, MAX_TIMED_ROUTINES, 0};  // started, not stopped
};

inline State state_{};
inline void reset() { state_ = State{}; }

// Position of the last non-blank character (0 for a blank text).
std::size_t trimmed_length(std::string_view text);
// The text without trailing blanks.
std::string_view trim_right(std::string_view text);
// True when the text holds blanks only (or nothing).
bool is_blank(std::string_view text);

// Tabs become blanks; outside quoted regions A-Z become a-z. A quoted region opens at
// an apostrophe or a double quotation mark and closes at the next one of either kind.
void KLEIN(std::string& text);
// a-z become A-Z outside regions between apostrophes.
void GROSS(std::string& text);
// Flips inside when ch is an apostrophe (the region tracking of GROSS).
void DELIMITER(char ch, bool& inside);
// Every tab becomes a blank.
void REPLACE_TAB(std::string& text);
// Replaces every occurrence of old_text by new_text, scanning on after the inserted
// text. A result longer than out_length is cut there after a warning on the screen.
void REPLACE(std::string& text, std::string_view old_text, std::string_view new_text,
             std::size_t out_length);
// Removes every occurrence of pattern and left-adjusts the result.
void KILLCHAR(std::string& text, std::string_view pattern);
// Removes every occurrence of ch.
void RMCHAR(std::string& text, char ch);
// Removes blanks next to any character of delimiters and shrinks runs of blanks to one.
void CLEANSTRING(std::string& text, std::string_view delimiters);
// An apostrophe as first or last non-blank character becomes a blank; left-adjusts.
void CLEANFORMAT(std::string& text);
// True when word occurs anywhere in text.
bool CHECKFOR(std::string_view text, std::string_view word);
// Number of blank-separated words of text equal to word.
int COUNTWORD(std::string_view text, std::string_view word);
// Stops the run with "ERROR" (after a report on the screen) when text does not hold as
// many opening as closing separators.
void CHECKDELIMITERS(std::string_view text, char opening, char closing);
// Appends addition (without its trailing blanks) after target with one blank between.
// When the result would be longer than capacity, warns on the screen and leaves target
// unchanged; returns whether the text was appended.
bool CONCAT(std::string& target, std::string_view addition, std::size_t capacity);
// The trimmed text centred in a field of width characters (cut to width when longer).
std::string MITTE(std::string_view text, std::size_t width);
// pattern repeated to exactly width characters.
std::string FILL(std::string_view pattern, std::size_t width);
// The part of path after its last slash or backslash.
std::string FNAME(std::string_view path);
bool BETWEEN(long i, long low, long high);
// Position of element (i, j) of a symmetric n x n matrix stored as its upper triangle
// row by row.
long POS(long i, long j, long n);

// Current date and time as "dd-Mon-yyyy @ hh:mm:ss".
std::string DATESTAMP();
// The same layout for a given local time.
std::string datestamp_text(const platform::DateTime& when);
// Local time as "dd.mm.yyyy  hh:mm:ss" (page headers of the listing).
std::string dotted_date_time(const platform::DateTime& when);
// Processor time used by the process so far, in seconds.
double GTIMER();

// Time accounting of named routines: action "start", "stop" or "print" (the table to the
// screen; nothing while no routine has been timed). A routine still running when the
// table is printed, as when the run stops inside it, counts as a call up to then.
void COL_CPU(std::string_view action, std::string_view routine);

}  // namespace aux_routines
