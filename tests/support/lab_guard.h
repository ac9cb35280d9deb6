#pragma once
// Tests that send traffic beyond loopback begin with REQUIRE_LAB(): outside the lab's
// "desk" namespace they fail instead of touching this machine's real network.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

inline bool in_lab() {
  FILE* p = popen("ip netns identify 2>/dev/null", "r");
  if (!p) return false;
  char buf[64] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string name(buf, n);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name == "desk";
}

#define REQUIRE_LAB() \
  ASSERT_TRUE(in_lab()) << "this test sends traffic beyond loopback: run it inside the lab"
