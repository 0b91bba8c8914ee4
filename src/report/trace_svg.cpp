/*
 * Draws the recorded history of an estimation as one SVG picture. WRITE_TRACE turns the likelihood
 * evaluations and each component's chains into panels, and write lays them out in a grid under a
 * heading. Each panel gets its own Mapping from mapping_of, which uses round_scale to choose the
 * axis ends and a 1-2-5 step. ticks lists the grid values and tick_label prints them with just
 * enough digits. Headings, titles and the axis label pass through escaped before they enter the
 * markup.
 */
#include "report/trace_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "platform/replace_file.hpp"
#include "report/result_tables.hpp"

namespace trace_svg {

namespace {

// Sizes in pixels: a panel, the plot area inside it, the heading above the grid.
constexpr double PANEL_WIDTH = 340.0;
constexpr double PANEL_HEIGHT = 220.0;
// Inside each 340 × 220 panel the plot area spans x 66–324 and y 30–176; the margins hold tick
// labels, the title and the axis label.
constexpr double PLOT_LEFT = 66.0;
constexpr double PLOT_RIGHT = PANEL_WIDTH - 16.0;
constexpr double PLOT_TOP = 30.0;
constexpr double PLOT_BOTTOM = PANEL_HEIGHT - 44.0;
constexpr double HEADING_HEIGHT = 56.0;
// These are targets for round_scale, not exact counts: 1 to 21 over 4 intervals gives 0 to 25 in 5
// steps of 5.
constexpr int Y_INTERVALS = 4;
constexpr int X_INTERVALS = 5;

constexpr std::string_view STYLE =
    "text{font-family:sans-serif;font-size:11px;fill:#333}"
    ".heading{font-size:15px;font-weight:bold}"
    ".title{font-size:12px;font-weight:bold}"
    ".frame{fill:none;stroke:#888}"
    ".grid{stroke:#e4e4e4}"
    ".tick{stroke:#888}"
    ".chain1{fill:none;stroke:#1f5fa8;stroke-width:1.2}"
    ".chain2{fill:none;stroke:#e08a2c;stroke-width:1.2;opacity:.8}"
    ".burn-in{stroke:#b22;stroke-dasharray:4 3}";

// Replaces the characters that would break a text node or attribute value, so names holding &, <,
// > or " keep the XML well formed.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Pixel positions with two decimals: finer than a screen shows.
std::string px(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Data values to pixels of the plot area (y grows downwards on the screen).
struct Mapping {
  Scale x, y;
  double to_x(double value) const { return PLOT_LEFT + (value - x.lo) / (x.hi - x.lo) * (PLOT_RIGHT - PLOT_LEFT); }
  // Example: with y from 0 to 100, the value 25 maps to 176 − 0.25 · 146 = 139.5.
  double to_y(double value) const { return PLOT_BOTTOM - (value - y.lo) / (y.hi - y.lo) * (PLOT_BOTTOM - PLOT_TOP); }
};

Mapping mapping_of(const Panel& panel) {
  // With these starting values the first point sets both ends; when there are no points, x_low
  // stays above x_high.
  double x_low = HUGE_VAL, x_high = -HUGE_VAL, y_low = HUGE_VAL, y_high = -HUGE_VAL;
  for (const std::vector<Point>* line : {&panel.line, &panel.second_line}) {
    for (const Point& p : *line) {
      x_low = std::min(x_low, p.x);
      x_high = std::max(x_high, p.x);
      y_low = std::min(y_low, p.y);
      y_high = std::max(y_high, p.y);
    }
  }
  // An empty panel gets 0–1 axes, so the mapping never divides by zero.
  if (x_low > x_high) return {round_scale(0.0, 1.0, X_INTERVALS, 1.0), round_scale(0.0, 1.0, Y_INTERVALS)};
  // The burn-in marker can lie past the last point, so the axis is stretched to keep it inside the
  // plot.
  if (panel.marker > 0.0) x_high = std::max(x_high, panel.marker);
  // Evaluations and rounds are counted: no ticks between them. The axis ends at the last
  // one, so that no part of the panel stays empty after it.
  Scale x = round_scale(x_low, x_high, X_INTERVALS, 1.0);
  // Only the upper end moves: points 1 to 37 give step 10, lo 0 and hi 37 instead of 40. The guard
  // keeps hi above lo, so the width cannot become zero.
  if (x_high > x.lo) x.hi = x_high;
  return {x, round_scale(y_low, y_high, Y_INTERVALS)};
}

void write_line(std::ostream& out, std::string_view cls, double x1, double y1, double x2, double y2) {
  out << "<line class=\"" << cls << "\" x1=\"" << px(x1) << "\" y1=\"" << px(y1) << "\" x2=\"" << px(x2) << "\" y2=\""
      << px(y2) << "\"/>\n";
}

// Horizontal grid lines with their values left of the plot; ticks with their values
// under it. A label sits at its tick's own coordinate (centred on it).
void write_axes(std::ostream& out, const Mapping& map, std::string_view x_label) {
  for (double v : ticks(map.y)) {
    const double y = map.to_y(v);
    write_line(out, "grid", PLOT_LEFT, y, PLOT_RIGHT, y);
    out << "<text class=\"y-tick\" x=\"" << px(PLOT_LEFT - 6.0) << "\" y=\"" << px(y)
        << "\" text-anchor=\"end\" dominant-baseline=\"middle\">" << tick_label(v, map.y) << "</text>\n";
  }
  // The last x tick may fall short of the right edge, because x.hi is the last point rather than a
  // multiple of the step.
  for (double v : ticks(map.x)) {
    const double x = map.to_x(v);
    write_line(out, "tick", x, PLOT_BOTTOM, x, PLOT_BOTTOM + 4.0);
    out << "<text class=\"x-tick\" x=\"" << px(x) << "\" y=\"" << px(PLOT_BOTTOM + 16.0) << "\" text-anchor=\"middle\">"
        << tick_label(v, map.x) << "</text>\n";
  }
  out << "<rect class=\"frame\" x=\"" << px(PLOT_LEFT) << "\" y=\"" << px(PLOT_TOP) << "\" width=\""
      << px(PLOT_RIGHT - PLOT_LEFT) << "\" height=\"" << px(PLOT_BOTTOM - PLOT_TOP) << "\"/>\n";
  out << "<text class=\"x-label\" x=\"" << px((PLOT_LEFT + PLOT_RIGHT) / 2.0) << "\" y=\"" << px(PANEL_HEIGHT - 10.0)
      << "\" text-anchor=\"middle\">" << escaped(x_label) << "</text>\n";
}

void write_polyline(std::ostream& out, std::string_view cls, const std::vector<Point>& line, const Mapping& map) {
  if (line.empty()) return;
  out << "<polyline class=\"" << cls << "\" points=\"";
  for (std::size_t k = 0; k < line.size(); ++k) {
    out << (k > 0 ? " " : "") << px(map.to_x(line[k].x)) << ',' << px(map.to_y(line[k].y));
  }
  out << "\"/>\n";
}

void write_panel(std::ostream& out, const Panel& panel, std::string_view x_label, double left, double top) {
  const Mapping map = mapping_of(panel);
  out << "<g class=\"panel\" transform=\"translate(" << px(left) << ',' << px(top) << ")\">\n";
  out << "<text class=\"title\" x=\"" << px((PLOT_LEFT + PLOT_RIGHT) / 2.0) << "\" y=\"" << px(PLOT_TOP - 10.0)
      << "\" text-anchor=\"middle\">" << escaped(panel.title) << "</text>\n";
  write_axes(out, map, x_label);
  if (panel.marker > 0.0) {
    const double x = map.to_x(panel.marker);
    write_line(out, "burn-in", x, PLOT_TOP, x, PLOT_BOTTOM);
  }
  // The second chain is drawn first, so the first chain is painted over it where they overlap.
  write_polyline(out, "chain2", panel.second_line, map);
  write_polyline(out, "chain1", panel.line, map);
  out << "</g>\n";
}

// Swatches of the two chains and of the burn-in line, right of the heading's second line.
void write_legend(std::ostream& out, double top) {
  struct Entry {
    std::string_view cls, text;
  };
  double x = 12.0;
  for (const Entry& e :
       {Entry{"chain1", "chain 1"}, Entry{"chain2", "chain 2 (burn-in only)"}, Entry{"burn-in", "end of burn-in"}}) {
    write_line(out, e.cls, x, top - 4.0, x + 24.0, top - 4.0);
    out << "<text x=\"" << px(x + 30.0) << "\" y=\"" << px(top) << "\">" << e.text << "</text>\n";
    // Each entry advances by 60 px plus 6 px per character, so "chain 1" moves the next swatch
    // from 12 to 114.
    x += 60.0 + 6.0 * static_cast<double>(e.text.size());
  }
}

std::string method_text() {
  const std::string_view method = aux_routines::trim_right(getkeys::METHOD);
  // Any METHOD other than GI or AE is labelled REML.
  if (method == "GI") return "Gibbs sampling";
  if (method == "AE") return "Monte Carlo EM";
  return "REML";
}

}  // namespace

Scale round_scale(double low, double high, int intervals, double min_step) {
  // A width lost in the rounding of the values counts as none.
  if (!(high - low > 1e-9 * std::max(std::abs(low), std::abs(high)))) {
    // A flat range is widened each way by 5 % of |low|, or by 1 when low is 0, so 5 to 5 becomes
    // 4.75 to 5.25.
    const double spread = low != 0.0 ? 0.05 * std::abs(low) : 1.0;
    low -= spread;
    high += spread;
  }
  const double raw = (high - low) / intervals;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  // f lies in [1, 10) and is raised to 1, 2, 5 or 10. Example: 3.2 to 47 over 4 intervals gives
  // raw 10.95, magnitude 10 and step 20, so the ends become 0 and 60.
  double step = (f <= 1.0 ? 1.0 : f <= 2.0 ? 2.0 : f <= 5.0 ? 5.0 : 10.0) * magnitude;
  // Counted axes pass min_step 1, so evaluations and rounds never get fractional ticks.
  step = std::max(step, min_step);
  // The slack keeps a value that is a multiple of the step from gaining another step.
  return {std::floor(low / step + 1e-9) * step, std::ceil(high / step - 1e-9) * step, step};
}

std::vector<double> ticks(const Scale& scale) {
  std::vector<double> values;
  // Each tick is k · step, computed from k so that no rounding error builds up along the axis; the
  // slack keeps an end that is a multiple of the step from being dropped.
  const auto first = static_cast<long>(std::ceil(scale.lo / scale.step - 1e-9));
  const auto last = static_cast<long>(std::floor(scale.hi / scale.step + 1e-9));
  for (long k = first; k <= last; ++k) values.push_back(k == 0 ? 0.0 : static_cast<double>(k) * scale.step);
  return values;
}

std::string tick_label(double value, const Scale& scale) {
  const double largest = std::max(std::abs(scale.lo), std::abs(scale.hi));
  const int lead = static_cast<int>(std::floor(std::log10(largest)));
  // This counts the significant places from the largest end down to the step's decade. For 0 to 60
  // with step 20 it gives 1, which is raised to 2 below, so 40 prints as 40 rather than 4e+01.
  int digits = lead - static_cast<int>(std::floor(std::log10(scale.step))) + 1;
  // Whole numbers below a million in full rather than with an exponent.
  if (largest < 1e6) digits = std::max(digits, lead + 1);
  digits = std::clamp(digits, 1, 15);
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

void write(std::ostream& out, const Picture& picture) {
  const std::size_t n = picture.panels.size();
  // Up to nine panels use at most three columns and more use four. Ten panels give 4 columns, 3
  // rows and a 1360 × 716 picture; no panels leave one column and the heading alone.
  const std::size_t columns = std::max<std::size_t>(1, std::min<std::size_t>(n, n <= 9 ? 3 : 4));
  const std::size_t rows = (n + columns - 1) / columns;
  const double width = PANEL_WIDTH * static_cast<double>(columns);
  const double height = HEADING_HEIGHT + PANEL_HEIGHT * static_cast<double>(rows);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width) << "\" height=\"" << px(height)
      << "\" viewBox=\"0 0 " << px(width) << ' ' << px(height) << "\">\n"
      << "<style>" << STYLE << "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text class=\"heading\" x=\"12\" y=\"22\">" << escaped(picture.heading) << "</text>\n";
  // The legend appears only for round-counted runs, which have two chains and a burn-in.
  if (picture.chains) write_legend(out, 44.0);
  for (std::size_t k = 0; k < n; ++k) {
    // Panels fill the grid row by row: panel k sits in column k % columns and row k / columns.
    write_panel(out, picture.panels[k], picture.x_label, PANEL_WIDTH * static_cast<double>(k % columns),
                HEADING_HEIGHT + PANEL_HEIGHT * static_cast<double>(k / columns));
  }
  out << "</svg>\n";
}

std::string file_name() { return std::string(aux_routines::trim_right(basic::JOBNAME)) + "_trace.svg"; }

void WRITE_TRACE() {
  // Without a recorded history no picture file is created.
  if (!component_trace::recorded()) return;
  const component_trace::State& history = component_trace::state_;
  const bool rounds = history.axis == component_trace::Axis::round;
  Picture picture;
  picture.x_label = rounds ? "round" : "evaluation";
  picture.chains = rounds;
  picture.heading = std::string(aux_routines::trim_right(basic::JOBNAME)) + ": " + method_text();
  if (history.likelihood.added() > 0) {
    Panel likelihood{"-2logL", history.likelihood.points(), {}, 0.0};
    // On the data's scale, as in the components table.
    for (Point& p : likelihood.line) p.y = result_tables::DATA_SCALE_LOGL(p.y);
    picture.panels.push_back(std::move(likelihood));
    picture.heading += ", " + std::to_string(history.likelihood.added()) + " evaluations (-2logL on the data's scale)";
  }
  for (std::size_t k = 0; k < history.names.size(); ++k) {
    // Each named component takes its k-th trace from both chains and uses the shared burn-in end
    // as its marker.
    picture.panels.push_back(
        {history.names[k], history.chains[0][k].points(), history.chains[1][k].points(), history.burn_in_end});
  }
  if (rounds && !history.chains[0].empty()) {
    // The round count is the number of points added to the first trace of chain 1.
    picture.heading += ", chain 1 over " + std::to_string(history.chains[0].front().added()) + " rounds";
    if (history.burn_in_end > 0.0)
      picture.heading += " (burn-in " + std::to_string(std::lround(history.burn_in_end)) + ")";
  }
  // The picture is committed only after write has finished, and an opening error is passed to
  // IOS_ERR.
  platform::FileReplacement file(file_name());
  printing::IOS_ERR(file.error(), "opening trace picture: " + file_name());
  write(file.stream(), picture);
  printing::commit_written(file);
}

}  // namespace trace_svg
