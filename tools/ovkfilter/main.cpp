// ovkfilter: the CUPS filter of the fax printer. It draws a PDF or PostScript
// document with Ghostscript, one page raster at a time, at the fax printer's
// resolution on A4, letter or legal paper, and writes the fax printer's output
// stream (ovk) on standard output, which the kestrinfax backend hands to the
// fax port. Progress and errors go to standard error as "INFO:" and "ERROR:"
// lines, as CUPS reads them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "filter_job.h"
#include "ghostscript.h"

namespace {

using namespace ovkfilter;

constexpr const char* kHelp =
    "usage: ovkfilter job-id user title copies options [file]\n"
    "\n"
    "The CUPS filter of the Orvane fax printer: turns a PDF or PostScript\n"
    "document (FILE, else standard input) into the fax printer's output stream\n"
    "(ovk) on standard output, drawn by Ghostscript at 204 x 196 dpi, or\n"
    "204 x 98 dpi with Resolution=204x98dpi, on A4, Letter or Legal paper\n"
    "(PageSize or media). Pages of another size are fitted to the paper;\n"
    "landscape pages are turned onto it and marked landscape. The queue's PPD\n"
    "($PPD) gives the defaults.\n"
    "\n"
    "  OVKFILTER_GS   the Ghostscript program (default gs)\n"
    "\n"
    "Exit status: 0 done, 1 the document could not be converted.\n";

int Say(const char* level, const std::string& text, int status) {
    std::fprintf(stderr, "%s: %s\n", level, text.c_str());
    std::fflush(stderr);
    return status;
}

// A temporary copy of standard input, removed when done.
class InputCopy {
public:
    ~InputCopy() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool Make(std::string* error) {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovkfilter-in-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot make a temporary file: " + std::string(std::strerror(errno));
            return false;
        }
        path_ = name;
        char buffer[65536];
        bool ok = true;
        for (;;) {
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) ok = false;
            if (got <= 0) break;
            for (ssize_t done = 0; ok && done < got;) {
                const ssize_t put =
                    ::write(fd, buffer + done, static_cast<std::size_t>(got - done));
                if (put <= 0) ok = false;
                done += put > 0 ? put : 0;
            }
            if (!ok) break;
        }
        if (::close(fd) != 0) ok = false;
        if (!ok)
            *error = "cannot keep the document from standard input: " +
                     std::string(std::strerror(errno));
        return ok;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

enum class Kind { kPdf, kPostScript, kOther };

Kind Sniff(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[1024] = {};
    in.read(head, sizeof head);
    const std::string start(head, static_cast<std::size_t>(in.gcount()));
    if (start.find("%PDF-") != std::string::npos) return Kind::kPdf;
    if (start.rfind("%!", 0) == 0 || start.rfind("\x04%!", 0) == 0) return Kind::kPostScript;
    return Kind::kOther;
}

std::string ReadSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(1 << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

int Convert(const FilterArguments& job) {
    std::map<std::string, std::string> defaults;
    if (const char* ppd = std::getenv("PPD"); ppd && *ppd)
        defaults = ParsePpdDefaults(ReadSmallFile(ppd));
    PageSettings settings = SettingsFor(ParseCupsOptions(job.options), defaults);
    for (const std::string& warning : settings.warnings) Say("WARNING", warning, 0);

    InputCopy copy;
    std::string error;
    std::string document;
    if (job.file) {
        document = *job.file;
        if (::access(document.c_str(), R_OK) != 0) {
            return Say("ERROR", "cannot read " + document + ": " + std::strerror(errno), 1);
        }
    } else {
        if (!copy.Make(&error)) return Say("ERROR", error, 1);
        document = copy.path();
    }
    const Kind kind = Sniff(document);
    if (kind == Kind::kOther) return Say("ERROR", "the document is neither PDF nor PostScript", 1);

    // One Ghostscript run draws the pages and, for a PDF, reports each page
    // before drawing it, so that its orientation is known when its raster
    // begins. Nothing is written before the first page: a damaged file
    // leaves no output.
    const bool pdf = kind == Kind::kPdf;
    Ghostscript render;
    if (!render.Start(RasterArguments(document, pdf, settings.format), &error))
        return Say("ERROR", error, 1);
    PdfPageReports reports;
    auto progress = [&](int page) {
        if (pdf) reports.Feed(render.NewMessages());
        const auto total = reports.PageCount();
        if (page == 1 && total)
            Say("INFO", "the document has " + std::to_string(*total) + " pages", 0);
        Say("INFO",
            "drawing page " + std::to_string(page) + (total ? " of " + std::to_string(*total) : ""),
            0);
    };
    auto landscape = [&](int page) { return pdf && reports.Landscape(page - 1).value_or(false); };
    // Into a pipe (the backend's) in large pieces, where the system allows.
    struct stat out {};
    if (::fstat(1, &out) == 0 && S_ISFIFO(out.st_mode)) ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
    std::setvbuf(stdout, nullptr, _IOFBF, 1u << 18);
    faxtiff::COvkWriter writer([](const char* data, std::size_t size) {
        return std::fwrite(data, 1, size, stdout) == size;
    });
    auto pages = RasterToOvk(render.Raster(), writer, settings.format, landscape, progress, &error);
    if (!pages) return Say("ERROR", error, 1);
    const int status = render.Finish();
    if (pdf && *pages == 0) {
        return Say("ERROR", "the PDF document cannot be read: " + ErrorSummary(render.Messages()),
                   1);
    }
    if (status != 0 || *pages == 0) {
        const std::string why = ErrorSummary(render.Messages());
        return Say("ERROR",
                   "the document cannot be drawn" + std::string(why.empty() ? "" : ": " + why), 1);
    }
    // The stream is complete only with its last tag; the backend takes
    // nothing without it.
    if (!writer.StopFax() || std::fflush(stdout) != 0)
        return Say("ERROR", "cannot write the printer output", 1);
    return Say("INFO", "converted " + std::to_string(*pages) + " pages", 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    auto parsed = ParseFilterArguments(args);
    if (auto* error = std::get_if<std::string>(&parsed)) return Say("ERROR", *error, 1);
    try {
        return Convert(std::get<FilterArguments>(parsed));
    } catch (const std::exception& e) {
        return Say("ERROR", e.what(), 1);
    }
}
