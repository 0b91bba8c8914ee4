#include "input/pfile_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "input/funktions.hpp"
#include "input/getkeys.hpp"

namespace pfile_model {

namespace {

// ---- Text helpers ---------------------------------------------------------------------

std::vector<std::string> split_words(std::string_view text, std::string_view separators = " ") {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t begin = text.find_first_not_of(separators, start);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, begin);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(begin, end - begin));
    start = end;
  }
  return words;
}

// The statements of a text, each without its ";" and surrounding blanks; the last one
// counts even without its ";" because the text ends there. Empty statements are dropped.
std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> statements;
  for (std::string& s : split_words(text, ";")) {
    const std::size_t begin = s.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    statements.push_back(s.substr(begin, s.find_last_not_of(' ') - begin + 1));
  }
  return statements;
}

bool is_number(std::string_view word) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size() && !word.empty();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Position of the next occurrence of an option word at or after from, as a word of its
// own: it starts the text or follows a blank or ";", and an alphabetic option word is
// not continued by a name character ("scale" does not match "scaley").
std::size_t find_option(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t pos = text.find(word, from); pos != std::string_view::npos;
       pos = text.find(word, pos + 1)) {
    const bool starts = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == ';';
    const std::size_t after = pos + word.size();
    const bool ends = word.front() == '/' || after == text.size() || !is_name_char(text[after]);
    if (starts && ends) return pos;
  }
  return std::string_view::npos;
}

// Index (1..count) of the record named name, 0 when absent.
template <class Rec>
int find_record(const FVec<Rec>& table, int count, std::string_view name) {
  for (int i = 1; i <= count; ++i) {
    if (table(i).name == name) return i;
  }
  return 0;
}

int find_trait(std::string_view name) { return find_record(YY, TOT_YY, name); }
int find_covariable(std::string_view name) { return find_record(XX, TOT_XX, name); }
int find_effect(std::string_view name) { return find_record(EFF, TOT_EFF, name); }

// Left and right side of a model statement at its first "=".
struct Sides {
  std::string_view left, right;
  bool has_equals;
};
Sides statement_sides(std::string_view statement) {
  const std::size_t eq = statement.find('=');
  if (eq == std::string_view::npos) return {statement, {}, false};
  return {statement.substr(0, eq), statement.substr(eq + 1), true};
}

// Commas that are not inside square brackets or parentheses.
bool has_free_comma(std::string_view term) {
  int depth = 0;
  for (char c : term) {
    if (c == '[' || c == '(') ++depth;
    if (c == ']' || c == ')') --depth;
    if (c == ',' && depth <= 0) return true;
  }
  return false;
}

// Reports what is wrong with a right-hand-side term; true when it can be used.
bool term_is_valid(std::string_view term) {
  const std::size_t reg = term.find("_reg");
  if (reg != std::string_view::npos) {
    getkeys::COLLECTERRORS(
        "Try regression p1 or reg like: p1(" + std::string(term.substr(0, reg)) + ")", "Error");
    return false;
  }
  if (term.find('=') != std::string_view::npos) {
    getkeys::COLLECTERRORS(
        "MODEL: sentence must be separated by ; or /. Check before " + std::string(term),
        "Error");
    return false;
  }
  if (has_free_comma(term)) {
    getkeys::COLLECTERRORS("In model, comma is used to list coefficients within [ and ] only.",
                           "Error");
    return false;
  }
  return true;
}

// Splits at commas outside parentheses ("l1(dim),l4(dim,k)" -> two pieces).
std::vector<std::string> split_functions(std::string_view list) {
  std::vector<std::string> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] == '(') ++depth;
    if (i < list.size() && list[i] == ')') --depth;
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      if (i > start) pieces.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// The function texts of a term: the bracketed list, the term itself when it is one
// function, nothing for a plain class effect.
std::vector<std::string> term_functions(std::string_view term) {
  const std::size_t open = term.find('[');
  if (open != std::string_view::npos) {
    const std::size_t close = term.find(']', open);
    return split_functions(term.substr(open + 1, close == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : close - open - 1));
  }
  if (term.find('(') != std::string_view::npos) return {std::string(term)};
  return {};
}

struct FunctionText {
  std::string name;
  std::vector<std::string> arguments;
};
FunctionText parse_function(std::string_view piece) {
  const std::size_t open = piece.find('(');
  if (open == std::string_view::npos) return {std::string(piece), {}};
  std::size_t close = piece.rfind(')');
  if (close == std::string_view::npos || close < open) close = piece.size();
  return {std::string(piece.substr(0, open)),
          split_words(piece.substr(open + 1, close - open - 1), ",")};
}

// Allocates a table of names and registers it.
void allocate_names(FVec<std::string>& table, int n, std::string_view name) {
  allocation::CH_ALLO(table, n, name);
}

// ---- Transformations --------------------------------------------------------------------

struct TransformToken {
  std::string_view token;
  TransformOp op;
  bool is_function;  // written as token(operand)
};
constexpr TransformToken TRANSFORM_TOKENS[] = {
    {"log", TransformOp::Log, true},     {"log10", TransformOp::Log10, true},
    {"sqrt", TransformOp::Sqrt, true},   {"sin", TransformOp::Sin, true},
    {"cos", TransformOp::Cos, true},     {"tan", TransformOp::Tan, true},
    {"abs", TransformOp::Abs, true},     {"int", TransformOp::Int, true},
    {"+", TransformOp::Plus, false},     {"-", TransformOp::Minus, false},
    {"*", TransformOp::Times, false},    {"/", TransformOp::Divide, false},
    {"**", TransformOp::Power, false}};

const TransformToken* transform_token(std::string_view token, bool is_function) {
  for (const TransformToken& t : TRANSFORM_TOKENS) {
    if (t.token == token && t.is_function == is_function) return &t;
  }
  return nullptr;
}

// Tokens of a set statement: names and numbers, "=", "(", ")" and the operators
// "-", "*", "/", "**".
std::vector<std::string> set_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      tokens.emplace_back("**");
      i += 2;
    } else if (c == '=' || c == '(' || c == ')' || c == '-' || c == '*' || c == '/') {
      tokens.emplace_back(1, c);
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && text.find_first_of(" =()-*/", end) != end) ++end;
      tokens.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

bool is_operand(const std::string& token) {
  return !token.empty() && is_name_char(token.front()) && !is_number(token);
}

// The parsed right-hand side of a set statement.
struct SetExpression {
  const TransformToken* operation = nullptr;  // nullptr: a copy or a constant
  std::array<std::string, 2> operands{};
  float constant = 0.0f;
  bool valid = false;
};

SetExpression parse_set_expression(std::span<const std::string> rhs) {
  SetExpression expr;
  if (rhs.size() == 1 && is_number(rhs[0])) {
    std::from_chars(rhs[0].data(), rhs[0].data() + rhs[0].size(), expr.constant);
    expr.valid = true;
  } else if (rhs.size() == 1 && is_operand(rhs[0])) {
    expr.operands[0] = rhs[0];
    expr.valid = true;
  } else if (rhs.size() == 4 && rhs[1] == "(" && rhs[3] == ")" && is_operand(rhs[2])) {
    expr.operation = transform_token(rhs[0], true);
    expr.operands[0] = rhs[2];
    expr.valid = expr.operation != nullptr;
  } else if (rhs.size() == 2 && is_operand(rhs[0]) && is_operand(rhs[1])) {
    // "a + b": the section reader has already turned the plus sign into a blank.
    expr.operation = transform_token("+", false);
    expr.operands = {rhs[0], rhs[1]};
    expr.valid = true;
  } else if (rhs.size() == 3 && is_operand(rhs[0]) && is_operand(rhs[2])) {
    expr.operation = transform_token(rhs[1], false);
    expr.operands = {rhs[0], rhs[2]};
    expr.valid = expr.operation != nullptr;
  }
  return expr;
}

double apply_transform(TransformOp op, double a, double b) {
  switch (op) {
    case TransformOp::None: return a;
    case TransformOp::Log: return std::log(a);
    case TransformOp::Log10: return std::log10(a);
    case TransformOp::Sqrt: return std::sqrt(a);
    case TransformOp::Sin: return std::sin(a);
    case TransformOp::Cos: return std::cos(a);
    case TransformOp::Tan: return std::tan(a);
    case TransformOp::Abs: return std::fabs(a);
    case TransformOp::Int: return std::round(a);
    case TransformOp::Plus: return b + a;
    case TransformOp::Minus: return a - b;
    case TransformOp::Times: return b * a;
    case TransformOp::Divide: return a / b;
    case TransformOp::Power: return std::pow(a, b);
  }
  return a;
}

// ---- Scaling options --------------------------------------------------------------------

constexpr std::string_view SCALING_OPTIONS[] = {"non", "avg", "std", "all", "s01", "s11"};

bool is_scaling_option(std::string_view word) {
  return std::find(std::begin(SCALING_OPTIONS), std::end(SCALING_OPTIONS), word) !=
         std::end(SCALING_OPTIONS);
}

// The option words whose statements the model parser must not read as model statements:
// the option statements and the keywords of the section written as keyword=value;.
constexpr std::string_view OPTION_WORDS[] = {"equate", "set",    "scale", "multi",
                                             "/cf",    "scaley", "scalex"};

// Fills the ET entry of trait i and effect e from the terms of the trait's statement
// that name the effect (usually one; p1(age) p2(age) attach two functions to age).
void fill_et_entry(int i, int e, const std::vector<std::string>& terms) {
  EtRec& et = ET(i, e);
  et = EtRec{};
  std::vector<std::string> pieces;
  for (const std::string& term : terms) {
    et.term += (et.term.empty() ? "" : " ") + term;
    for (std::string& piece : term_functions(term)) pieces.push_back(std::move(piece));
  }
  et.in_list = e;
  et.functions[0] = "1";
  if (static_cast<int>(pieces.size()) > MAX_FUNCTIONS) {
    getkeys::COLLECTERRORS("At most ten functions can be attached to effect " + EFF(e).name,
                           "error");
  }
  int nfun = 0;
  int nxx = 0;
  for (const std::string& piece : pieces) {
    if (nfun == MAX_FUNCTIONS) break;
    const FunctionText fn = parse_function(piece);
    et.functions[nfun] = fn.name;
    FINDFUNKTION(fn.name);
    if (fn.name == "const") {
      if (!fn.arguments.empty()) {
        std::from_chars(fn.arguments[0].data(), fn.arguments[0].data() + fn.arguments[0].size(),
                        et.constants[nfun]);
      }
    } else {
      for (const std::string& argument : fn.arguments) {
        if (et.xx_count[nfun] == MAX_FUNCTION_XX) break;
        if (is_number(argument)) {
          // Only "const" takes a number; elsewhere the argument names a covariable.
          getkeys::COLLECTERRORS("Function " + fn.name + " needs a covariable, not the number " + argument,
                                 "error");
          continue;
        }
        // The covariables were gathered from the text between parentheses; a term whose
        // parentheses do not pair (such as "p1(5(") yields an argument found there in
        // no other form.
        const int covariable = FILL_IN(XX, argument);
        if (covariable == 0) {
          getkeys::COLLECTERRORS("Function " + fn.name + " has an argument that is not a covariable: " + argument,
                                 "error");
          continue;
        }
        et.xx_list[nfun][et.xx_count[nfun]++] = covariable;
        ++nxx;
      }
    }
    ++nfun;
  }
  et.nfun = std::max(nfun, 1);
  et.nxx = std::max(nxx, 1);
  for (int f = 0; f < et.nfun; ++f) {
    int coefficients = 0;
    int variables = 0;
    COUNTFUNKTION(et.functions[f], coefficients, variables);
    et.coeff += coefficients;
    if (variables != et.xx_count[f]) {
      getkeys::COLLECTERRORS("Check list of independent variables in funktion " + et.functions[f],
                             "error");
    }
  }
}

std::string effect_row(std::string_view label, const std::vector<std::string>& cells) {
  std::string row(label);
  for (const std::string& cell : cells) {
    char field[16];
    std::snprintf(field, sizeof field, "%10.10s", cell.c_str());
    row += field;
  }
  return row;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------------

int FILL_IN(FVec<std::string>& list, std::string_view name) {
  for (long i = list.lbound(); i <= list.ubound(); ++i) {
    if (list(i) == name) return static_cast<int>(i);
    if (list(i).empty()) {
      list(i) = name;
      return static_cast<int>(i);
    }
  }
  return 0;
}

int FILL_IN(FVec<VarRec>& list, std::string_view name) {
  for (long i = list.lbound(); i <= list.ubound(); ++i) {
    if (list(i).name == name) return static_cast<int>(i);
    if (list(i).name.empty()) {
      list(i).name = name;
      return static_cast<int>(i);
    }
  }
  return 0;
}

std::string EFFECTNAME(std::string_view term) {
  const std::size_t close = term.find(']');
  if (close != std::string_view::npos) return std::string(term.substr(close + 1));
  const std::size_t open = term.find('(');
  if (open != std::string_view::npos) {
    const FunctionText fn = parse_function(term);
    return fn.arguments.empty() ? std::string() : fn.arguments.front();
  }
  return std::string(term);
}

// ---- Option statements ------------------------------------------------------------------

void AVOIDKEYWORDS(std::string& text, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    for (std::size_t pos = find_option(text, word, 0); pos != std::string::npos;
         pos = find_option(text, word, pos)) {
      const std::size_t semicolon = text.find(';', pos);
      if (semicolon == std::string::npos) {
        getkeys::COLLECTERRORS(
            "Statement for KeyWord " + std::string(word) + " must end with semicolon!", "dienow");
        text.erase(pos);
        break;
      }
      text.erase(pos, semicolon - pos);  // the ";" stays: statements keep their bounds
    }
  }
}

std::vector<std::vector<std::string>> option_statements(std::string_view text,
                                                        std::string_view keyword) {
  std::vector<std::vector<std::string>> statements;
  for (std::size_t pos = find_option(text, keyword, 0); pos != std::string_view::npos;
       pos = find_option(text, keyword, pos + keyword.size())) {
    const std::size_t begin = pos + keyword.size();
    const std::size_t semicolon = text.find(';', begin);
    const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
    statements.push_back(split_words(text.substr(begin, end - begin)));
  }
  return statements;
}

// ---- Model statements ---------------------------------------------------------------------

void MODELTRAIT(std::string_view text) {
  const std::vector<std::string> statements = split_statements(text);
  TOT_MODEL = static_cast<int>(statements.size());
  int words = 0;
  for (const std::string& statement : statements) {
    const Sides sides = statement_sides(statement);
    if (!sides.has_equals) {
      getkeys::COLLECTERRORS("Model statement needs traits, = and effects: " + statement, "error");
      // Without "=" it can only have been meant as an option statement: its first word
      // is named with the option it resembles.
      getkeys::report_unknown_keyword("model", split_words(statement).front(), getkeys::Unknown::error);
      continue;
    }
    words += static_cast<int>(split_words(sides.left).size());
  }
  allocation::RECORD_ALLO(YY, words, "yy");
  TOT_YY = 0;
  for (int n = 1; n <= TOT_MODEL; ++n) {
    const Sides sides = statement_sides(statements[n - 1]);
    if (!sides.has_equals) continue;
    for (const std::string& trait : split_words(sides.left)) {
      const int i = FILL_IN(YY, trait);
      YY(i).code = i;
      YY(i).model = n;
      TOT_YY = std::max(TOT_YY, i);
    }
  }
}

void MODELEFFECT(std::string_view text, bool debug) {
  const std::vector<std::string> statements = split_statements(text);
  std::vector<std::vector<std::string>> terms(statements.size());
  std::size_t most_terms = 0;
  for (std::size_t n = 0; n < statements.size(); ++n) {
    terms[n] = split_words(statement_sides(statements[n]).right);
    most_terms = std::max(most_terms, terms[n].size());
  }
  FVec<std::string> eff_name;
  std::size_t all_terms = 0;
  for (const auto& t : terms) all_terms += t.size();
  allocate_names(eff_name, static_cast<int>(all_terms), "eff_name");
  for (const auto& statement_terms : terms) {
    for (const std::string& term : statement_terms) {
      if (term_is_valid(term)) FILL_IN(eff_name, EFFECTNAME(term));
    }
  }
  TOT_EFF = 0;
  while (TOT_EFF < static_cast<int>(all_terms) && !eff_name(TOT_EFF + 1).empty()) ++TOT_EFF;
  if (debug) std::cout << "Tot_eff = " << TOT_EFF << std::endl;

  // Model effects, one residual entry per data set, and the closing entry.
  allocation::RECORD_ALLO(EFF, TOT_EFF + N_ESETS + 1, "eff");
  for (int e = 1; e <= TOT_EFF; ++e) {
    EFF(e).name = eff_name(e);
    EFF(e).code = e;
  }
  allocation::release_table(eff_name, "eff_name");

  allocation::CH_MAT(MODEL, TOT_MODEL, static_cast<long>(most_terms), "model");
  for (int n = 1; n <= TOT_MODEL; ++n) {
    for (std::size_t t = 0; t < terms[n - 1].size(); ++t) {
      MODEL(n, static_cast<long>(t) + 1) = terms[n - 1][t];
    }
  }
  allocation::register_table(ET, TOT_YY, TOT_EFF, "et");
}

void MODELXX(std::string_view text) {
  std::vector<std::string> names;
  for (std::size_t open = text.find('('); open != std::string_view::npos;
       open = text.find('(', open + 1)) {
    const std::size_t close = text.find(')', open);
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    for (const std::string& argument : split_words(text.substr(open + 1, end - open - 1), ",")) {
      if (!is_number(argument) && std::find(names.begin(), names.end(), argument) == names.end())
        names.push_back(argument);
    }
  }
  TOT_XX = static_cast<int>(names.size());
  allocation::RECORD_ALLO(XX, TOT_XX, "xx");
  for (int x = 1; x <= TOT_XX; ++x) {
    XX(x).name = names[x - 1];
    XX(x).code = x;
  }
}

void INITEFFECT(int statement, std::span<const std::string> terms) {
  for (int i = 1; i <= TOT_YY; ++i) {
    if (YY(i).model != statement) continue;
    std::vector<std::vector<std::string>> effect_terms(static_cast<std::size_t>(TOT_EFF) + 1);
    for (const std::string& term : terms) {
      const int e = find_effect(EFFECTNAME(term));
      if (e == 0) {
        std::cout << "Tamrek: programmimng error in InitEffect!" << std::endl;
        continue;
      }
      effect_terms[static_cast<std::size_t>(e)].push_back(term);
    }
    for (int e = 1; e <= TOT_EFF; ++e) {
      if (!effect_terms[static_cast<std::size_t>(e)].empty())
        fill_et_entry(i, e, effect_terms[static_cast<std::size_t>(e)]);
    }
  }
}

void DESECTMODELS() {
  for (int n = 1; n <= TOT_MODEL; ++n) {
    std::vector<std::string> terms;
    for (long t = 1; t <= MODEL.cols() && !MODEL(n, t).empty(); ++t) terms.push_back(MODEL(n, t));
    INITEFFECT(n, terms);
  }
  // An effect's equations per level: the coefficients of all traits whose model holds it.
  for (int e = 1; e <= TOT_EFF; ++e) {
    EFF(e).ntrait = 0;
    EFF(e).length = 0;
    for (int i = 1; i <= TOT_YY; ++i) {
      if (ET(i, e).in_list == 0) continue;
      ++EFF(e).ntrait;
      EFF(e).length += ET(i, e).coeff;
    }
  }
}

// ---- Equate, scale, set, multi -----------------------------------------------------------

void RECODEVAR(std::string_view kind, std::span<const std::string> list) {
  const bool traits = kind == "trait";
  FVec<int>& recode = traits ? recode_yy : recode_eff;
  int representative = 0;
  for (const std::string& item : list) {
    const int index = traits ? find_trait(item) : find_effect(item);
    if (index == 0) {
      getkeys::COLLECTERRORS(
          "EQUATE: items on the list have to be the same kind: traits, effects... ", "error");
      continue;
    }
    if (representative == 0) representative = index;
    recode(index) = representative;
    if (!traits) {
      EFF(index).type = '=';
      EFF(index).code = representative;
    }
  }
}

void EQUATE(std::string_view text) {
  for (const auto& words : option_statements(text, "equate")) {
    // Unknown names are reported here and left out, so that the kind check below only
    // speaks about names of the model.
    std::vector<std::string> list;
    for (const std::string& item : words) {
      if (find_trait(item) == 0 && find_effect(item) == 0) {
        getkeys::COLLECTERRORS(
            "Only effects or traits from the model may be listed in EQUATE statements!", "error");
      } else {
        list.push_back(item);
      }
    }
    if (!list.empty()) RECODEVAR(find_trait(list.front()) > 0 ? "trait" : "effect", list);
  }
}

void EXTRACTSCALE(std::string_view text) {
  for (const auto& words : option_statements(text, "scale")) {
    const std::string option = words.empty() ? std::string() : words.front();
    if (!is_scaling_option(option)) {
      getkeys::COLLECTERRORS("Check keyword SCALE. Option " + option + " is not expected!",
                             "error");
      continue;
    }
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (const int i = find_trait(words[w]); i > 0) {
        YY(i).scaling_option = option;
      } else if (const int x = find_covariable(words[w]); x > 0) {
        XX(x).scaling_option = option;
      } else {
        getkeys::COLLECTERRORS("Check keyword SCALE with variable " + words[w] + " is not expected!",
                               "error");
      }
    }
  }
}

// Textual form: set target = expression; with the expression one of
//   operand                   copy of a column under another name
//   number                    a constant (the target needs no column)
//   f(operand)                f = log, log10, sqrt, sin, cos, tan, abs, int
//   a - b, a * b, a / b, a ** b
//   a + b                     (the section reader turns "+" into a blank: "a b")
void DEFINETRANSFORMATION(std::string_view statement) {
  const std::vector<std::string> tokens = set_tokens(statement);
  const bool has_target = tokens.size() >= 3 && is_operand(tokens[0]) && tokens[1] == "=";
  const SetExpression expr =
      has_target ? parse_set_expression(std::span(tokens).subspan(2)) : SetExpression{};
  VarRec* target = nullptr;
  if (expr.valid) {
    if (const int i = find_trait(tokens[0]); i > 0) {
      target = &YY(i);
    } else if (const int x = find_covariable(tokens[0]); x > 0) {
      target = &XX(x);
    }
  }
  if (target == nullptr) {
    getkeys::COLLECTERRORS("SET keyword is not defined correctly!", "error");
    return;
  }
  target->transformation = expr.operation ? std::string(expr.operation->token) : std::string();
  target->transform_op = expr.operation ? expr.operation->op : TransformOp::None;
  target->alternative_names = expr.operands;
  target->transformation_constant = expr.constant;
  std::cout << "WARNING:  transformations are not checked yet! Be careful!" << std::endl;
}

void EXTRACTSPECIAL(std::string_view text) {
  constexpr std::string_view keyword = "multi";
  FVec<std::string> trait_names(1, TOT_YY);
  for (int i = 1; i <= TOT_YY; ++i) trait_names(i) = YY(i).name;
  for (const auto& words : option_statements(text, keyword)) {
    const auto by = std::find(words.begin(), words.end(), "by");
    std::vector<int> traits;
    for (auto w = words.begin(); w != by; ++w) {
      traits.push_back(getkeys::FINDINVECTOR(
          trait_names, *w, "Trait name after " + std::string(keyword) + " is not spelled correctly!"));
    }
    const long after_by = by == words.end() ? 0 : static_cast<long>(words.end() - by) - 1;
    if (after_by == 0) {
      getkeys::COLLECTERRORS("One variable must follow the keyword BY in " + std::string(keyword) +
                                 " statements.",
                             "error");
      continue;
    }
    if (after_by > 1) {
      getkeys::COLLECTERRORS("Only one variable must follow the keyword BY in " +
                                 std::string(keyword) + " statements.",
                             "error");
      continue;
    }
    for (int i : traits) {
      if (i == 0) continue;
      YY(i).by_name = *(by + 1);
      YY(i).by_index = find_effect(YY(i).by_name);
    }
  }
}

void TRANSFORM(const FVec<VarRec>& vars, std::span<const int> first_column,
               std::span<const int> second_column, std::span<const double> record,
               std::span<double> result, double missing_value) {
  for (std::size_t v = 0; v < result.size(); ++v) {
    const VarRec& var = vars(static_cast<long>(v) + 1);
    result[v] = missing_value;
    if (first_column[v] == 0) {
      if (var.transformation_constant != 0.0f) result[v] = var.transformation_constant;
      continue;
    }
    const double a = record[first_column[v] - 1];
    if (a == missing_value) continue;
    // The second operand is used as read, without a test for the missing value.
    const double b = second_column[v] > 0 ? record[second_column[v] - 1] : 0.0;
    result[v] = apply_transform(var.transform_op, a, b);
  }
}

// ---- The section ----------------------------------------------------------------------------

void extract_model_text(std::string_view data_text, std::string_view model_text,
                        const ModelOptions& options) {
  std::string counting(data_text);
  std::replace_if(counting.begin(), counting.end(),
                  [](char c) { return c == '=' || c == ',' || c == ';'; }, ' ');
  N_ESETS = aux_routines::COUNTWORD(counting, "datfile");

  std::string text(model_text);
  AVOIDKEYWORDS(text, OPTION_WORDS);
  DEFINEFUNKTION();
  MODELTRAIT(text);
  MODELEFFECT(text, options.debug);
  MODELXX(text);

  TOT_XY = TOT_XX + TOT_YY;
  allocate_names(XY_NAME, TOT_XY, "xy_name");
  for (int i = 1; i <= TOT_YY; ++i) {
    XY_NAME(i) = YY(i).name;
    YY(i).scaling_option = options.scaley;
  }
  for (int x = 1; x <= TOT_XX; ++x) {
    XY_NAME(TOT_YY + x) = XX(x).name;
    XX(x).scaling_option = options.scalex;
  }
  allocation::I4_ALLO(recode_yy, TOT_YY, "recode_yy");
  allocation::I4_ALLO(recode_eff, TOT_EFF, "recode_eff");
  for (int i = 1; i <= TOT_YY; ++i) recode_yy(i) = i;
  for (int e = 1; e <= TOT_EFF; ++e) recode_eff(e) = e;

  getkeys::COLLECTERRORS("", "wrapup");

  EQUATE(model_text);
  DESECTMODELS();
  EXTRACTSCALE(model_text);
  for (const auto& words : option_statements(model_text, "set")) {
    std::string statement;
    for (const std::string& w : words) statement += w + ' ';
    DEFINETRANSFORMATION(statement);
  }
  EXTRACTSPECIAL(model_text);
  if (options.debug) PRINTMODEL();
}

void EXTRACTMODEL() {
  std::string data_text;
  std::string model_text;
  getkeys::READSECTION("data", data_text);
  getkeys::READSECTION("model", model_text);
  extract_model_text(data_text, model_text,
                     ModelOptions{getkeys::SCALEY, getkeys::SCALEX, getkeys::DEBUG});
}

void PRINTMODEL() {
  std::ostream& out = std::cout;
  const std::string rule(85, '=');
  std::vector<std::string> code, name, type, length, ntrait;
  for (int e = 1; e <= TOT_EFF; ++e) {
    code.push_back(std::to_string(EFF(e).code));
    name.push_back(EFF(e).name);
    type.emplace_back(1, EFF(e).type);
    length.push_back(std::to_string(EFF(e).length));
    ntrait.push_back(std::to_string(EFF(e).ntrait));
  }
  out << rule << '\n'
      << effect_row("Code       | ", code) << '\n'
      << effect_row("Name       | ", name) << '\n'
      << effect_row("Type       | ", type) << '\n'
      << effect_row("Length     | ", length) << '\n'
      << effect_row("Ntrait     | ", ntrait) << '\n';
  for (int i = 1; i <= TOT_YY; ++i) {
    std::vector<std::string> in_list, coeff, nxx;
    for (int e = 1; e <= TOT_EFF; ++e) {
      in_list.push_back(std::to_string(ET(i, e).in_list));
      coeff.push_back(std::to_string(ET(i, e).coeff));
      nxx.push_back(std::to_string(ET(i, e).nxx));
    }
    out << rule << '\n'
        << YY(i).name << '\n'
        << effect_row("In_list    | ", in_list) << '\n'
        << effect_row("Coeff      | ", coeff) << '\n'
        << effect_row("Nxx        | ", nxx) << '\n';
    for (int e = 1; e <= TOT_EFF; ++e) {
      const EtRec& et = ET(i, e);
      if (et.in_list == 0) continue;
      std::vector<std::string> functions(et.functions.begin(), et.functions.begin() + et.nfun);
      out << std::string(85, '~') << '\n' << et.term << '\n' << effect_row("Funktions  | ", functions) << '\n';
      for (int f = 0; f < et.nfun; ++f) {
        std::vector<std::string> which, names;
        for (int v = 0; v < et.xx_count[f]; ++v) {
          which.push_back(std::to_string(et.xx_list[f][v]));
          names.push_back(XX(et.xx_list[f][v]).name);
        }
        out << effect_row("Which xx in| ", which) << '\n' << effect_row("Covariates | ", names) << '\n';
      }
    }
  }
  out << std::flush;
}

}  // namespace pfile_model
