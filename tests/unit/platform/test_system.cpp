#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The launcher variables, cleared before and after each case.
const std::vector<std::string> kLauncherVariables = {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "PMIX_RANK",
                                                     "PMI_RANK", "PMI_SIZE"};

void clear_launcher() {
  for (const std::string& name : kLauncherVariables) unsetenv(name.c_str());
}

struct LaunchCase {
  std::vector<std::pair<std::string, std::string>> variables;
  int rank;
  int size;
};

// Open MPI's variables first, then PMIx and PMI; a value that is no count is not taken.
TEST(LaunchPosition, FromTheLauncherVariables) {
  const std::vector<LaunchCase> cases = {
      {{}, 0, 1},
      {{{"OMPI_COMM_WORLD_RANK", "3"}, {"OMPI_COMM_WORLD_SIZE", "4"}}, 3, 4},
      {{{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}}, 1, 2},
      {{{"PMIX_RANK", "2"}, {"PMI_RANK", "1"}, {"PMI_SIZE", "3"}}, 2, 3},
      {{{"OMPI_COMM_WORLD_RANK", "1"}, {"PMI_RANK", "5"}, {"OMPI_COMM_WORLD_SIZE", "2"}}, 1, 2},
      {{{"OMPI_COMM_WORLD_RANK", "x1"}, {"OMPI_COMM_WORLD_SIZE", "2z"}}, 0, 1},
      {{{"OMPI_COMM_WORLD_RANK", "-1"}, {"OMPI_COMM_WORLD_SIZE", ""}, {"PMI_SIZE", "6"}}, 0, 6},
  };
  for (const LaunchCase& c : cases) {
    clear_launcher();
    for (const auto& [name, value] : c.variables) setenv(name.c_str(), value.c_str(), 1);
    const platform::LaunchPosition position = platform::launch_position();
    EXPECT_EQ(position.rank, c.rank) << c.variables.size() << " variables";
    EXPECT_EQ(position.size, c.size) << c.variables.size() << " variables";
  }
  clear_launcher();
}

}  // namespace
