// A private prefix for a benchmark: a fresh temporary directory that the
// platform layer and every program the benchmark starts (through
// ORVANE_PREFIX) use as the prefix, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ovplatform/platform.h"

namespace ovbench {

struct Prefix {
    std::filesystem::path path;
    Prefix() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
        setenv("ORVANE_PREFIX", path.c_str(), 1);
        ov::SetPrefixForTesting(path);
    }
    ~Prefix() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Prefix(const Prefix&) = delete;
    Prefix& operator=(const Prefix&) = delete;
};

}  // namespace ovbench
