// Test main: every test starts from the run's initial state.
#include <gtest/gtest.h>

#include "control/reset_all.hpp"

namespace {
class ResetState : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { control::reset_all(); }
};
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetState);
  return RUN_ALL_TESTS();
}
