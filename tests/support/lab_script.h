#pragma once
// The lab's own script, as the lab tests drive it: its commands and the bytes they send.
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

inline const std::string kLab = std::string("bash ") + PATHLUME_SOURCE_DIR + "/tests/lab/lab.sh ";

// Runs `lab.sh ARGS`; a failed command fails the test where it stands.
inline void lab(const std::string& args) {
  ASSERT_EQ(std::system((kLab + args).c_str()), 0) << args;
}

// The bytes as lab.sh's --hex options take them.
inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
