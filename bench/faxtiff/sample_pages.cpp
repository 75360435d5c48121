// Writes the benchmark's pages as raw PBM files for comparing whole programs:
// a document of text pages and a dense halftone page, both at fine
// resolution (1728 x 2287 pixels a page).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pbm.h"
#include "synthetic_page.h"

namespace {

constexpr int kLines = 2287;

bool WriteAll(std::FILE* out, const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr,
                     "Usage: faxtiff_sample_pages PAGES TEXT.pbm DENSE.pbm\n"
                     "Writes PAGES text pages into TEXT.pbm (one image a page) and one dense\n"
                     "halftone page into DENSE.pbm.\n");
        return argc == 2 ? 0 : 2;
    }
    char* end = nullptr;
    const long pages = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || pages < 1 || pages > 1000) {
        std::fprintf(stderr, "faxtiff_sample_pages: PAGES must be 1 to 1000\n");
        return 2;
    }
    std::FILE* text = std::fopen(argv[2], "wb");
    if (text == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    bool ok = true;
    for (long page = 0; ok && page < pages; ++page) {
        // A different letter on every page, as in a real document.
        const std::vector<std::uint8_t> bitmap = faxtiff::synthetic::TextPage(kLines, static_cast<std::uint32_t>(page + 1));
        ok = WriteAll(text, faxtiff::pbm::FaxLinesToP4(bitmap.data(), kLines));
    }
    ok = std::fclose(text) == 0 && ok;
    std::FILE* dense = std::fopen(argv[3], "wb");
    if (dense == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    const std::vector<std::uint8_t> bitmap = faxtiff::synthetic::DensePage(kLines, 2);
    ok = WriteAll(dense, faxtiff::pbm::FaxLinesToP4(bitmap.data(), kLines)) && ok;
    ok = std::fclose(dense) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "faxtiff_sample_pages: cannot write the pages\n");
        return 1;
    }
    return 0;
}
