// Tests that read our output back with independent programs (node readers,
// msgconvert) must not turn green when those programs are missing: under CI
// (CI=true in the environment) a missing reader fails the test; elsewhere the
// test is skipped and says on standard error what is missing and how to get it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace ovtest {

// Whether the run is a CI run, which must have every reader.
inline bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

inline std::string MissingToolText(const std::string& what) {
    return what + " missing (scripts/deps.sh installs it); the checks through it did not run";
}

}  // namespace ovtest

// Use at the top of a test body: fails under CI, skips loudly elsewhere.
#define OV_REQUIRE_TOOL(present, what)                                                    \
    do {                                                                                  \
        if (!(present)) {                                                                 \
            if (::ovtest::UnderCi()) {                                                    \
                GTEST_FAIL() << ::ovtest::MissingToolText(what) << ", and CI requires it"; \
            }                                                                             \
            std::cerr << "*** SKIPPED: " << ::ovtest::MissingToolText(what) << " ***\n";  \
            GTEST_SKIP() << ::ovtest::MissingToolText(what);                              \
        }                                                                                 \
    } while (false)
