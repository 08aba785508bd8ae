// Moves a test process into a network namespace of its own with loopback up, so a
// server it starts on the fixed port meets nobody else's. Registered as a gtest
// environment, it runs once before the first test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/private_network.hpp"

namespace hardening {

class PrivateNetwork : public testing::Environment {
 public:
  void SetUp() override {
    if (!testsupport::enterPrivateNetwork())
      std::fprintf(stderr, "note: no private network namespace; sharing port 8181\n");
  }
};

}  // namespace hardening
