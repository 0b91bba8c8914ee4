// Lookups the tests of the input, covariance and equation modules share: the messages
// the diagnostics collector holds, and the table index of a named effect or trait.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"

namespace testing_support {

// The collected messages without their "nnn. " numbers.
inline std::vector<std::string> collected() {
  std::vector<std::string> out;
  for (int i = 1; i <= std::min(getkeys::message_count, getkeys::MAX_MESSAGES); ++i) {
    out.push_back(getkeys::messages(i).substr(5));
  }
  return out;
}

inline int effect(const std::string& name) {
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    if (pfile_model::EFF(e).name == name) return e;
  }
  ADD_FAILURE() << "no effect " << name;
  return 0;
}

inline int trait(const std::string& name) {
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    if (pfile_model::YY(t).name == name) return t;
  }
  ADD_FAILURE() << "no trait " << name;
  return 0;
}

}  // namespace testing_support
