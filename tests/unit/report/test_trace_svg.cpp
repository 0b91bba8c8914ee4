#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "report/trace_svg.hpp"

namespace {

using trace_svg::Panel;
using trace_svg::Picture;
using trace_svg::Point;
using trace_svg::Scale;

// ---- A small XML reader: enough to prove the picture well-formed and to read it back --------

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<Element> children;

  std::string attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  }
};

class XmlReader {
public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  // The root element; throws on anything not well-formed.
  Element document() {
    if (text_.substr(0, 5) == "<?xml") {
      const std::size_t end = text_.find("?>");
      if (end == std::string_view::npos) fail("unterminated declaration");
      at_ = end + 2;
    }
    skip_blanks();
    Element root = element();
    skip_blanks();
    if (at_ != text_.size()) fail("text after the root element");
    return root;
  }

private:
  std::string_view text_;
  std::size_t at_ = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at offset " + std::to_string(at_));
  }
  bool more() const { return at_ < text_.size(); }
  char peek() const { return more() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  void skip_blanks() {
    while (more() && std::string_view(" \t\r\n").find(peek()) != std::string_view::npos) ++at_;
  }
  std::string name() {
    const std::size_t start = at_;
    while (more() && (std::isalnum(static_cast<unsigned char>(peek())) ||
                      std::string_view("_:-.").find(peek()) != std::string_view::npos))
      ++at_;
    if (at_ == start || std::isdigit(static_cast<unsigned char>(text_[start]))) fail("expected a name");
    return std::string(text_.substr(start, at_ - start));
  }
  // Characters up to `stop`, with the five predefined entities decoded.
  std::string characters(char stop) {
    std::string out;
    while (more() && peek() != stop) {
      if (peek() == '<') fail("'<' in text");
      if (peek() != '&') {
        out += text_[at_++];
        continue;
      }
      const std::size_t end = text_.find(';', at_);
      if (end == std::string_view::npos) fail("unterminated entity");
      static const std::map<std::string_view, char> entities{
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      const auto it = entities.find(text_.substr(at_ + 1, end - at_ - 1));
      if (it == entities.end()) fail("unknown entity");
      out += it->second;
      at_ = end + 1;
    }
    return out;
  }
  Element element() {
    expect('<');
    Element e;
    e.name = name();
    for (;;) {
      skip_blanks();
      if (peek() == '/') {
        ++at_;
        expect('>');
        return e;
      }
      if (peek() == '>') break;
      std::string key = name();
      skip_blanks();
      expect('=');
      skip_blanks();
      const char quote = peek();
      if (quote != '"' && quote != '\'') fail("unquoted attribute");
      ++at_;
      std::string value = characters(quote);
      expect(quote);
      if (!e.attributes.emplace(std::move(key), std::move(value)).second) fail("repeated attribute");
    }
    expect('>');
    for (;;) {
      if (!more()) fail("unclosed element " + e.name);
      if (text_.substr(at_, 2) == "</") {
        at_ += 2;
        if (name() != e.name) fail("mismatched end of " + e.name);
        skip_blanks();
        expect('>');
        return e;
      }
      if (peek() == '<') {
        e.children.push_back(element());
      } else {
        e.text += characters('<');
      }
    }
  }
};

void collect(const Element& e, const std::string& name, const std::string& cls, std::vector<const Element*>& out) {
  if (e.name == name && (cls.empty() || e.attribute("class") == cls)) out.push_back(&e);
  for (const Element& child : e.children) collect(child, name, cls, out);
}

std::vector<const Element*> find_all(const Element& e, const std::string& name, const std::string& cls = "") {
  std::vector<const Element*> out;
  collect(e, name, cls, out);
  return out;
}

double number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') throw std::runtime_error("not a number: \"" + text + "\"");
  return value;
}

// The value a pixel stands for, read off an axis as a reader of the picture would: the
// first and the last labelled tick give the line through (pixel, value).
struct AxisReading {
  double pixel0, value0, pixel1, value1;
  double value(double pixel) const { return value0 + (pixel - pixel0) * (value1 - value0) / (pixel1 - pixel0); }
  double value_per_pixel() const { return std::abs((value1 - value0) / (pixel1 - pixel0)); }
};

AxisReading read_axis(const Element& panel, const std::string& cls, const std::string& coordinate) {
  const std::vector<const Element*> labels = find_all(panel, "text", cls);
  if (labels.size() < 2) throw std::runtime_error("fewer than two " + cls + " labels");
  const Element& first = *labels.front();
  const Element& last = *labels.back();
  return {number(first.attribute(coordinate)), number(first.text), number(last.attribute(coordinate)),
          number(last.text)};
}

std::vector<Point> read_points(const Element& polyline) {
  std::vector<Point> points;
  std::istringstream in(polyline.attribute("points"));
  for (std::string pair; in >> pair;) {
    const std::size_t comma = pair.find(',');
    points.push_back({number(pair.substr(0, comma)), number(pair.substr(comma + 1))});
  }
  return points;
}

Element parsed(const Picture& picture) {
  std::ostringstream out;
  trace_svg::write(out, picture);
  return XmlReader(out.str()).document();
}

// ---- The picture --------------------------------------------------------------------------

TEST(TraceSvg, PolylinesReadBackThroughTheirAxesGiveTheValues) {
  Picture picture;
  picture.heading = "job: Gibbs sampling";
  picture.x_label = "round";
  picture.chains = true;
  // A chain that mixes around 0.3 with negative excursions, its chain 2, and a variance
  // of a larger magnitude that drifts (a burn-in end at round 40).
  Panel first{"animal:y1:y2", {}, {}, 40.0};
  Panel second{"residual:<y1>&y1", {}, {}, 40.0};
  for (int r = 1; r <= 120; ++r) {
    first.line.push_back({static_cast<double>(r), 0.3 + 0.5 * std::sin(0.7 * r)});
    if (r <= 40) first.second_line.push_back({static_cast<double>(r), -0.4 + 0.01 * r});
    second.line.push_back({static_cast<double>(r), 2650.0 + 1.3 * r});
  }
  picture.panels = {first, second};
  const Element svg = parsed(picture);
  EXPECT_EQ(svg.name, "svg");
  EXPECT_EQ(svg.attribute("xmlns"), "http://www.w3.org/2000/svg");
  const std::vector<const Element*> panels = find_all(svg, "g", "panel");
  ASSERT_EQ(panels.size(), 2U);
  for (std::size_t k = 0; k < panels.size(); ++k) {
    const Element& panel = *panels[k];
    const Panel& given = picture.panels[k];
    EXPECT_EQ(find_all(panel, "text", "title").at(0)->text, given.title);
    const AxisReading x = read_axis(panel, "x-tick", "x");
    const AxisReading y = read_axis(panel, "y-tick", "y");
    for (const auto& [cls, values] : {std::pair{"chain1", given.line}, std::pair{"chain2", given.second_line}}) {
      const std::vector<const Element*> lines = find_all(panel, "polyline", cls);
      ASSERT_EQ(lines.size(), values.empty() ? 0U : 1U) << cls;
      if (values.empty()) continue;
      const std::vector<Point> drawn = read_points(*lines[0]);
      ASSERT_EQ(drawn.size(), values.size());
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        // Pixels are written to 0.01: the values come back within one such step.
        EXPECT_NEAR(x.value(drawn[i].x), values[i].x, 0.01 * x.value_per_pixel())
            << given.title << ' ' << cls << ' ' << i;
        EXPECT_NEAR(y.value(drawn[i].y), values[i].y, 0.01 * y.value_per_pixel())
            << given.title << ' ' << cls << ' ' << i;
        // The axis covers the values, larger values higher up.
        EXPECT_LE(y.value0, values[i].y);
        EXPECT_GE(y.value1, values[i].y);
      }
    }
    EXPECT_LT(y.pixel1, y.pixel0);
    const std::vector<const Element*> marker = find_all(panel, "line", "burn-in");
    ASSERT_EQ(marker.size(), 1U);
    EXPECT_NEAR(x.value(number(marker[0]->attribute("x1"))), 40.0, 0.01 * x.value_per_pixel());
  }
}

TEST(TraceSvg, ReaderRefusesWhatIsNotWellFormed) {
  for (const char* text : {"<svg><g></svg></g>", "<svg><text>a & b</text></svg>", "<svg a=\"1\" a=\"2\"/>", "<svg><g/>",
                           "<svg/><svg/>", "<svg x=1/>"}) {
    EXPECT_THROW(XmlReader(text).document(), std::runtime_error) << text;
  }
  EXPECT_EQ(XmlReader("<svg><text>a &amp; b</text></svg>").document().children.at(0).text, "a & b");
}

TEST(TraceSvg, EmptyAndConstantPanelsStillHaveTheirAxes) {
  Picture picture;
  picture.x_label = "evaluation";
  picture.panels = {Panel{"fixed", {{1, 5.0}, {2, 5.0}, {3, 5.0}}, {}, 0.0}, Panel{"nothing", {}, {}, 0.0}};
  const Element svg = parsed(picture);
  const std::vector<const Element*> panels = find_all(svg, "g", "panel");
  ASSERT_EQ(panels.size(), 2U);
  const AxisReading y = read_axis(*panels[0], "y-tick", "y");
  EXPECT_LT(y.value0, 5.0);
  EXPECT_GT(y.value1, 5.0);
  EXPECT_EQ(find_all(*panels[1], "polyline").size(), 0U);
  EXPECT_GE(find_all(*panels[1], "text", "y-tick").size(), 2U);
}

TEST(RoundScale, CoversTheRangeInStepsOfOneTwoOrFive) {
  struct Case {
    double low, high;
    int intervals;
    double min_step, lo, hi, step;
  };
  // Worked by hand: raw step (high − low)/intervals, rounded up to 1, 2, 5 × 10^k.
  for (const Case& c : {Case{0.13, 0.87, 4, 0.0, 0.0, 1.0, 0.2}, Case{2650.2, 2790.5, 4, 0.0, 2650.0, 2800.0, 50.0},
                        Case{-3.2, 1.1, 4, 0.0, -4.0, 2.0, 2.0}, Case{5.0, 5.0, 4, 0.0, 4.6, 5.4, 0.2},
                        Case{0.0, 0.0, 4, 0.0, -1.0, 1.0, 0.5}, Case{1.0, 45.0, 5, 1.0, 0.0, 50.0, 10.0},
                        Case{1.0, 3.0, 5, 1.0, 1.0, 3.0, 1.0}, Case{2.0e-5, 9.0e-5, 4, 0.0, 2.0e-5, 1.0e-4, 2.0e-5}}) {
    const Scale s = trace_svg::round_scale(c.low, c.high, c.intervals, c.min_step);
    EXPECT_NEAR(s.step, c.step, 1e-12 * c.step) << c.low << ' ' << c.high;
    EXPECT_NEAR(s.lo, c.lo, 1e-9 * c.step) << c.low << ' ' << c.high;
    EXPECT_NEAR(s.hi, c.hi, 1e-9 * c.step) << c.low << ' ' << c.high;
  }
}

TEST(TickLabel, AsFewDigitsAsTellTheTicksApart) {
  struct Case {
    double value;
    Scale scale;
    const char* text;
  };
  for (const Case& c : {Case{0.4, {0.0, 1.0, 0.2}, "0.4"}, Case{2750.0, {2650.0, 2800.0, 50.0}, "2750"},
                        Case{150000.0, {0.0, 150000.0, 50000.0}, "150000"}, Case{1.5e7, {0.0, 2e7, 5e6}, "1.5e+07"},
                        Case{1000.001, {1000.0, 1000.004, 0.001}, "1000.001"}, Case{-4.0, {-4.0, 2.0, 2.0}, "-4"},
                        Case{0.00015, {0.0, 0.0003, 0.00005}, "0.00015"}, Case{0.0, {-1.0, 1.0, 0.5}, "0"}}) {
    EXPECT_EQ(trace_svg::tick_label(c.value, c.scale), c.text) << c.value;
  }
  // The ticks of a scale: the multiples of the step from lo to hi, a clean zero among them.
  const std::vector<double> t = trace_svg::ticks({-1.0, 1.0, 0.5});
  ASSERT_EQ(t.size(), 5U);
  EXPECT_EQ(t[2], 0.0);
  EXPECT_FALSE(std::signbit(t[2]));
  // An axis that ends between two multiples (at the last round) has ticks inside it only.
  EXPECT_EQ(trace_svg::ticks({0.0, 3050.0, 1000.0}), (std::vector<double>{0.0, 1000.0, 2000.0, 3000.0}));
}

}  // namespace
