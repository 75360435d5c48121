// Throughput of page decoding and encoding, this library against libtiff on
// the same pages (a letter, an empty page, a dense halftone), of printer
// output conversion, and of stamping a header and a footer on a 100-page
// document against merely decoding and coding it again. Counters: lines per second, and heap
// allocations per page on the page's path (decoding a page found; appending
// a page and coding its lines), which must be none.
//
// What each side of a pair times, so that like is compared with like:
//  decoding: both sides read one page of the same file in the same
//    directory into a bitmap the benchmark owns. Ours reads the coded data
//    through read() on every pass; libtiff, having opened the file
//    read-only, decodes from its memory map with no call into the kernel.
//  encoding: both sides create a file in the same directory (over the one
//    of the pass before), write one page's directory and coded data and
//    close it. Ours codes the page from a page image, as the programs do,
//    and also does what every program using the library does: it takes the
//    system-wide lock shared by all processes around creating and closing,
//    and checks that the file it writes over is a file of ours that no
//    other handle uses; libtiff truncates the file and writes it.
// Either difference is work on our side only. "CPU" is the benchmark's own
// thread; the wall time of libtiff's encoding also holds the file system
// writing out the data of the file it truncates, which ours, writing over
// the same bytes in place, does not wait for, so ratios are taken from CPU
// times of one run.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "ovplatform/platform.h"
#include "ovtest/private_prefix.h"
#include "synthetic_page.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counts every heap allocation of the process, the library's included.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
constexpr int kLines = 2287;  // an A4 page at fine resolution
constexpr int kLineBytes = FAX_LINE_BYTES;

enum PageKind { kText, kBlank, kDense };
const char* const kPageNames[] = {"text", "blank", "dense"};

// A scratch directory that is also the prefix, removed at the end.
class Workspace {
public:
    Workspace() : path_(prefix_.path()) {
        for (int kind = 0; kind < 3; ++kind) {
            pages_[kind] = kind == kText    ? faxtiff::synthetic::TextPage(kLines, 1)
                           : kind == kBlank ? faxtiff::synthetic::BlankPage(kLines)
                                            : faxtiff::synthetic::DensePage(kLines, 2);
            inverted_[kind] = pages_[kind];
            for (auto& b : inverted_[kind]) b = static_cast<std::uint8_t>(~b);
            if (!WriteOurs(kind, File(kind).c_str())) std::abort();
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::string File(int kind) const {
        return (path_ / (std::string(kPageNames[kind]) + ".fax")).string();
    }
    std::string Output(const char* name) const { return (path_ / name).string(); }
    const std::vector<std::uint8_t>& Page(int kind) const { return pages_[kind]; }
    std::vector<std::uint8_t>& Inverted(int kind) { return inverted_[kind]; }

    bool WriteOurs(int kind, const char* path) const {
        int handle = -1;
        if (tiffCreateFile(path, &handle) != 0) return false;
        tagFaxPageInfo page = FaxStandardPage(1);
        bool ok = tiffAppendPage(handle, &page) == 0;
        for (int y = 0; ok && y < kLines; ++y) {
            ok = tiffEncodeLine(handle,
                                pages_[kind].data() + static_cast<std::size_t>(y) * kLineBytes,
                                kLineBytes, 1) == 0;
        }
        return tiffCloseFile(handle) == 0 && ok;
    }

private:
    ovtest::TempPrefix prefix_;  // also the scratch directory, removed at the end
    fs::path path_;
    std::vector<std::uint8_t> pages_[3];
    std::vector<std::uint8_t> inverted_[3];  // 1 = black, as libtiff takes a WhiteIsZero page
};

Workspace& TheWorkspace() {
    static Workspace workspace;
    return workspace;
}

void SetCounters(benchmark::State& state, long allocations) {
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * kLines * kLineBytes);
    state.counters["allocs_per_page"] = benchmark::Counter(static_cast<double>(allocations) /
                                                           static_cast<double>(state.iterations()));
}

// One side of a comparison: set up for one page kind, then Once() is one
// pass. `error` is set when the set-up failed; pageAllocations adds up the
// heap allocations on the page's path.
class DecodeWithOurs {
public:
    explicit DecodeWithOurs(int kind) {
        Workspace& work = TheWorkspace();
        tagFaxPageInfo page{};
        if (tiffOpenFile(work.File(kind).c_str(), &handle_) != 0 ||
            tiffFindFirstPage(handle_, &page) != 0) {
            error = "cannot open the page";
            return;
        }
        image_.Bind(handle_);
        image_.LoadPage();
        const std::uint8_t* image = image_.Image();
        if (std::vector<std::uint8_t>(image, image + image_.ImageBytes()) != work.Page(kind)) {
            error = "the page does not decode to its bitmap";
        }
    }
    ~DecodeWithOurs() {
        if (handle_ >= 0) tiffCloseFile(handle_);
    }
    DecodeWithOurs(const DecodeWithOurs&) = delete;
    DecodeWithOurs& operator=(const DecodeWithOurs&) = delete;

    void Once() {
        const long before = g_allocations.load();
        tiffRewindPage(handle_);
        image_.Bind(handle_);
        image_.LoadPage();
        benchmark::DoNotOptimize(image_.Image());
        pageAllocations += g_allocations.load() - before;
    }

    const char* error = nullptr;
    long pageAllocations = 0;

private:
    int handle_ = -1;
    CFaxPageImage image_;
};

class DecodeWithLibtiff {
public:
    explicit DecodeWithLibtiff(int kind) : bitmap_(static_cast<std::size_t>(kLines) * kLineBytes) {
        Workspace& work = TheWorkspace();
        TIFFSetWarningHandler(nullptr);
        tif_ = TIFFOpen(work.File(kind).c_str(), "r");
        if (tif_ == nullptr) {
            error = "libtiff cannot open the page";
            return;
        }
        TIFFReadEncodedStrip(tif_, 0, bitmap_.data(), static_cast<tmsize_t>(bitmap_.size()));
        if (bitmap_ != work.Inverted(kind)) error = "libtiff decodes another bitmap";
    }
    ~DecodeWithLibtiff() {
        if (tif_ != nullptr) TIFFClose(tif_);
    }
    DecodeWithLibtiff(const DecodeWithLibtiff&) = delete;
    DecodeWithLibtiff& operator=(const DecodeWithLibtiff&) = delete;

    void Once() {
        const long before = g_allocations.load();
        TIFFReadEncodedStrip(tif_, 0, bitmap_.data(), static_cast<tmsize_t>(bitmap_.size()));
        benchmark::DoNotOptimize(bitmap_.data());
        pageAllocations += g_allocations.load() - before;
    }

    const char* error = nullptr;
    long pageAllocations = 0;

private:
    TIFF* tif_ = nullptr;
    std::vector<std::uint8_t> bitmap_;
};

class EncodeWithOurs {
public:
    explicit EncodeWithOurs(int kind) : output_(TheWorkspace().Output("ours-out.fax")) {
        image_.CreateImage(kLines);
        const std::vector<std::uint8_t>& page = TheWorkspace().Page(kind);
        std::copy(page.begin(), page.end(), image_.Image());
    }

    // Opening and closing the file are timed but their allocations (the
    // file's record and buffer, its path) are not the page's.
    void Once() {
        int handle = -1;
        if (tiffCreateFile(output_.c_str(), &handle) != 0) error = "cannot create the file";
        const long before = g_allocations.load();
        tagFaxPageInfo page = FaxStandardPage(1);
        tiffAppendPage(handle, &page);
        image_.WriteToPage(handle, 1);
        pageAllocations += g_allocations.load() - before;
        if (tiffCloseFile(handle) != 0) error = "cannot write the file";
    }

    const char* error = nullptr;
    long pageAllocations = 0;

private:
    std::string output_;
    CFaxPageImage image_;
};

class EncodeWithLibtiff {
public:
    explicit EncodeWithLibtiff(int kind)
        : output_(TheWorkspace().Output("libtiff-out.tif")),
          bitmap_(TheWorkspace().Inverted(kind)) {}

    void Once() {
        const long before = g_allocations.load();
        TIFF* tif = TIFFOpen(output_.c_str(), "w");
        if (tif == nullptr) {
            error = "libtiff cannot create the file";
            return;
        }
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, FAX_LINE_PIXELS);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLines);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kLines);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFWriteEncodedStrip(tif, 0, bitmap_.data(), static_cast<tmsize_t>(bitmap_.size()));
        TIFFClose(tif);
        pageAllocations += g_allocations.load() - before;
    }

    const char* error = nullptr;
    long pageAllocations = 0;

private:
    std::string output_;
    std::vector<std::uint8_t>& bitmap_;
};

// One side alone.
template <class Side>
void Alone(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kPageNames[kind]);
    Side side(kind);
    for (auto _ : state) {
        if (side.error != nullptr) break;
        side.Once();
    }
    if (side.error != nullptr) {
        state.SkipWithError(side.error);
        return;
    }
    SetCounters(state, side.pageAllocations);
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Both sides by turns, each for about 10 ms at a time, their CPU times added
// up apart: whatever else the machine does meets both sides alike, so that
// `times_faster` (libtiff's time over ours) holds from one run to the next,
// where the times of separate benchmarks drift apart as a shared machine
// speeds up and slows down for seconds at a time. A turn is long enough for
// each side to work from warm caches, as it does alone; with turns of 1 ms
// each side starts its turns in caches the other has filled, and ours loses
// more by it than libtiff.
template <class Ours, class Theirs>
void ByTurns(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kPageNames[kind]);
    Ours ours(kind);
    Theirs theirs(kind);
    // Passes a turn: as many as take ours about 10 ms.
    const double start = ThreadCpuSeconds();
    ours.Once();
    const double once = std::max(ThreadCpuSeconds() - start, 1e-6);
    const int passes = std::clamp(static_cast<int>(1e-2 / once), 1, 10000);
    ours.pageAllocations = 0;
    double oursSeconds = 0;
    double theirsSeconds = 0;
    for (auto _ : state) {
        if (ours.error != nullptr || theirs.error != nullptr) break;
        const double t0 = ThreadCpuSeconds();
        for (int i = 0; i < passes; ++i) ours.Once();
        const double t1 = ThreadCpuSeconds();
        for (int i = 0; i < passes; ++i) theirs.Once();
        const double t2 = ThreadCpuSeconds();
        oursSeconds += t1 - t0;
        theirsSeconds += t2 - t1;
    }
    if (const char* error = ours.error != nullptr ? ours.error : theirs.error) {
        state.SkipWithError(error);
        return;
    }
    const double pages = static_cast<double>(state.iterations()) * passes;
    state.counters["ours_us"] = oursSeconds / pages * 1e6;
    state.counters["libtiff_us"] = theirsSeconds / pages * 1e6;
    state.counters["times_faster"] = theirsSeconds / oursSeconds;
    state.counters["allocs_per_page"] = static_cast<double>(ours.pageAllocations) / pages;
    state.counters["libtiff_allocs_per_page"] = static_cast<double>(theirs.pageAllocations) / pages;
}

void ConvertOvk(benchmark::State& state) {
    Workspace& work = TheWorkspace();
    const std::string source = std::string(FAXTIFF_SAMPLES_DIR) + "/letter.ovk";
    const std::string output = work.Output("converted.fax");
    const auto sourceBytes = static_cast<std::int64_t>(fs::file_size(source));
    for (auto _ : state) {
        if (tiffConvertOvk(source.c_str(), output.c_str()) != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * sourceBytes);
    state.SetItemsProcessed(state.iterations() * 2);  // pages
}

// A document of 100 text pages at fine resolution.
constexpr int kDocumentPages = 100;
const std::string& HundredPageDocument() {
    static const std::string path = [] {
        Workspace& work = TheWorkspace();
        std::string name = work.Output("hundred.fax");
        int handle = -1;
        if (tiffCreateFile(name.c_str(), &handle) != 0) std::abort();
        const std::vector<std::uint8_t>& bitmap = work.Page(kText);
        for (int p = 0; p < kDocumentPages; ++p) {
            tagFaxPageInfo page = FaxStandardPage(1);
            if (tiffAppendPage(handle, &page) != 0) std::abort();
            for (int y = 0; y < kLines; ++y) {
                if (tiffEncodeLine(handle, bitmap.data() + static_cast<std::size_t>(y) * kLineBytes,
                                   kLineBytes, 1) != 0) {
                    std::abort();
                }
            }
        }
        if (tiffCloseFile(handle) != 0) std::abort();
        return name;
    }();
    return path;
}

// The same document processed without steps (decoded and coded again) and
// with a header and a footer stamped on every page; "vs_plain" is the time of
// a stamped run over that of a plain one.
double g_plainSecondsPerRun = 0;
void ProcessDocument(benchmark::State& state) {
    const bool stamp = state.range(0) != 0;
    state.SetLabel(stamp ? "header+footer" : "decode+encode");
    const std::string& input = HundredPageDocument();
    const std::string output = TheWorkspace().Output("processed.fax");
    const tagProcessStep plain[] = {{FAX_STEP_END, nullptr}};
    const tagProcessStep stamped[] = {
        {FAX_STEP_HEADER, "From the bench|Page <page> of <totalpages>|<date> <time>"},
        {FAX_STEP_FOOTER, "Confidential: for the addressee only"},
        {FAX_STEP_END, nullptr}};
    if (tiffProcess(input.c_str(), output.c_str(), stamp ? stamped : plain, 1, nullptr) != 1 ||
        tiffCountPages(output.c_str()) != kDocumentPages) {
        state.SkipWithError("processing failed");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        tiffProcess(input.c_str(), output.c_str(), stamp ? stamped : plain, 1, nullptr);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    if (!stamp) g_plainSecondsPerRun = seconds;
    state.counters["pages_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kDocumentPages), benchmark::Counter::kIsRate);
    if (stamp && g_plainSecondsPerRun > 0)
        state.counters["vs_plain"] = seconds / g_plainSecondsPerRun;
}

BENCHMARK(Alone<DecodeWithOurs>)
    ->Name("DecodeOurs")
    ->DenseRange(kText, kDense)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Alone<DecodeWithLibtiff>)
    ->Name("DecodeLibtiff")
    ->DenseRange(kText, kDense)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Alone<EncodeWithOurs>)
    ->Name("EncodeOurs")
    ->DenseRange(kText, kDense)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Alone<EncodeWithLibtiff>)
    ->Name("EncodeLibtiff")
    ->DenseRange(kText, kDense)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ByTurns<DecodeWithOurs, DecodeWithLibtiff>)
    ->Name("DecodeByTurns")
    ->DenseRange(kText, kDense)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ByTurns<EncodeWithOurs, EncodeWithLibtiff>)
    ->Name("EncodeByTurns")
    ->DenseRange(kText, kDense)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertOvk)->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
