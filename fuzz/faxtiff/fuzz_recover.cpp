// Any file repaired in place: the result is one the repair gives for an
// existing file, a file that was not repaired is unchanged, a repaired one
// opens as a fax file with no more lines than the input's bytes can hold,
// and no temporary copy is left behind.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "fuzz_support.h"

namespace {

bool HasTemporaryFile(const std::filesystem::path& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().rfind("t~", 0) == 0) return true;
    }
    return false;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = faxfuzz::WriteScratchFile("recover.fax", data, size);
    const int result = tiffRecoverFax(path.c_str());
    if (HasTemporaryFile(std::filesystem::path(path).parent_path())) std::abort();
    switch (result) {
        case FAX_RECOVER_REPAIRED:
            if (tiffCountPages(path.c_str()) < 1) std::abort();
            // No more lines than the damaged file's bytes could hold.
            if (faxfuzz::TotalLines(path) > std::uint64_t{size} * 8 / 12) std::abort();
            break;
        case FAX_RECOVER_NOT_REPAIRED:
            if (ReadAll(path) != std::vector<std::uint8_t>(data, data + size)) std::abort();
            break;
        default:
            std::abort();
    }
    return 0;
}
