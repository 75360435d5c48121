/*
 * Creates a fresh mkdtemp directory under the system temp directory, optionally with a named
 * subdirectory, points ORVANE_PREFIX and ov::SetPrefixForTesting at it, and removes the tree on
 * destruction.
 */
#include "ovtest/private_prefix.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "ovplatform/platform.h"

namespace ovtest {

TempPrefix::TempPrefix() : TempPrefix(std::string()) {}

TempPrefix::TempPrefix(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    top_ = pattern;
    // With a name, the prefix is a subdirectory, but the destructor removes the whole mkdtemp
    // directory above it.
    path_ = name.empty() ? top_ : top_ / name;
    std::filesystem::create_directories(path_);
    setenv("ORVANE_PREFIX", path_.c_str(), 1);
    ov::SetPrefixForTesting(path_);
}

TempPrefix::~TempPrefix() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(top_, ec);
}

std::filesystem::path BinaryDirectory() { return ov::ProgramDirectory(); }

}  // namespace ovtest
