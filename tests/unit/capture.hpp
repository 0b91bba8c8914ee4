// Redirects std::cout into a string for the lifetime of the object, so tests can check
// what a routine shows on the screen.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace testing_support {

class CaptureStdout {
public:
  CaptureStdout() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureStdout() { std::cout.rdbuf(saved_); }
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  std::string text() const { return buffer_.str(); }

private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

}  // namespace testing_support
