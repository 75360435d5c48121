/*
 * One private test prefix per process, made on first call.
 */
#include "fuzz_prefix.h"

#include "ovtest/private_prefix.h"

namespace mapifuzz {

const std::filesystem::path& FuzzPrefix() {
    static ovtest::TempPrefix prefix;
    return prefix.path();
}

}  // namespace mapifuzz
