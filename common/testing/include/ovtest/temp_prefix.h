// A private prefix for one test, and a fixture whose every test runs in its
// own prefix.
#pragma once

#include <gtest/gtest.h>

#include "ovtest/private_prefix.h"

namespace ovtest {

class PrefixTest : public ::testing::Test {
protected:
    TempPrefix prefix_;
};

}  // namespace ovtest
