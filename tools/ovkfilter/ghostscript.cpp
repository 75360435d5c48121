// Ghostscript as the filter's renderer. Its page output goes to descriptor 3,
// never to its standard output, on which PostScript programs and the PDF
// reader write what they like.
#include "ghostscript.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ovkfilter {

namespace {
// Enough for the page reports of a very long PDF.
constexpr std::size_t kMessagesKept = 4u << 20;
// The raster pipe's size and the filter's reads from it.
constexpr int kPipeBytes = 1 << 20;
}  // namespace

std::string GhostscriptProgram() {
    const char* program = std::getenv("OVKFILTER_GS");
    return program && *program ? program : "gs";
}

bool Ghostscript::Start(const std::vector<std::string>& args, std::string* error) {
    // Messages go to an unlinked file, so that a chatty Ghostscript never
    // blocks on a full pipe while its raster is read.
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovkfilter-XXXXXX";
    messagesFd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (messagesFd_ < 0) {
        *error = "cannot make a temporary file in " + name.substr(0, name.rfind('/')) + ": " +
                 std::strerror(errno);
        return false;
    }
    ::unlink(name.c_str());
    int raster[2];
    if (::pipe2(raster, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    const std::string program = GhostscriptProgram();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        *error = std::string("cannot start Ghostscript: ") + std::strerror(errno);
        for (int fd : {raster[0], raster[1]}) ::close(fd);
        return false;
    }
    if (pid_ == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(messagesFd_, 1) < 0 ||
            ::dup2(messagesFd_, 2) < 0 || ::dup2(raster[1], 3) < 0) {
            ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(argv[0], argv.data());
        const char text[] = "cannot run Ghostscript (gs)\n";
        [[maybe_unused]] ssize_t put = ::write(2, text, sizeof text - 1);
        ::_exit(127);
    }
    ::close(raster[1]);
    // A page's raster at a time in the pipe, where the system allows it:
    // Ghostscript and the filter take turns a few times a page, not hundreds.
    ::fcntl(raster[0], F_SETPIPE_SZ, kPipeBytes);
    raster_ = ::fdopen(raster[0], "rb");
    if (raster_ == nullptr) {
        ::close(raster[0]);
        *error = "cannot read Ghostscript's output";
        return false;
    }
    // Read as the pipe fills, not a few kilobytes a call.
    std::setvbuf(raster_, nullptr, _IOFBF, kPipeBytes);
    return true;
}

std::string Ghostscript::NewMessages() {
    std::string fresh;
    if (messagesFd_ < 0) return fresh;
    char buffer[4096];
    while (messages_.size() < kMessagesKept) {
        const ssize_t got =
            ::pread(messagesFd_, buffer, sizeof buffer, static_cast<off_t>(messages_.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        messages_.append(buffer, static_cast<std::size_t>(got));
        fresh.append(buffer, static_cast<std::size_t>(got));
    }
    return fresh;
}

int Ghostscript::Finish() {
    if (raster_) {
        // Whatever is left unread (after a failure) is drained, so that
        // Ghostscript can end.
        char sink[65536];
        while (std::fread(sink, 1, sizeof sink, raster_) > 0) {
        }
        std::fclose(raster_);
        raster_ = nullptr;
    }
    if (pid_ >= 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (messagesFd_ >= 0) {
        NewMessages();
        ::close(messagesFd_);
        messagesFd_ = -1;
    }
    return status_;
}

Ghostscript::~Ghostscript() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    Finish();
}

std::vector<std::string> RasterArguments(const std::string& document, bool pdf,
                                         const faxtiff::OvkPageFormat& format) {
    const RenderGeometry geometry = GeometryFor(format);
    std::vector<std::string> args = {
        "-q",
        "-dSAFER",
        "-dBATCH",
        "-dNOPAUSE",
        "-dNOPROMPT",
        "-sDEVICE=pbmraw",
        "-r" + std::to_string(geometry.xDpi) + "x" + std::to_string(geometry.yDpi),
        "-dFIXEDMEDIA",
        "-dDEVICEWIDTHPOINTS=" + std::to_string(geometry.widthPoints),
        "-dDEVICEHEIGHTPOINTS=" + std::to_string(geometry.heightPoints),
        "-dFitPage",
        "-sOutputFile=/dev/fd/3"};
    if (!pdf) {
        args.insert(args.end(), {"--", document});
        return args;
    }
    // The pages drawn as Ghostscript draws a PDF named on its command line,
    // each reported before it is drawn, with the number of pages output
    // before it (a page that cannot be drawn at all outputs nothing).
    args.insert(args.end(),
                {"--permit-file-read=" + document, "-sFile=" + document, "-c",
                 "File (r) file runpdfbegin process_trailer_attrs runpdfpagerange "
                 "(pages ) print dup == flush 1 exch { pdfgetpage dup null ne { "
                 "dup /MediaBox pget pop (page ) print currentpagedevice /PageCount get =only "
                 "( ) print ==only ( ) print dup /Rotate pget not { 0 } if == flush "
                 "pdfshowpage } { pop } ifelse } for runpdfend"});
    return args;
}

std::string ErrorSummary(const std::string& messages) {
    std::string summary, last;
    std::size_t start = 0;
    while (start < messages.size()) {
        std::size_t end = messages.find('\n', start);
        if (end == std::string::npos) end = messages.size();
        std::string line = messages.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find_first_not_of(" \t*");
        if (first == std::string::npos) continue;
        line = line.substr(first);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        last = line;
        if (line.rfind("Error", 0) == 0 || line.find("Error:") != std::string::npos ||
            line.find("Unrecoverable") != std::string::npos) {
            if (!summary.empty()) summary += "; ";
            summary += line;
            if (summary.size() > 600) break;
        }
    }
    if (summary.empty()) summary = last;
    if (summary.size() > 600) summary = summary.substr(0, 600) + "...";
    return summary;
}

}  // namespace ovkfilter
