/*
 * Tests the model-section parser: each table-driven case clears the getkeys and pfile_model state
 * and passes prepared model text and a data section to extract_model_text through parse. It then
 * reads the global tables that parsing fills (YY traits, XX covariables, EFF effects, ET terms) or
 * the messages returned by collected(). A fatal fault throws platform::Stop, so parse returns
 * false. Milder faults let parsing finish, leaving a message and getkeys::error_flag set. The last
 * test calls TRANSFORM directly on one record, without the parser.
 */
#include "input/pfile_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "input/getkeys.hpp"
#include "platform/stop.hpp"
#include "../model_lookup.hpp"

namespace {

using namespace pfile_model;

// The texts below are written as the section reader prepares them: lower case, one
// line, "+" turned into blanks, no blanks around = , ( ] ; : /.

using testing_support::collected;

// Runs the model parser; true when it ran to its end without a stop.
bool parse(const std::string& model, const std::string& data = "datfile=d.txt;") {
  // The options are default-built, and the default data text is a single datfile statement, so
  // there is one data set unless the caller passes more.
  try {
    extract_model_text(data, model, ModelOptions{});
    return true;
  } catch (const platform::Stop&) {
    return false;
  }
}

// In the cases below, length equals the term's coeff times ntrait; for example, p2(age) over two
// traits gives 2 × 2 = 4.
struct EffectWant {
  std::string name;
  int length, ntrait;
};
// One (trait, effect) entry of ET: the functions and, per function, covariable names.
struct TermWant {
  int trait;
  std::string effect;
  std::vector<std::string> functions;
  // There is one inner list per function, empty for a function without covariables, such as the
  // plain class term "1" or const(3).
  std::vector<std::vector<std::string>> covariables;
  int coeff;
};
struct ModelCase {
  std::string what, model;
  std::vector<std::string> traits;   // distinct traits in YY order
  std::vector<int> statement;        // model statement of each trait
  std::vector<EffectWant> effects;
  std::vector<std::string> covariables;
  std::vector<TermWant> terms;
  int yy_entries;                    // allocated YY entries (blank ones stay at the end)
};

TEST(PfileModel, ModelStatementsBuildTheTables) {
  // In "trait named twice", two distinct traits occupy three allocated YY entries, and both take
  // statement 2 because the later statement names y1 again.
  const std::vector<ModelCase> cases = {
      {"one trait, two class effects", "y=herd animal;", {"y"}, {1},
       {{"herd", 1, 1}, {"animal", 1, 1}}, {},
       {{1, "herd", {"1"}, {{}}, 1}, {1, "animal", {"1"}, {{}}, 1}}, 1},
      {"two traits, a fixed regression", "y1 y2=herd p2(age) animal;", {"y1", "y2"}, {1, 1},
       {{"herd", 2, 2}, {"age", 4, 2}, {"animal", 2, 2}}, {"age"},
       {{2, "age", {"p2"}, {{"age"}}, 2}, {1, "herd", {"1"}, {{}}, 1}}, 2},
      {"random regression on two functions", "y=herd [l1(dim),l2(dim)]animal;", {"y"}, {1},
       {{"herd", 1, 1}, {"animal", 6, 1}}, {"dim"},
       {{1, "animal", {"l1", "l2"}, {{"dim"}, {"dim"}}, 6}}, 1},
      {"function of two variables and a constant", "y=[const(3),lw(dim,k)]cow;", {"y"}, {1},
       {{"cow", 4, 1}}, {"dim", "k"},
       {{1, "cow", {"const", "lw"}, {{}, {"dim", "k"}}, 4}}, 1},
      {"trait named twice keeps the later statement", "y1=herd;y1 y2=herd animal;",
       {"y1", "y2"}, {2, 2}, {{"herd", 2, 2}, {"animal", 2, 2}}, {},
       {{1, "animal", {"1"}, {{}}, 1}}, 3},
      {"different models, last statement without ;", "y1=herd animal;y2=herd p1(wt)",
       {"y1", "y2"}, {1, 2}, {{"herd", 2, 2}, {"animal", 1, 1}, {"wt", 1, 1}}, {"wt"},
       {{2, "wt", {"p1"}, {{"wt"}}, 1}}, 2},
      {"option statements are not model statements",
       "y=herd a b /cf class(dim);scaley=non;set y=log(w);multi y by herd;", {"y"},
       {1}, {{"herd", 1, 1}, {"a", 1, 1}, {"b", 1, 1}}, {}, {}, 1},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both resets are needed on every pass, because the tables are globals and would otherwise
    // carry entries over from the previous case.
    getkeys::reset();
    pfile_model::reset();
    ASSERT_TRUE(parse(c.model));
    EXPECT_TRUE(collected().empty());
    ASSERT_EQ(TOT_YY, static_cast<int>(c.traits.size()));
    EXPECT_EQ(static_cast<int>(YY.size()), c.yy_entries);
    EXPECT_EQ(TOT_XX, static_cast<int>(c.covariables.size()));
    EXPECT_EQ(TOT_XY, TOT_YY + TOT_XX);
    // Traits are numbered 1..TOT_YY in the order they are first named, and they fill the first
    // TOT_YY names of XY_NAME; covariables follow at TOT_YY + x.
    for (int i = 1; i <= TOT_YY; ++i) {
      EXPECT_EQ(YY(i).name, c.traits[i - 1]);
      EXPECT_EQ(YY(i).code, i);
      EXPECT_EQ(YY(i).model, c.statement[i - 1]);
      EXPECT_EQ(YY(i).scaling_option, "all");
      EXPECT_EQ(XY_NAME(i), c.traits[i - 1]);
    }
    for (int x = 1; x <= TOT_XX; ++x) {
      EXPECT_EQ(XX(x).name, c.covariables[x - 1]);
      EXPECT_EQ(XX(x).scaling_option, "avg");
      EXPECT_EQ(XY_NAME(TOT_YY + x), c.covariables[x - 1]);
    }
    ASSERT_EQ(TOT_EFF, static_cast<int>(c.effects.size()));
    EXPECT_EQ(EFF.ubound(), TOT_EFF + 1 + 1);  // one data set, then the closing entry
    for (int e = 1; e <= TOT_EFF; ++e) {
      EXPECT_EQ(EFF(e).name, c.effects[e - 1].name);
      EXPECT_EQ(EFF(e).type, 'F');
      EXPECT_EQ(EFF(e).length, c.effects[e - 1].length) << EFF(e).name;
      EXPECT_EQ(EFF(e).ntrait, c.effects[e - 1].ntrait) << EFF(e).name;
      // The range starts inverted, with lowest above highest, because no data has been read at
      // this point.
      EXPECT_EQ(EFF(e).lowest, 99999);
      EXPECT_EQ(EFF(e).highest, -99999);
    }
    for (const TermWant& t : c.terms) {
      // The effect is found by name; e ends at TOT_EFF + 1 when the name is absent, and the
      // assertion below rejects that.
      int e = 1;
      while (e <= TOT_EFF && EFF(e).name != t.effect) ++e;
      ASSERT_LE(e, TOT_EFF) << t.effect;
      const EtRec& et = ET(t.trait, e);
      EXPECT_EQ(et.in_list, e);
      ASSERT_EQ(et.nfun, static_cast<int>(t.functions.size())) << t.effect;
      EXPECT_EQ(et.coeff, t.coeff) << t.effect;
      // Each xx_list entry is an XX index, so the covariables are compared through their names.
      for (int f = 0; f < et.nfun; ++f) {
        EXPECT_EQ(et.functions[f], t.functions[f]);
        ASSERT_EQ(et.xx_count[f], static_cast<int>(t.covariables[f].size()));
        for (int v = 0; v < et.xx_count[f]; ++v) {
          EXPECT_EQ(XX(et.xx_list[f][v]).name, t.covariables[f][v]);
        }
      }
    }
  }
}

TEST(PfileModel, EffectNameOfATerm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"herd", "herd"}, {"p2(age)", "age"}, {"l4(dim,k)", "dim"},
      {"[l1(dim),l2(dim)]animal", "animal"}, {"[plg3(dim)]pe", "pe"}};
  // EFFECTNAME keeps the first argument of a function term and the word after "]" of a bracketed
  // function list.
  for (const auto& [term, name] : cases) EXPECT_EQ(EFFECTNAME(term), name) << term;
}

TEST(PfileModel, ModelStatementErrors) {
  struct Case {
    std::string model;
    std::string message;
    bool stops_at_once;  // dienow, or the wrap-up inside the parser
  };
  const std::vector<Case> cases = {
      {"y=herd,animal;", "In model, comma is used to list coefficients within [ and ] only.", true},
      {"y=herd age_reg;", "Try regression p1 or reg like: p1(age)", true},
      {"y1=herd animal y2=herd;", "MODEL: sentence must be separated by ; or /. Check before y2=herd",
       true},
      {"y=herd q2(x);", "Function q2 not possible in model statements!", true},
      {"y=herd;scale std y", "Statement for KeyWord scale must end with semicolon!", true},
      {"y=herd;equate herd y", "Statement for KeyWord equate must end with semicolon!", true},
      {"y=herd l4(dim);", "Check list of independent variables in funktion l4", false},
      {"y=herd [p2(dim),p1(dim,wt)]animal;",
       "Check list of independent variables in funktion p1", false},
      // Unpaired parentheses: the argument "5(" is no covariable the model text lists.
      {"y=herd p1(5(;", "Function p1 has an argument that is not a covariable: 5(", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    getkeys::reset();
    pfile_model::reset();
    // A stopping fault makes parse return false, and the others let it run to its end. Every case
    // must still leave a first message and the error flag.
    EXPECT_EQ(parse(c.model), !c.stops_at_once);
    ASSERT_FALSE(collected().empty());
    EXPECT_EQ(collected().front(), c.message);
    EXPECT_TRUE(getkeys::error_flag);
  }
}

TEST(PfileModel, DataSetsGiveResidualEntries) {
  // Two datfile statements give two data sets, each with its own EFF entry after the model
  // effects, followed by the closing entry whose first_eq stays 0.
  ASSERT_TRUE(parse("y1 y2=herd animal;", "datfile=a.txt dep=y1 indep=herd;datfile=b.txt;"));
  EXPECT_EQ(N_ESETS, 2);
  EXPECT_EQ(EFF.ubound(), TOT_EFF + 2 + 1);
  EXPECT_EQ(EFF(TOT_EFF + 1).type, 'F');
  EXPECT_EQ(EFF(TOT_EFF + 3).first_eq, 0);
}

TEST(PfileModel, EquateTiesEffectsToTheFirstItem) {
  // The effects are herd 1, mat 2 and animal 3. "equate animal mat" gives both the number of the
  // first item, animal, so recode_eff(2) is 3, while "equate y2 y1" maps both traits to 2. The
  // unequated herd keeps type 'F'.
  ASSERT_TRUE(parse("y1 y2=herd mat animal;equate animal mat;equate y2 y1;"));
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(EFF(1).type, 'F');
  EXPECT_EQ(EFF(2).type, '=');
  EXPECT_EQ(EFF(3).type, '=');
  EXPECT_EQ(EFF(2).code, 3);  // mat carries animal's number
  EXPECT_EQ(EFF(3).code, 3);
  EXPECT_EQ(recode_eff(2), 3);
  EXPECT_EQ(recode_yy(1), 2);
  EXPECT_EQ(recode_yy(2), 2);
}

TEST(PfileModel, OptionStatementErrors) {
  struct Case {
    std::string model;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"y=herd animal;equate animal y;",
       {"EQUATE: items on the list have to be the same kind: traits, effects..."}},
      {"y=herd animal;equate animal cow;",
       {"Only effects or traits from the model may be listed in EQUATE statements!"}},
      {"y=herd reg(age);scale abc y;", {"Check keyword SCALE. Option abc is not expected!"}},
      {"y=herd reg(age);scale std y wt;", {"Check keyword SCALE with variable wt is not expected!"}},
      {"y=herd;multi y;", {"One variable must follow the keyword BY in multi statements."}},
      {"y=herd;multi y by herd animal;",
       {"Only one variable must follow the keyword BY in multi statements."}},
      {"y=herd;set y=log(w) 3;", {"SET keyword is not defined correctly!"}},
      {"y=herd;set y=exp(w);", {"SET keyword is not defined correctly!"}},
      {"y=herd;set z=w;", {"SET keyword is not defined correctly!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    getkeys::reset();
    pfile_model::reset();
    // These faults are reported without a stop, and each case must collect exactly its listed
    // message.
    EXPECT_TRUE(parse(c.model));
    EXPECT_EQ(collected(), c.messages);
  }
}

TEST(PfileModel, MultiWithAMisspelledTraitStops) {
  // Unlike the option errors above, an unknown trait name after multi stops the parse.
  EXPECT_FALSE(parse("y=herd;multi x by herd;"));
  ASSERT_FALSE(collected().empty());
  EXPECT_EQ(collected().front(), "Trait name after multi is not spelled correctly! - x");
}

TEST(PfileModel, ScaleStatementsLaterOneWins) {
  // "scale std" covers age and y2, and the later "scale s01 age" overrides only age. So y2 keeps
  // std, while y1 and wt keep the defaults all and avg.
  ASSERT_TRUE(parse("y1 y2=herd reg(age) reg(wt);scale std age y2;scale s01 age;"));
  EXPECT_EQ(YY(1).scaling_option, "all");
  EXPECT_EQ(YY(2).scaling_option, "std");
  EXPECT_EQ(XX(1).scaling_option, "s01");
  EXPECT_EQ(XX(2).scaling_option, "avg");
}

TEST(PfileModel, MultiRecordsTheByVariable) {
  // y2 is not listed in the multi statement, so its by fields stay empty and 0.
  ASSERT_TRUE(parse("y1 y2 y3=herd animal;multi y1 y3 by herd;"));
  EXPECT_EQ(YY(1).by_name, "herd");
  EXPECT_EQ(YY(1).by_index, 1);
  EXPECT_EQ(YY(2).by_name, "");
  EXPECT_EQ(YY(2).by_index, 0);
  EXPECT_EQ(YY(3).by_name, "herd");
}

TEST(PfileModel, SetStatementsGiveTheStoredForm) {
  struct Case {
    std::string statement;  // after "set", as prepared
    std::string token;
    TransformOp op;
    std::string first, second;
    float constant;
  };
  // Text arrives prepared, so "a+b" reaches the parser as "a b" and is stored with the token "+".
  // A bare number leaves both names empty and becomes the constant.
  const std::vector<Case> cases = {
      {"y=log(w)", "log", TransformOp::Log, "w", "", 0.0f},
      {"y=log10(w)", "log10", TransformOp::Log10, "w", "", 0.0f},
      {"y=int(w)", "int", TransformOp::Int, "w", "", 0.0f},
      {"y=a b", "+", TransformOp::Plus, "a", "b", 0.0f},
      {"y=a - b", "-", TransformOp::Minus, "a", "b", 0.0f},
      {"y=a * b", "*", TransformOp::Times, "a", "b", 0.0f},
      {"y=a/b", "/", TransformOp::Divide, "a", "b", 0.0f},
      {"y=a ** b", "**", TransformOp::Power, "a", "b", 0.0f},
      {"y=w", "", TransformOp::None, "w", "", 0.0f},
      {"y=2.5", "", TransformOp::None, "", "", 2.5f},
      {"age=sqrt(days)", "sqrt", TransformOp::Sqrt, "days", "", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    getkeys::reset();
    pfile_model::reset();
    ASSERT_TRUE(parse("y=herd reg(age);set " + c.statement + ";"));
    EXPECT_TRUE(collected().empty());
    // reg(age) makes age the only covariable, so a set statement on age lands in XX(1) and every
    // other one lands in YY(1).
    const VarRec& v = c.statement.starts_with("age") ? XX(1) : YY(1);
    EXPECT_EQ(v.transformation, c.token);
    EXPECT_EQ(v.transform_op, c.op);
    EXPECT_EQ(v.alternative_names[0], c.first);
    EXPECT_EQ(v.alternative_names[1], c.second);
    EXPECT_EQ(v.transformation_constant, c.constant);
  }
}

TEST(PfileModel, TransformOneRecord) {
  // This value marks a missing entry, both in the record and in the result.
  const double missing = 11111000.0;
  struct Case {
    TransformOp op;
    int first, second;  // record columns
    float constant;
    double expected;
  };
  // record columns: 1 -> 8, 2 -> 2, 3 -> missing, 4 -> -2.5
  const std::vector<double> record = {8.0, 2.0, missing, -2.5};
  // Only the first operand is tested for missing. Minus with column 3 computes 8 minus the missing
  // value as it is, while Log of column 3 yields missing. Without a column, the constant is the
  // value, or missing when the constant is 0.
  const std::vector<Case> cases = {
      {TransformOp::None, 1, 0, 0.0f, 8.0},
      {TransformOp::Log, 1, 0, 0.0f, std::log(8.0)},
      {TransformOp::Log10, 1, 0, 0.0f, std::log10(8.0)},
      {TransformOp::Sqrt, 2, 0, 0.0f, std::sqrt(2.0)},
      {TransformOp::Abs, 4, 0, 0.0f, 2.5},
      {TransformOp::Int, 4, 0, 0.0f, -3.0},  // to the nearest integer, halves away from zero
      {TransformOp::Plus, 1, 2, 0.0f, 10.0},
      {TransformOp::Minus, 1, 2, 0.0f, 6.0},
      {TransformOp::Times, 1, 2, 0.0f, 16.0},
      {TransformOp::Divide, 1, 2, 0.0f, 4.0},
      {TransformOp::Power, 1, 2, 0.0f, 64.0},
      {TransformOp::Minus, 1, 3, 0.0f, 8.0 - missing},  // the second operand is not tested
      {TransformOp::Log, 3, 0, 0.0f, missing},          // missing first operand
      {TransformOp::None, 0, 0, 1.5f, 1.5},             // no column: the constant
      {TransformOp::None, 0, 0, 0.0f, missing},         // no column, no constant
  };
  // vars is indexed from 1, so case v sits at v + 1, while first, second and result stay 0-based.
  FVec<VarRec> vars(1, static_cast<long>(cases.size()));
  std::vector<int> first, second;
  for (std::size_t v = 0; v < cases.size(); ++v) {
    vars(static_cast<long>(v) + 1).transform_op = cases[v].op;
    vars(static_cast<long>(v) + 1).transformation_constant = cases[v].constant;
    first.push_back(cases[v].first);
    second.push_back(cases[v].second);
  }
  std::vector<double> result(cases.size(), 0.0);
  // One call works every variable: result[v] comes from record columns first[v] and second[v],
  // which are 1-based with 0 meaning none. For example, Power with columns 1 and 2 gives 8 to the
  // power 2, which is 64.
  TRANSFORM(vars, first, second, record, result, missing);
  for (std::size_t v = 0; v < cases.size(); ++v) EXPECT_DOUBLE_EQ(result[v], cases[v].expected) << v;
}

}  // namespace
