// faxtiff: inspect, convert, render and encode fax files from a shell.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "faxtiff/canvas.h"
#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "import_command.h"
#include "mapped_file.h"
#include "pbm.h"

namespace {

// The exit statuses that the help text promises.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: faxtiff COMMAND ARGUMENTS\n"
    "Inspects, converts, renders, encodes, merges, repairs and extracts\n"
    "multi-page TIFF fax files (Group 3 one-dimensional pages).\n"
    "\n"
    "Commands:\n"
    "  info FILE [--json]        one line per page: width, length, x and y resolution,\n"
    "                            fill order, compression, T4 options, strip bytes\n"
    "  convert SRC.ovk DST.fax   convert the fax printer's output into a fax file\n"
    "  import SRC.tif DST.fax [--normal]\n"
    "                            any TIFF (G3, G4, LZW, PackBits, uncompressed, grey\n"
    "                            or colour, several pages) as standard fax pages:\n"
    "                            physical size kept, shrunk to 1728 pixels when\n"
    "                            wider, black winning; fine unless --normal\n"
    "  render FILE PAGE OUT      write page PAGE (from 1) as OUT.pbm (P4, black = 1)\n"
    "                            or OUT.png; normal-resolution pages have every line\n"
    "                            twice, as the library loads them\n"
    "  encode IN.pbm OUT.fax [--normal]\n"
    "                            every image of a PBM file becomes a fax page, cropped\n"
    "                            or padded with white to 1728 pixels; fine resolution\n"
    "                            (every line) unless --normal (every second line)\n"
    "  process OUT.fax IN.fax... [--header TEXT] [--footer TEXT] [--header2 TEXT]\n"
    "          [--footer2 TEXT] [--smooth] [--merge] [--normal]\n"
    "                            merge the pages of the IN files (names ending in .fax,\n"
    "                            at most 256) into OUT, applying to every page the\n"
    "                            steps in the order given: --smooth (normal-resolution\n"
    "                            pages), --merge (fine pages: line pairs merged), and\n"
    "                            text bands at the top (--header), 34 lines lower\n"
    "                            (--header2), at the bottom (--footer) and above it\n"
    "                            (--footer2); TEXT may hold <page>, <totalpages>,\n"
    "                            <time>, <date>, <longdate>, and | between columns;\n"
    "                            fine resolution unless --normal\n"
    "  recover FILE              rewrite a damaged fax file in place from every line\n"
    "                            that can be decoded, in either bit order; prints\n"
    "                            'repaired' (exit 0) or 'not repaired' (exit 1, the\n"
    "                            file is left as it was)\n"
    "  extract SRC DST FIRST LAST\n"
    "                            copy pages FIRST to LAST (from 1, inclusive; FIRST 0\n"
    "                            is page 1, a LAST past the end means the last page)\n"
    "                            of SRC into the new fax file DST\n"
    "  display FILE PAGE OUT.png [--size WxH]\n"
    "                            draw page PAGE (from 1) scaled to W x H pixels (each\n"
    "                            1 to 32768) as an 8-bit grey PNG; black wins where\n"
    "                            pixels merge, so thin lines survive shrinking; by\n"
    "                            default half size: 864 pixels wide and half the\n"
    "                            page's image lines high (both resolutions alike),\n"
    "                            at most 32768 high, narrower for longer pages\n"
    "\n"
    "Progress of process and extract is shown on standard error.\n"
    "A page may claim (ImageLength) at most 2 lines for every 3 bytes of its data,\n"
    "and the pages of a file together at most 2 lines for every 3 bytes of the\n"
    "file: the shortest coded line takes 12 bits. render, process, extract and\n"
    "display refuse a page past that, and recover refuses a file that decodes\n"
    "into more lines than that (data read more than once).\n"
    "\n"
    "Options:\n"
    "  -h, --help                show this help and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// Returns kExitFailure so that a command can end with return Fail(...).
int Fail(const std::string& message) {
    std::fprintf(stderr, "faxtiff: %s\n", message.c_str());
    return kExitFailure;
}

// Returns kExitUsage, the status for bad arguments.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "faxtiff: %s\nTry 'faxtiff --help'.\n", message.c_str());
    return kExitUsage;
}

// Only the text is folded to lower case (ASCII A to Z), so the suffix must be given in lower case:
// "OUT.PNG" matches ".png".
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// Closes a fax file handle on every path.
class FaxHandle {
public:
    FaxHandle() = default;
    ~FaxHandle() {
        if (handle_ >= 0) tiffCloseFile(handle_);
    }
    FaxHandle(const FaxHandle&) = delete;
    FaxHandle& operator=(const FaxHandle&) = delete;
    // For the open and create calls to fill in; -1 means no file is open.
    int* out() { return &handle_; }
    int get() const { return handle_; }
    // Closes now, reporting whether the page counts could be completed.
    bool Close() {
        // The handle is cleared before closing so that the destructor does not close it a second
        // time.
        const int handle = handle_;
        handle_ = -1;
        return handle < 0 || tiffCloseFile(handle) == 0;
    }

private:
    int handle_ = -1;
};

// Writes an output file next to its final name, created exclusively, and
// moves it into place only once it is complete.
class OutputFile {
public:
    // mkstemp replaces the XXXXXX in temporary_ in place. The temporary sits in the same directory
    // as path, so the later rename stays within one file system.
    explicit OutputFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
        const int fd = ::mkstemp(temporary_.data());
        // The finished file gets what the user's umask leaves of 0666, as any
        // file the user writes; mkstemp alone would leave it private.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The umask can only be read by setting it, so it is set to 0 and at once put back.
        if (fd >= 0) ::fchmod(fd, 0666 & ~mask);
        if (fd >= 0) stream_ = ::fdopen(fd, "wb");
        // When fdopen fails the descriptor is closed here, and stream() then reports the failure
        // as nullptr.
        if (fd >= 0 && stream_ == nullptr) ::close(fd);
    }
    // A temporary that was never committed is removed, so a failed run leaves no partial output
    // and an existing file at path keeps its content.
    ~OutputFile() {
        if (stream_ != nullptr) std::fclose(stream_);
        if (!committed_) ::unlink(temporary_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* stream() { return stream_; }
    // The flush and the error flag are checked before closing, so a buffered write that failed
    // prevents the rename. The rename then replaces any file already at path.
    bool Commit() {
        if (stream_ == nullptr) return false;
        const bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
        std::fclose(stream_);
        stream_ = nullptr;
        if (!written || ::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
        committed_ = true;
        return true;
    }

private:
    std::string path_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

// Why the pages of path cannot be loaded past the library's bound on what a
// page may claim, or nothing when they can.
std::string PagePastItsData(const std::string& path) {
    // 0 means that every page of the file fits its data.
    const int page = faxtiff::FirstPagePastItsData(path.c_str());
    if (page == 0) return {};
    return path + ": page " + std::to_string(page) +
           " claims more lines than the file's data can hold (at most 2 lines per 3 bytes)";
}

// Moves an open file to page `wanted` (from 1); says so when the file has
// fewer pages.
bool FindPage(int handle, unsigned long wanted, tagFaxPageInfo& page, const std::string& path) {
    // number stays 0 when the first page cannot be read, so the message then reports 0 pages
    // found.
    unsigned long number = 0;
    if (tiffFindFirstPage(handle, &page) == 0) {
        number = 1;
        while (number < wanted && tiffFindNextPage(handle, &page) == 0) ++number;
    }
    if (number == wanted) return true;
    Fail(path + ": has no page " + std::to_string(wanted) +
         " (pages found: " + std::to_string(number) + ")");
    return false;
}

// --json may appear before or after FILE; a second positional argument is a usage error.
int Info(const std::vector<std::string>& args) {
    std::string path;
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (path.empty()) {
            path = arg;
        } else {
            return UsageError("info takes one FILE");
        }
    }
    if (path.empty()) return UsageError("info needs a FILE");
    FaxHandle file;
    if (tiffOpenFile(path.c_str(), file.out()) != 0) {
        return Fail(
            path +
            ": cannot open as a fax file (missing, in use, not a little-endian TIFF or no page)");
    }
    tagFaxPageInfo page{};
    if (tiffFindFirstPage(file.get(), &page) != 0) return Fail(path + ": page 1 cannot be read");
    // The first page is already loaded, hence the do-while; pages after the first get a leading
    // comma in JSON.
    std::string out = json ? "{\"pages\":[" : "";
    int number = 1;
    do {
        // snprintf cuts a line at 512 bytes instead of overrunning the buffer.
        char line[512];
        if (json) {
            std::snprintf(line, sizeof line,
                          "%s{\"page\":%d,\"width\":%u,\"length\":%u,\"xResolution\":%u,"
                          "\"yResolution\":%u,\"fillOrder\":%u,\"photometric\":%u,"
                          "\"compression\":%u,\"t4Options\":%u,\"stripBytes\":%u}",
                          number > 1 ? "," : "", number, page.width, page.length, page.xResolution,
                          page.yResolution, page.fillOrder, page.photometric, page.compression,
                          page.t4Options, page.stripBytes);
        } else {
            // The text form leaves out the photometric value that the JSON form includes.
            std::snprintf(line, sizeof line,
                          "page %d: width %u, length %u, x-resolution %u, y-resolution %u, "
                          "fill-order %u, compression %u, t4-options %u, strip-bytes %u\n",
                          number, page.width, page.length, page.xResolution, page.yResolution,
                          page.fillOrder, page.compression, page.t4Options, page.stripBytes);
        }
        out += line;
        ++number;
    } while (tiffFindNextPage(file.get(), &page) == 0);
    if (json) out += "]}\n";
    // The whole listing is built first and printed in one call.
    std::fputs(out.c_str(), stdout);
    return 0;
}

int Convert(const std::vector<std::string>& args) {
    if (args.size() != 2) return UsageError("convert takes SRC.ovk and DST.fax");
    if (tiffConvertOvk(args[0].c_str(), args[1].c_str()) != 0) {
        return Fail(
            "cannot convert " + args[0] + " into " + args[1] +
            " (source missing or in use, destination not writable, or a scan line cut short)");
    }
    return 0;
}

// Returns false when libpng cannot set up or reports an error. libpng's error path jumps back to
// the setjmp below.
bool WritePng(std::FILE* stream, const std::uint8_t* image, int lines) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // libpng returns here through longjmp on any error during writing; the structures are freed
    // before false is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, stream);
    // One-bit greyscale: 1 is white, as in the page image.
    png_set_IHDR(png, info, FAX_LINE_PIXELS, static_cast<png_uint_32>(lines), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Each row is FAX_LINE_BYTES bytes; at 1 bit per pixel that is exactly FAX_LINE_PIXELS pixels.
    for (int line = 0; line < lines; ++line) {
        png_write_row(png, image + static_cast<std::size_t>(line) * FAX_LINE_BYTES);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

int Render(const std::vector<std::string>& args) {
    if (args.size() != 3) return UsageError("render takes FILE, PAGE and OUT.pbm or OUT.png");
    const std::string& path = args[0];
    const std::string& outPath = args[2];
    char* end = nullptr;
    errno = 0;
    // errno catches out-of-range input, end catches a missing number or trailing characters such
    // as "3x", and wanted < 1 rejects 0 and negative numbers.
    const long wanted = std::strtol(args[1].c_str(), &end, 10);
    if (errno != 0 || end == args[1].c_str() || *end != '\0' || wanted < 1) {
        return UsageError("PAGE must be a page number from 1");
    }
    const bool png = EndsWithNoCase(outPath, ".png");
    if (!png && !EndsWithNoCase(outPath, ".pbm")) return UsageError("OUT must end in .pbm or .png");

    FaxHandle file;
    if (tiffOpenFile(path.c_str(), file.out()) != 0)
        return Fail(path + ": cannot open as a fax file");
    tagFaxPageInfo page{};
    if (!FindPage(file.get(), static_cast<unsigned long>(wanted), page, path)) return kExitFailure;
    CFaxPageImage image;
    image.Bind(file.get());
    // A failed load is put down to the page claiming too many lines when the library says so, and
    // to memory otherwise.
    if (image.LoadPage() == 0) {
        if (!faxtiff::PageFitsItsData(file.get())) {
            return Fail(path + ": page " + std::to_string(wanted) +
                        " claims more lines than the file's data can hold (at most 2 lines per 3 bytes)");
        }
        return Fail(path + ": not enough memory for page " + std::to_string(wanted));
    }

    // The output is created only after the page has loaded, so a bad page never leaves a temporary
    // file behind.
    OutputFile output(outPath);
    if (output.stream() == nullptr)
        return Fail(outPath + ": cannot create: " + std::strerror(errno));
    bool written;
    if (png) {
        written = WritePng(output.stream(), image.Image(), image.ImageLines());
    } else {
        // The whole PBM is built in memory and written in one call; a short write counts as a
        // failure.
        const std::string pbm = faxtiff::pbm::FaxLinesToP4(image.Image(), image.ImageLines());
        written = std::fwrite(pbm.data(), 1, pbm.size(), output.stream()) == pbm.size();
    }
    // Commit runs only after a successful write. Otherwise the OutputFile destructor removes the
    // temporary, and any existing OUT is untouched.
    if (!written || !output.Commit()) return Fail(outPath + ": cannot write");
    return 0;
}

// --normal may appear anywhere; exactly two other arguments must remain.
int Encode(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    bool fine = true;
    for (const std::string& arg : args) {
        if (arg == "--normal") {
            fine = false;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2) return UsageError("encode takes IN.pbm and OUT.fax");
    faxtiff::tooling::MappedFile in;
    if (!in.Open(paths[0])) return Fail(paths[0] + ": cannot read: " + std::strerror(errno));
    std::vector<faxtiff::pbm::Image> images;
    std::string error;
    if (!faxtiff::pbm::ParseImages(in.Bytes(), images, error)) return Fail(paths[0] + ": " + error);

    FaxHandle out;
    if (tiffCreateFile(paths[1].c_str(), out.out()) != 0) return Fail(paths[1] + ": cannot create");
    bool ok = true;
    CFaxPageImage image;  // its memory serves every page
    for (std::size_t i = 0; ok && i < images.size(); ++i) {
        const faxtiff::pbm::Image& source = images[i];
        // The image is sized again for each PBM image's height, in the same CFaxPageImage.
        if (image.CreateImage(source.height) == 0) {
            // Fail returns 1, so ok becomes false; break then skips the remaining images.
            ok = Fail(paths[0] + ": not enough memory for image " + std::to_string(i + 1)) == 0;
            break;
        }
        for (int row = 0; row < source.height; ++row) {
            faxtiff::pbm::ImageRowToFaxLine(
                source, row, image.Image() + static_cast<std::size_t>(row) * FAX_LINE_BYTES);
        }
        // The same fine flag selects the page description and the write mode.
        tagFaxPageInfo page = FaxStandardPage(fine ? 1 : 0);
        if (tiffAppendPage(out.get(), &page) != 0 ||
            image.WriteToPage(out.get(), fine ? 1 : 0) == 0) {
            ok = false;
        }
    }
    // Close is called even after a failure. On any failure DST is removed, so no partly written
    // fax file is left under that name.
    if (!out.Close() || !ok) {
        ::unlink(paths[1].c_str());
        return Fail(paths[1] + ": cannot write");
    }
    return 0;
}

// The library's progress texts on the terminal: "loading page... saving...
// ready..." per page.
void ShowProgress(const char* text) {
    // A space follows each text that does not end in a newline, so one page's texts share a line.
    std::fputs(text, stderr);
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') std::fputc(' ', stderr);
}

// A decimal number without sign, at most limit.
bool ParseNumber(const std::string& text, unsigned long limit, unsigned long& value) {
    // At most 10 digits. An empty text, a sign or any other character is rejected. With UINT_MAX
    // as limit, "4294967295" passes and "4294967296" fails.
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value <= limit;
}

// Why path cannot be read as a file, or empty when it is a regular file.
std::string WhyNotAFile(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file counts as a file.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? "no such file" : std::strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    return {};
}

// The same file under two names.
bool SameFile(const std::string& a, const std::string& b) {
    // Both paths must exist. Comparing device and inode catches hard links as well as different
    // spellings such as "./a" and "a".
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// An argument that is an option, not a value such as the number -1.
bool LooksLikeOption(const std::string& arg) {
    // "-1" counts as a value and "-x" as an option; "-" alone is a value.
    return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

int Process(const std::vector<std::string>& args) {
    // The step list handed to the library points into these strings through c_str, so steps must
    // not change once that list is built.
    struct Step {
        int code;
        std::string text;
    };
    std::vector<Step> steps;
    std::vector<std::string> paths;
    bool fine = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        int bandCode = 0;
        if (arg == "--header") bandCode = FAX_STEP_HEADER;
        if (arg == "--footer") bandCode = FAX_STEP_FOOTER;
        if (arg == "--header2") bandCode = FAX_STEP_HEADER2;
        if (arg == "--footer2") bandCode = FAX_STEP_FOOTER2;
        if (bandCode != 0) {
            // The next argument is taken as TEXT even when it starts with '-', so --header
            // "-draft-" works.
            if (i + 1 == args.size()) return UsageError(arg + " needs a TEXT");
            steps.push_back({bandCode, args[++i]});
        } else if (arg == "--smooth") {
            steps.push_back({FAX_STEP_SMOOTH, {}});
        } else if (arg == "--merge") {
            steps.push_back({FAX_STEP_MERGE_LINES, {}});
        } else if (arg == "--normal") {
            fine = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "' for process");
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() < 2) return UsageError("process takes OUT.fax and at least one IN.fax");
    // The library reads at most 256 list entries, the end mark included.
    if (paths.size() - 1 > 256) return UsageError("process takes at most 256 IN files");
    // 255 steps plus the end mark make 256 list entries.
    if (steps.size() > 255) return UsageError("process takes at most 255 steps");
    std::vector<const char*> inputs;
    for (std::size_t i = 1; i < paths.size(); ++i) {
        // Other names would be skipped without a word.
        if (!EndsWithNoCase(paths[i], ".fax"))
            return UsageError("IN file '" + paths[i] + "' must end in .fax");
        const std::string why = WhyNotAFile(paths[i]);
        if (!why.empty()) return Fail(paths[i] + ": " + why);
        // These c_str pointers stay valid because paths is not changed after this loop.
        inputs.push_back(paths[i].c_str());
    }
    // The library's input list ends with nullptr.
    inputs.push_back(nullptr);
    std::vector<tagProcessStep> list;
    for (const Step& step : steps) list.push_back({step.code, step.text.c_str()});
    list.push_back({FAX_STEP_END, nullptr});
    // The library reports success as 1.
    if (tiffProcessEx(inputs.data(), paths[0].c_str(), list.data(), fine ? 1 : 0, ShowProgress) !=
        1) {
        // After a failure, the first input whose pages claim more lines than its data can hold is
        // named, to give a more specific reason than the general message.
        for (std::size_t i = 1; i < paths.size(); ++i) {
            const std::string why = PagePastItsData(paths[i]);
            if (!why.empty()) return Fail(why);
        }
        return Fail(
            "cannot process into " + paths[0] +
            " (an IN file is not a readable fax file or is OUT itself, or OUT cannot be written)");
    }
    return 0;
}

int Recover(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError("recover takes one FILE");
    const std::string& path = args[0];
    if (path.empty()) return UsageError("recover needs a FILE");
    // NO_FILE is explained through WhyNotAFile; if the path is a regular file by the time of that
    // check, the message falls back to "no such file".
    switch (tiffRecoverFax(path.c_str())) {
        case FAX_RECOVER_REPAIRED:
            std::printf("%s: repaired\n", path.c_str());
            return 0;
        case FAX_RECOVER_NO_FILE: {
            const std::string why = WhyNotAFile(path);
            return Fail(path + ": " + (why.empty() ? "no such file" : why));
        }
        case FAX_RECOVER_NO_PATH:
            return UsageError("recover needs a FILE");
        // Every other result lands here; "not repaired" goes to standard output as the help text
        // promises, and the reason goes to standard error.
        default:
            std::printf("%s: not repaired\n", path.c_str());
            return Fail(path +
                        ": not repaired, left as it was (no decodable fax page, more lines than "
                        "the file can hold, in use, or the directory is not writable)");
    }
}

int Extract(const std::vector<std::string>& args) {
    if (args.size() != 4) return UsageError("extract takes SRC, DST, FIRST and LAST");
    unsigned long first = 0;
    unsigned long last = 0;
    // The UINT_MAX limit keeps the casts to unsigned in the library call below lossless.
    if (!ParseNumber(args[2], UINT_MAX, first) || !ParseNumber(args[3], UINT_MAX, last)) {
        return UsageError("FIRST and LAST must be page numbers (0 to 4294967295)");
    }
    if (first > last) return UsageError("FIRST must not be greater than LAST");
    const std::string& source = args[0];
    // A count of 0 covers both a file that cannot be opened and one without pages.
    const int pages = tiffCountPages(source.c_str());
    if (pages == 0) {
        return Fail(
            source +
            ": cannot open as a fax file (missing, in use, not a little-endian TIFF or no page)");
    }
    // FIRST 0 counts as page 1: first 0 with 3 pages passes, first 5 with 3 pages fails. LAST is
    // not checked, because one past the end means the last page.
    if (std::max(first, 1ul) > static_cast<unsigned long>(pages)) {
        return Fail(source + ": has no page " + std::to_string(std::max(first, 1ul)) +
                    " (pages found: " + std::to_string(pages) + ")");
    }
    const std::string& destination = args[1];
    // A directory as DST is rejected before the library tries to create the file.
    struct stat status {};
    if (::stat(destination.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return Fail(destination + ": is a directory");
    // Only an existing DST can match; a new name never does.
    if (SameFile(source, destination)) return Fail(destination + ": is SRC itself");
    if (tiffTruncate(source.c_str(), destination.c_str(), static_cast<unsigned>(first),
                     static_cast<unsigned>(last), ShowProgress) != 1) {
        const std::string why = PagePastItsData(source);
        if (!why.empty()) return Fail(why);
        return Fail("cannot extract pages of " + source + " into " + destination +
                    " (DST cannot be created or written, or a page cannot be read)");
    }
    return 0;
}

int Display(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    int width = 0;
    int height = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--size") {
            if (i + 1 == args.size()) return UsageError("--size needs WxH");
            const std::string& size = args[++i];
            const std::size_t cross = size.find('x');
            unsigned long w = 0;
            unsigned long h = 0;
            // Each side is at most 32768, so w * h is at most 2^30 and fits an unsigned long.
            // 16384x16384 (268435456) passes, while 32768x32768 is refused.
            if (cross == std::string::npos ||
                !ParseNumber(size.substr(0, cross), FAX_CANVAS_MAX_SIDE, w) ||
                !ParseNumber(size.substr(cross + 1), FAX_CANVAS_MAX_SIDE, h) || w == 0 || h == 0 ||
                w * h > static_cast<unsigned long>(FAX_CANVAS_MAX_PIXELS)) {
                return UsageError(
                    "--size must be WIDTHxHEIGHT, each 1 to 32768 and at most 268435456 pixels");
            }
            width = static_cast<int>(w);
            height = static_cast<int>(h);
        } else if (LooksLikeOption(args[i])) {
            return UsageError("unknown option '" + args[i] + "' for display");
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 3) return UsageError("display takes FILE, PAGE and OUT.png");
    const std::string& path = positional[0];
    const std::string& outPath = positional[2];
    unsigned long wanted = 0;
    // The INT_MAX limit keeps the cast to int for tiffDisplayPage lossless.
    if (!ParseNumber(positional[1], INT_MAX, wanted) || wanted < 1) {
        return UsageError("PAGE must be a page number from 1 to " + std::to_string(INT_MAX));
    }
    if (!EndsWithNoCase(outPath, ".png")) return UsageError("OUT must end in .png");

    {
        // The page's size for the default scale; the file is closed again
        // before the page is drawn, as drawing opens it without sharing.
        FaxHandle file;
        if (tiffOpenFile(path.c_str(), file.out()) != 0)
            return Fail(path + ": cannot open as a fax file");
        tagFaxPageInfo page{};
        if (!FindPage(file.get(), wanted, page, path)) return kExitFailure;
        // A page without lines would give a zero default height and nothing to draw.
        if (page.length == 0) {
            return Fail(path + ": page " + std::to_string(wanted) + " has no image lines to draw");
        }
        if (width == 0) {
            // Half size; a page too long for that is shrunk further, keeping
            // its proportions.
            const long imageLines = page.yResolution > 100 ? page.length : 2L * page.length;
            // Rounds up: 1101 image lines give a height of 551.
            const long halfLines = (imageLines + 1) / 2;
            width = FAX_LINE_PIXELS / 2;
            height = static_cast<int>(halfLines);
            if (halfLines > FAX_CANVAS_MAX_SIDE) {
                height = FAX_CANVAS_MAX_SIDE;
                // Keeps the proportions: 50000 half lines give a height of 32768 and a width of
                // 864 * 32768 / 50000 = 566; max keeps the width at least 1.
                width = static_cast<int>(std::max(1L, width * FAX_CANVAS_MAX_SIDE / halfLines));
            }
        }
    }
    // nullptr here is treated as a failed allocation.
    FaxCanvas* canvas = faxCanvasCreate(width, height);
    if (canvas == nullptr) {
        return Fail("not enough memory for a canvas of " + std::to_string(width) + "x" +
                    std::to_string(height));
    }
    const int drawn =
        tiffDisplayPage(path.c_str(), static_cast<int>(wanted), canvas, 0, 0, width, height);
    // errno is cleared so that only an error from writing the PNG is reported, and it is saved
    // before destroying the canvas can change it.
    errno = 0;
    // -1 marks "not written" when drawing failed, so no PNG is attempted.
    const int written = drawn != 0 ? faxCanvasWritePng(canvas, outPath.c_str()) : -1;
    const int writeError = errno;
    faxCanvasDestroy(canvas);
    if (drawn == 0) {
        const std::string why = PagePastItsData(path);
        if (!why.empty()) return Fail(why);
        return Fail(path + ": page " + std::to_string(wanted) + " cannot be drawn");
    }
    if (written != 0) {
        return Fail(outPath + ": cannot write" +
                    (writeError != 0 ? ": " + std::string(std::strerror(writeError)) : ""));
    }
    return 0;
}

}  // namespace

// -h or --help anywhere wins, even after a command, as in "faxtiff info --help".
int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        for (const std::string& arg : args) {
            if (arg == "-h" || arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        if (args.empty()) return UsageError("a COMMAND is needed");
        // The command is copied before erase removes it from args.
        const std::string command = args.front();
        args.erase(args.begin());
        if (command == "info") return Info(args);
        if (command == "convert") return Convert(args);
        if (command == "import") return RunImport(args);
        if (command == "render") return Render(args);
        if (command == "encode") return Encode(args);
        if (command == "process") return Process(args);
        if (command == "recover") return Recover(args);
        if (command == "extract") return Extract(args);
        if (command == "display") return Display(args);
        return UsageError("unknown command '" + command + "'");
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
