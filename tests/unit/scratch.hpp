// A scratch path in the temporary directory that belongs to the running test alone:
// CTest runs every test case as its own process, in parallel, and two builds (plain and
// sanitizer) may run at once, so the name carries the case's name and the process id.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

inline std::filesystem::path scratch_path(std::string_view what) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("zor_") + info->test_suite_name() + "_" + info->name() + "_" +
                     std::to_string(::getpid()) + "_" + std::string(what);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::filesystem::temp_directory_path() / name;
}

}  // namespace testing_support
