// Pages per second from a PDF of text pages to a fax file: through the whole
// print road (ovkfilter drawing with Ghostscript, its output piped into
// faxprint, which hands it to the spooler service and the fax port's monitor,
// the spool file converted to a fax file), and Ghostscript alone writing a
// Group 3 TIFF of the same PDF at the same resolution. Drawing dominates both;
// the difference is our share (coding the stream, spooling, converting).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "faxtiff/faxtiff.h"
#include "ovplatform/platform.h"

namespace {

namespace fs = std::filesystem;
constexpr int kPages = 20;

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A scratch prefix with the fax printer, and the PDF.
struct Setup {
    fs::path dir, pdf;
    Setup() {
        std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        setenv("ORVANE_PREFIX", (dir / "prefix").c_str(), 1);
        std::ofstream ps(dir / "doc.ps");
        ps << "%!PS\n";
        for (int page = 1; page <= kPages; ++page) {
            ps << "<< /PageSize [595 842] >> setpagedevice /Times-Roman findfont 11 scalefont "
                  "setfont\n";
            for (int line = 0; line < 60; ++line) {
                ps << "60 " << 790 - line * 12 << " moveto (Page " << page << ", line " << line + 1
                   << ": the quick brown fox jumps over the lazy dog, 0123456789 times.) show\n";
            }
            ps << "showpage\n";
        }
        ps.close();
        pdf = dir / "doc.pdf";
        if (!Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" +
                   Quote(pdf.string()) + " " + Quote((dir / "doc.ps").string()))) {
            std::abort();
        }
        Shell(Quote((ov::ProgramDirectory() / "faxprint").string()) +
              " --add-printer 'Orvane Fax' >/dev/null");
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Setup& Scratch() {
    static Setup setup;
    return setup;
}

void BM_PdfToFaxThroughThePrintRoad(benchmark::State& state) {
    Setup& s = Scratch();
    const fs::path bin = ov::ProgramDirectory();
    // The filter's output goes straight to the printing, as CUPS pipes a
    // filter into the backend (a filter that failed shows in the pages).
    const std::string road = Quote((bin / "ovkfilter").string()) + " 1 bench doc 1 '' " +
                             Quote(s.pdf.string()) + " 2>/dev/null | " +
                             Quote((bin / "faxprint").string()) +
                             " --printer 'Orvane Fax' - >/dev/null";
    for (auto _ : state) {
        if (!Shell(road)) {
            state.SkipWithError("printing failed");
            break;
        }
        char spooled[600] = {};
        GetPrivateProfileStringA("General", "CommandLine", "", spooled, sizeof spooled,
                                 "ovprog.ini");
        const std::string fax = (s.dir / "doc.fax").string();
        const std::string spooledFile = ov::MapPath(spooled);
        if (tiffConvertOvk(spooledFile.c_str(), fax.c_str()) != 0 || tiffCountPages(fax.c_str()) != kPages) {
            state.SkipWithError("conversion failed");
            break;
        }
        fs::remove(spooledFile);
    }
    state.SetItemsProcessed(state.iterations() * kPages);
    state.counters["pages_per_second"] = benchmark::Counter(
        static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PdfToFaxGhostscriptAlone(benchmark::State& state) {
    Setup& s = Scratch();
    const std::string tiff = (s.dir / "doc.tif").string();
    for (auto _ : state) {
        if (!Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg3 -r204x196 -sOutputFile=" +
                   Quote(tiff) + " " + Quote(s.pdf.string()))) {
            state.SkipWithError("gs failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPages);
    state.counters["pages_per_second"] = benchmark::Counter(
        static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
}

// Whole processes are timed: real time, not this process's CPU time.
BENCHMARK(BM_PdfToFaxThroughThePrintRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PdfToFaxGhostscriptAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
