#include "core/progress_pace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Offer {
  const char* line;
  int phase;
  double now;
};

// What a run of offers, then the end of the last phase, puts on the screen.
// (The pace's interval is its default, half a second.)
std::vector<std::string> screen_of(const std::vector<Offer>& offers) {
  printing::ProgressPace pace;
  std::vector<std::string> screen;
  for (const Offer& o : offers)
    for (std::string& line : pace.offer(o.line, o.phase, o.now)) screen.push_back(line);
  for (std::string& line : pace.finish()) screen.push_back(line);
  return screen;
}

TEST(ProgressPace, ShowsFirstAndLastOfEveryPhaseAndAtMostOneLinePerInterval) {
  struct Case {
    const char* what;
    std::vector<Offer> offers;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"fast rounds: the first and the last of the phase",
       {{"a", 1, 10.0}, {"b", 1, 10.1}, {"c", 1, 10.2}, {"d", 1, 10.3}},
       {"a", "d"}},
      {"slow rounds: every line",
       {{"a", 1, 10.0}, {"b", 1, 10.5}, {"c", 1, 11.2}},
       {"a", "b", "c"}},
      {"the interval counts from the last line shown, not the last offered",
       {{"a", 1, 10.0}, {"b", 1, 10.3}, {"c", 1, 10.6}, {"d", 1, 10.9}, {"e", 1, 11.15}},
       {"a", "c", "e"}},
      {"a phase change shows the held line of the old phase and opens the new one at once",
       {{"a", 1, 10.0}, {"b", 1, 10.1}, {"c", 2, 10.2}, {"d", 2, 10.3}, {"e", 3, 10.35}},
       {"a", "b", "c", "d", "e"}},
      {"nothing held when the last line of a phase was shown",
       {{"a", 1, 10.0}, {"b", 1, 10.6}, {"c", 2, 10.7}},
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(screen_of(c.offers), c.want);
  }
}

TEST(ProgressPace, FinishOpensANewPhaseEvenWithTheSameNumber) {
  // Two sampling runs of one phase number, the second started within the interval.
  printing::ProgressPace pace;
  EXPECT_EQ(pace.offer("a", 1, 5.0), std::vector<std::string>{"a"});
  EXPECT_TRUE(pace.offer("b", 1, 5.1).empty());
  EXPECT_EQ(pace.finish(), std::vector<std::string>{"b"});
  EXPECT_TRUE(pace.finish().empty());
  EXPECT_EQ(pace.offer("c", 1, 5.2), std::vector<std::string>{"c"});
}

}  // namespace
