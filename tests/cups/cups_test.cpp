// The print road from CUPS to a fax, with a real scheduler on a private
// configuration (scripts/ci/cupsd.sh): a queue made with the fax printer's
// PPD, documents printed with lp, the ovkfilter filter and the kestrinfax
// backend handing them to the fax port, and `ovfax send --attach-printed`
// attaching the printed fax. Each attached page must be Ghostscript's own
// rasterisation of the document at 204 x 196 dpi, line for line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <thread>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "filter_job.h"
#include "ovplatform/platform.h"
#include "ovtest/files.h"
#include "ovtest/shell.h"
#include "ovtest/temp_prefix.h"
#include "pbm.h"

namespace {

namespace fs = std::filesystem;

using ovtest::Shell;
using RunResult = ovtest::ShellResult;

// Shortens the many command lines below, which pass every path and argument through
// ovtest::ShellQuote so that spaces in temporary paths survive the shell.
std::string Quote(const std::string& text) { return ovtest::ShellQuote(text); }

using ovtest::ReadFile;

// True when `command -v` succeeds in the shell, that is, when the program can be found; SetUp and
// the filter tests use this to choose between skipping and failing.
bool Have(const std::string& program) { return Shell("command -v " + program).exitCode == 0; }

// Takes a snapshot of the paths in ov::TempDirectory(). The damaged-document case compares a
// snapshot taken before the job with one taken after. The error_code overload means a missing
// directory gives an empty set instead of throwing.
std::set<fs::path> SpoolFiles() {
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ov::TempDirectory(), ec))
        files.insert(entry.path());
    return files;
}

// Reads a key from the [General] section of ovprog.ini into a zeroed buffer; a missing key gives
// the empty default. PrintAndAttach polls ClientName this way, and the damaged-PDF case compares
// CommandLine.
std::string Profile(const char* key) {
    char value[600] = {};
    GetPrivateProfileStringA("General", key, "", value, sizeof value, "ovprog.ini");
    return value;
}

// Every page of a fax file decoded, 216 bytes a line, 1 = white.
std::vector<std::vector<std::uint8_t>> DecodePages(const fs::path& path) {
    // Returns an empty vector when the file cannot be opened, so the callers' count and size
    // checks fail instead of the test crashing.
    std::vector<std::vector<std::uint8_t>> pages;
    int handle = -1;
    if (tiffOpenFile(path.c_str(), &handle) != 0) return pages;
    tagFaxPageInfo info{};
    for (int rc = tiffFindFirstPage(handle, &info); rc == 0; rc = tiffFindNextPage(handle, &info)) {
        CFaxPageImage image;
        image.Bind(handle);
        // A page that does not load ends the walk but keeps the pages already copied; each page's
        // bytes are copied out before `image` goes out of scope.
        if (image.LoadPage() != 1) break;
        pages.emplace_back(image.Image(), image.Image() + image.ImageBytes());
    }
    tiffCloseFile(handle);
    return pages;
}

// PostScript text pages; pdfwrite keeps each page as it is drawn.
std::string TextPages(int width, int height, const std::vector<std::string>& pages,
                      const std::string& turn = "") {
    // Each page sets its own PageSize. `turn` is inserted right after setpagedevice, so a
    // transformation such as a rotation applies to everything drawn on that page.
    std::string ps = "%!PS\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ps += "<< /PageSize [" + std::to_string(width) + " " + std::to_string(height) +
              "] >> setpagedevice\n" + turn +
              "/Helvetica findfont 28 scalefont setfont 72 700 moveto (" + pages[i] +
              ") show\n"
              "/Times-Roman findfont 12 scalefont setfont\n";
        // Thirty body lines step down 16 points from 660; the last stands at 660 - 29 * 16 = 196
        // points, well inside even the shorter Letter page.
        for (int line = 0; line < 30; ++line) {
            ps += "72 " + std::to_string(660 - line * 16) + " moveto (Line " +
                  std::to_string(line + 1) + " of page " + std::to_string(i + 1) +
                  ": the quick brown fox jumps over the lazy dog 0123456789.) show\n";
        }
        ps += "showpage\n";
    }
    return ps;
}

// Fixture for the print road. SetUp prepares a scheduler, a queue with the fax PPD and a fax
// client that uses the test gateway. PrintAndAttach then drives one document through them, and
// Reference draws what Ghostscript alone makes of it.
class CupsRoad : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        // A missing prerequisite fails the test under CI=true and only skips it elsewhere.
        const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
        std::string missing;
        // `missing` holds only the last prerequisite found lacking, which is enough to name one in
        // the message.
        if (::geteuid() != 0) missing = "root (cupsd checks that its programs belong to root)";
        for (const char* program : {"gs", "lp", "lpadmin", "lpstat"}) {
            if (!Have(program)) missing = program;
        }
        // The scheduler counts as present either at /usr/sbin/cupsd or anywhere on PATH.
        if (!fs::exists("/usr/sbin/cupsd") && !Have("cupsd")) missing = "cupsd";
        if (!missing.empty()) {
            if (ci)
                FAIL() << "the CUPS road needs " << missing
                       << " (scripts/deps.sh installs the packages)";
            GTEST_SKIP() << "needs " << missing;
        }
        bin_ = ovtest::BinaryDirectory();
        work_ = prefix_.path() / "work";
        fs::create_directories(work_);

        // The scheduler started by CI, else one of our own.
        if (const char* shared = std::getenv("ORVANE_CUPS_DIR");
            shared && fs::exists(fs::path(shared) / "cups.sock")) {
            // A scheduler started outside the test is reused when ORVANE_CUPS_DIR names a
            // directory holding cups.sock. `ownCups_` then stays false, so TearDown leaves that
            // scheduler running and its directory in place.
            cups_ = shared;
        } else {
            std::string pattern = (fs::temp_directory_path() / "orvane-cups-XXXXXX").string();
            // mkdtemp rewrites the XXXXXX in place; `pattern.data()` is writable since C++17, so
            // `pattern` then holds the real directory name.
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            cups_ = pattern;
            ownCups_ = true;
            // The port comes from the pid so that concurrent runs rarely collide: pid 123456 gives
            // 20000 + 3456 = 23456, and the range is 20000 to 29999.
            const int port = 20000 + static_cast<int>(::getpid() % 10000);
            RunResult started =
                Shell("bash " + Quote(CUPSD_SCRIPT) + " start " + Quote(cups_.string()) + " " +
                      Quote(bin_.string()) + " " + std::to_string(port));
            ASSERT_EQ(started.exitCode, 0) << started.output;
        }
        // Every lp, lpadmin and lpstat call passes this socket with -h, so they reach this
        // scheduler and not the system one.
        socket_ = (cups_ / "cups.sock").string();
        // The stage step runs for a shared scheduler as well as for one started here.
        RunResult staged = Shell("bash " + Quote(CUPSD_SCRIPT) + " stage " + Quote(cups_.string()) +
                                 " " + Quote(bin_.string()));
        ASSERT_EQ(staged.exitCode, 0) << staged.output;
        // Records this fixture's prefix in the scheduler directory. Only one prefix can be
        // recorded there at a time, which is why the road runs as a single test.
        std::ofstream(cups_ / "prefix") << prefix_.path().string();

        // The pid in the queue name keeps queues from concurrent runs on a shared scheduler apart.
        // -E enables the queue and lets it accept jobs, and the device URI selects the kestrinfax
        // backend.
        queue_ = "Orvane_Fax_" + std::to_string(::getpid());
        RunResult added = Shell("lpadmin -h " + Quote(socket_) + " -p " + queue_ +
                                " -E -v kestrinfax:/ -P " + Quote(FAX_PPD));
        ASSERT_EQ(added.exitCode, 0) << added.output;

        // The fax client: the automation server, through the test gateway,
        // which keeps a copy of what it is given.
        RunResult configured = Shell(Quote((bin_ / "ovfax").string()) + " config --gateway " +
                                     Quote((bin_ / "test_gateway.cgw").string()));
        // The client is configured before the next step overwrites ClientName, so that
        // PrintAndAttach can tell when ovfax has replaced this value with its own.
        ASSERT_EQ(configured.exitCode, 0) << configured.output;
        WritePrivateProfileStringA("General", "ClientName", (bin_ / "faxprint").c_str(),
                                   "ovprog.ini");
        // These variables are set in this process so that the ovfax child forked later, and what
        // it starts, inherit them.
        setenv("TEST_GATEWAY_CAPS", "4,6,7", 1);
        setenv("TEST_GATEWAY_RESULT", "0", 1);
        setenv("TEST_GATEWAY_LOG", (work_ / "gateway.log").c_str(), 1);
        setenv("ORVANE_MSGBOX_ANSWERS", "IDOK", 1);
    }

    // Runs even after a failed SetUp assertion, hence the empty-queue check. Only a scheduler
    // started here is stopped and removed. TEST_GATEWAY_KEEP is unset because PrintAndAttach sets
    // it anew for each document.
    void TearDown() override {
        if (!queue_.empty()) Shell("lpadmin -h " + Quote(socket_) + " -x " + queue_);
        if (ownCups_) {
            Shell("bash " + Quote(CUPSD_SCRIPT) + " stop " + Quote(cups_.string()));
            std::error_code ec;
            fs::remove_all(cups_, ec);
        }
        unsetenv("TEST_GATEWAY_KEEP");
    }

    // Written in binary mode, so the content reaches the file byte for byte; the damaged-PDF case
    // relies on this.
    fs::path Write(const std::string& name, const std::string& content) {
        const fs::path path = work_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // -dAutoRotatePages=/None keeps each page in the orientation it was drawn, so the landscape
    // page stays landscape. A conversion failure is only an EXPECT, so the returned path may not
    // exist.
    fs::path Pdf(const std::string& name, const std::string& postscript) {
        const fs::path ps = Write(name + ".ps", postscript);
        const fs::path pdf = work_ / (name + ".pdf");
        RunResult made = Shell(
            "gs -q -dSAFER -dBATCH -dNOPAUSE -dAutoRotatePages=/None -sDEVICE=pdfwrite "
            "-sOutputFile=" +
            Quote(pdf.string()) + " " + Quote(ps.string()));
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return pdf;
    }

    // Ghostscript's own drawing of a document at 204 x 196 dpi. The images
    // point into the file's bytes, which the fixture keeps for them.
    std::vector<faxtiff::pbm::Image> Reference(const fs::path& document) {
        // pbmraw writes every page into one file; ParseImages splits it into images.
        const fs::path out = work_ / (document.filename().string() + ".pbm");
        RunResult drawn =
            Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r204x196 -sOutputFile=" +
                  Quote(out.string()) + " " + Quote(document.string()));
        EXPECT_EQ(drawn.exitCode, 0) << drawn.output;
        // `drawings_` is a std::list, so storing a new drawing never moves the earlier strings
        // that previously returned images still point into.
        const std::string& data = drawings_.emplace_back(ReadFile(out));
        std::vector<faxtiff::pbm::Image> images;
        std::string error;
        EXPECT_TRUE(faxtiff::pbm::ParseImages(
            std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), images,
            error))
            << error;
        return images;
    }

    // Prints the document with lp while `ovfax send --attach-printed` waits;
    // the pages of the fax it attached.
    std::vector<std::vector<std::uint8_t>> PrintAndAttach(const fs::path& document,
                                                          const std::string& lpOptions) {
        // Each document gets its own keep directory, so the check for a single attachment counts
        // only this print. The variable is set before the fork so the child inherits it.
        const fs::path kept = work_ / ("kept-" + document.filename().string());
        fs::create_directories(kept);
        setenv("TEST_GATEWAY_KEEP", kept.c_str(), 1);
        const fs::path log = work_ / ("ovfax-" + document.filename().string() + ".log");
        // The child sends its stdout and stderr to the log and replaces itself with ovfax. Exit
        // code 127 marks a failed exec, which the exit-status check below then reports.
        const pid_t ovfax = ::fork();
        if (ovfax == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            const std::string program = (bin_ / "ovfax").string();
            ::execl(program.c_str(), program.c_str(), "send", "--to", ";;Acme;555-0100",
                    "--attach-printed", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_GT(ovfax, 0);
        // It waits once it has made itself the fax client.
        const std::string client = (bin_ / "ovfaxapi").string();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Profile("ClientName") != client && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(Profile("ClientName"), client) << ReadFile(log);

        RunResult printed = Shell("lp -h " + Quote(socket_) + " -d " + queue_ + " " + lpOptions +
                                  " " + Quote(document.string()));
        EXPECT_EQ(printed.exitCode, 0) << printed.output;

        int status = -1;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        // Polls every 100 ms for up to 150 s without blocking. On timeout the child is killed and
        // reaped so no zombie is left, and the scheduler's log is shown.
        while (::waitpid(ovfax, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(ovfax, SIGKILL);
                ::waitpid(ovfax, &status, 0);
                ADD_FAILURE() << "ovfax did not end; scheduler log:\n"
                              << ReadFile(cups_ / "log/error_log");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // `status` stays -1 only if waitpid never reported the child; a child killed by a signal
        // fails WIFEXITED. In either case the check fails with the ovfax log.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
        std::vector<fs::path> faxes;
        for (const auto& entry : fs::directory_iterator(kept)) faxes.push_back(entry.path());
        EXPECT_EQ(faxes.size(), 1u) << "one printed attachment";
        // An empty result makes ExpectPagesMatch fail on its page-count assertion.
        if (faxes.empty()) return {};
        EXPECT_EQ(faxes[0].extension(), ".fax");
        return DecodePages(faxes[0]);
    }

    fs::path bin_, work_, cups_;
    std::list<std::string> drawings_;  // PBM bytes the reference images point into
    bool ownCups_ = false;
    std::string socket_, queue_;
};

// Every line of each fax page is Ghostscript's line, cropped or padded to the
// 1728 pixels of a fax line; what the fax page cannot hold (lines past its
// length, pixels past 1728) is white in the test documents, so nothing is
// lost.
void ExpectPagesMatch(const std::vector<std::vector<std::uint8_t>>& pages,
                      const std::vector<faxtiff::pbm::Image>& reference, int pageLines) {
    // The page count must equal the reference count, and each page must have exactly `pageLines`
    // lines of FAX_LINE_BYTES.
    ASSERT_EQ(pages.size(), reference.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& image = reference[p];
        ASSERT_EQ(pages[p].size(), static_cast<std::size_t>(pageLines) * FAX_LINE_BYTES)
            << "page " << p + 1;
        bool ink = false;
        int differing = 0, first = -1;
        std::uint8_t expected[FAX_LINE_BYTES];
        for (int y = 0; y < pageLines; ++y) {
            // Reference rows past the drawing's height are expected to be all white (0xFF, since 1
            // means white) down to the end of the fax page.
            if (y < image.height) {
                faxtiff::pbm::ImageRowToFaxLine(image, y, expected);
            } else {
                std::fill(std::begin(expected), std::end(expected), 0xFF);
            }
            const std::uint8_t* actual =
                pages[p].data() + static_cast<std::size_t>(y) * FAX_LINE_BYTES;
            if (!std::equal(expected, expected + FAX_LINE_BYTES, actual)) {
                // Only the first differing line and the total are kept, so a mismatch gives one
                // message per page, not thousands.
                if (first < 0) first = y;
                ++differing;
            }
            // `ink` guards against an empty match: a blank reference would equal a blank fax.
            for (std::uint8_t byte : expected) ink = ink || byte != 0xFF;
        }
        EXPECT_TRUE(ink) << "page " << p + 1 << " of the reference is blank";
        EXPECT_EQ(differing, 0) << "page " << p + 1 << ": " << differing
                                << " lines differ, the first is " << first;
        // The second pass checks what cropping drops. In PBM a set bit is black, so any set bit at
        // or past `pageLines`, or at or past column 1728, is ink the fax lost.
        for (int y = 0; y < image.height; ++y) {
            const std::uint8_t* row =
                image.Raster().data() + static_cast<std::size_t>(y) * image.RowBytes();
            for (int x = 0; x < image.width; ++x) {
                // Bits are read from the most significant end: x = 10 reads byte 1 with mask 0x80
                // >> 2 = 0x20.
                if ((y >= pageLines || x >= 1728) && (row[x / 8] & (0x80 >> (x % 8)))) {
                    ADD_FAILURE() << "page " << p + 1 << " has ink beyond the fax page at " << x
                                  << "," << y;
                    // Stops at the first lost pixel to keep the failure output short.
                    return;
                }
            }
        }
    }
}

// One test, since the scheduler's backend works in one prefix at a time.
TEST_F(CupsRoad, DocumentsArriveAsGhostscriptDrewThemAndDamagedOnesLeaveNothing) {
    struct Case {
        std::string name;
        fs::path document;   // printed with lp
        fs::path reference;  // drawn by Ghostscript on its own
        std::string lpOptions;
        int pageLines;
    };
    // The same PostScript feeds both the PDF case and the PostScript case, so both have the same
    // reference drawing.
    const std::string twoPages = TextPages(595, 842, {"First page", "Second page"});
    const fs::path pdf = Pdf("two-pages", twoPages);
    const fs::path ps = Write("two-pages-ps.ps", twoPages);
    // A letter landscape page is turned onto the portrait paper (its top to
    // the right); the reference draws the same page turned by PostScript.
    const fs::path landscape = Pdf("landscape", TextPages(792, 612, {"Landscape page"}));
    // `612 0 translate 90 rotate` draws the 792 x 612 content onto a 612 x 792 portrait page, with
    // the top of the text toward the right edge, as the road is expected to turn it.
    const fs::path turned =
        Pdf("turned", TextPages(612, 792, {"Landscape page"}, "612 0 translate 90 rotate\n"));
    const std::vector<Case> cases = {
        {"A4 PDF", pdf, pdf, "", 2287},
        {"A4 PostScript", ps, ps, "", 2287},
        {"letter landscape PDF", landscape, turned, "-o PageSize=Letter", 2148},
    };
    // Each case prints, attaches and compares. It then checks a registry value that the port
    // monitor writes for a fax print.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pages = PrintAndAttach(c.document, c.lpOptions);
        ExpectPagesMatch(pages, Reference(c.reference), c.pageLines);
        // The port monitor announced a fax print.
        HKEY key = nullptr;
        // An ASSERT here keeps the query from using a null key.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrin\\Kestrin Print Monitor", 0,
                                KEY_READ, &key),
                  ERROR_SUCCESS);
        char value[64] = {};
        DWORD size = sizeof value;
        EXPECT_EQ(RegQueryValueExA(key, "conv.op.", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(value), &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_STREQ(value, "run.ovk");
    }

    // A damaged PDF: the filter says why and writes nothing, the job ends,
    // and no spool file is left.
    {
        // Snapshots of the spool directory and of CommandLine taken before the damaged job show
        // afterwards that the job left neither a file nor a new command.
        const auto spooledBefore = SpoolFiles();
        const std::string lastPrinted = Profile("CommandLine");
        const fs::path good = Pdf("good", TextPages(595, 842, {"Good"}));
        std::string damaged = ReadFile(good);
        // The first nine bytes of the real PDF are kept, so the file still starts like a PDF. The
        // rest becomes filler half the original length.
        damaged = damaged.substr(0, 9) + std::string(damaged.size() / 2, 'x');
        const fs::path bad = Write("damaged.pdf", damaged);

        // The filter is first run directly, with CUPS filter arguments (job id, user, title,
        // copies, options, file). It must exit with 1, print the ERROR line and write nothing.
        RunResult filtered =
            Shell(Quote((bin_ / "ovkfilter").string()) + " 1 ann t 1 '' " + Quote(bad.string()) +
                  " > " + Quote((work_ / "out.ovk").string()));
        EXPECT_EQ(filtered.exitCode, 1) << filtered.output;
        EXPECT_NE(filtered.output.find("ERROR: the PDF document cannot be read"), std::string::npos)
            << filtered.output;
        EXPECT_EQ(fs::file_size(work_ / "out.ovk"), 0u) << "nothing written for a damaged document";

        // The same file then goes through the scheduler. The job counts as ended once `lpstat -o`
        // lists nothing for the queue, or after 60 s.
        RunResult printed =
            Shell("lp -h " + Quote(socket_) + " -d " + queue_ + " " + Quote(bad.string()));
        ASSERT_EQ(printed.exitCode, 0) << printed.output;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Shell("lpstat -h " + Quote(socket_) + " -o " + queue_).output.empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(Shell("lpstat -h " + Quote(socket_) + " -o " + queue_).output.empty())
            << "the job ended";
        // The scheduler keeps the filter's ERROR line in its error_log, so the reason is found
        // there.
        EXPECT_NE(ReadFile(cups_ / "log/error_log").find("the PDF document cannot be read"),
                  std::string::npos);
        EXPECT_EQ(SpoolFiles(), spooledBefore) << "no spool file was left";
        EXPECT_EQ(Profile("CommandLine"), lastPrinted);
    }
}

// Pages of other sizes are fitted to the paper: a page of 10,000 x 10,000
// points gives a fax page of the paper's length, and the normal resolution
// halves it.
TEST(OvkFilter, FitsAnyPageOnThePaper) {
    ovtest::TempPrefix prefix;
    if (::system("command -v gs >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "needs gs (scripts/deps.sh installs it)";
        GTEST_SKIP() << "needs gs";
    }
    const fs::path bin = ovtest::BinaryDirectory();
    const fs::path ps = prefix.path() / "huge.ps";
    std::ofstream(ps) << "%!PS\n<< /PageSize [10000 10000] >> setpagedevice\n"
                         "/Helvetica findfont 800 scalefont setfont 100 9000 moveto (Huge) show\n"
                         "0 0 moveto 10000 10000 lineto 50 setlinewidth stroke showpage\n";
    struct Case {
        std::string options;
        int lines;
    };
    // The second case uses normal resolution on Legal paper. The empty options are passed as a
    // quoted empty argument, which keeps the argument positions fixed.
    for (const Case& c : {Case{"", 2287}, Case{"Resolution=204x98dpi PageSize=Legal", 1366}}) {
        const fs::path ovk = prefix.path() / "huge.ovk";
        const fs::path fax = prefix.path() / "huge.fax";
        RunResult filtered =
            Shell(Quote((bin / "ovkfilter").string()) + " 7 ann huge 1 " + Quote(c.options) + " " +
                  Quote(ps.string()) + " > " + Quote(ovk.string()));
        ASSERT_EQ(filtered.exitCode, 0) << filtered.output;
        EXPECT_NE(filtered.output.find("INFO: drawing page 1"), std::string::npos)
            << filtered.output;
        // Converts the filter's stream into a fax file so its pages can be decoded like an
        // attachment.
        ASSERT_EQ(tiffConvertOvk(ovk.c_str(), fax.c_str()), 0);
        auto pages = DecodePages(fax);
        ASSERT_EQ(pages.size(), 1u);
        // Decoded pages hold fine lines: a normal page's lines twice.
        const int decoded = c.lines * (c.options.empty() ? 1 : 2);
        EXPECT_EQ(pages[0].size(), static_cast<std::size_t>(decoded) * FAX_LINE_BYTES) << c.options;
        // The diagonal reaches both ends of the page: scaled, not clipped.
        auto inked = [&](int y) {
            const std::uint8_t* line =
                pages[0].data() + static_cast<std::size_t>(y) * FAX_LINE_BYTES;
            return std::any_of(line, line + FAX_LINE_BYTES,
                               [](std::uint8_t b) { return b != 0xFF; });
        };
        // The diagonal from corner to corner crosses every line of a page that is scaled to fit,
        // so lines at one half and one quarter of the page must have ink. With 2287 lines these
        // are 1143 and 571.
        EXPECT_TRUE(inked(decoded / 2)) << c.options;
        EXPECT_TRUE(inked(decoded / 4)) << c.options;
        fs::remove(fax);
    }
}

// The filter reads Ghostscript's report of each PDF page as the page's
// raster begins: each page is marked as it lies once turned by its /Rotate,
// in the order drawn.
TEST(OvkFilter, MarksEachPdfPageAsItLies) {
    ovtest::TempPrefix prefix;
    if (::system("command -v gs >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "needs gs (scripts/deps.sh installs it)";
        GTEST_SKIP() << "needs gs";
    }
    struct Page {
        int width, height, rotate;
        const char* expected;
    };
    // A page is expected as landscape when it is wider than tall after its /Rotate. For example,
    // 595 x 842 turned by 90 becomes landscape, 792 x 612 turned by 270 becomes portrait, and a
    // 180 turn keeps the orientation.
    const std::vector<Page> pages = {
        {595, 842, 0, "<Portrait>"},   {792, 612, 0, "<Landscape>"}, {595, 842, 90, "<Landscape>"},
        {792, 612, 270, "<Portrait>"}, {300, 200, 0, "<Landscape>"}, {612, 1008, 180, "<Portrait>"},
    };
    std::string ps = "%!PS\n";
    for (const Page& page : pages) {
        ps += "<< /PageSize [" + std::to_string(page.width) + " " + std::to_string(page.height) +
              "] >> setpagedevice\n";
        if (page.rotate != 0) {
            // The pdfmark sets /Rotate on the current page of the pdfwrite output without changing
            // how it is drawn.
            ps += "[ {ThisPage} << /Rotate " + std::to_string(page.rotate) + " >> /PUT pdfmark\n";
        }
        ps += "/Helvetica findfont 20 scalefont setfont 20 40 moveto (Page) show showpage\n";
    }
    const fs::path source = prefix.path() / "pages.ps";
    const fs::path pdf = prefix.path() / "pages.pdf";
    std::ofstream(source) << ps;
    ASSERT_EQ(Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -dAutoRotatePages=/None -sDEVICE=pdfwrite "
                    "-sOutputFile=" +
                    Quote(pdf.string()) + " " + Quote(source.string()))
                  .exitCode,
              0);
    const fs::path ovk = prefix.path() / "pages.ovk";
    RunResult filtered =
        Shell(Quote((ovtest::BinaryDirectory() / "ovkfilter").string()) + " 3 ann pages 1 '' " +
              Quote(pdf.string()) + " > " + Quote(ovk.string()));
    ASSERT_EQ(filtered.exitCode, 0) << filtered.output;
    EXPECT_NE(filtered.output.find("INFO: the document has 6 pages"), std::string::npos)
        << filtered.output;
    EXPECT_NE(filtered.output.find("INFO: drawing page 6 of 6"), std::string::npos)
        << filtered.output;
    const std::string stream = ReadFile(ovk);
    // The orientation tag stands right before each page's start.
    std::vector<std::string> found;
    // For each <StartPage>, the search goes back to the CRLF before it and then to the last '<'
    // before that, which is the start of the tag on the previous line. `++at` moves past the match
    // just handled.
    for (std::size_t at = 0; (at = stream.find("<StartPage>", at)) != std::string::npos; ++at) {
        const std::size_t open = stream.rfind('<', stream.rfind("\r\n<StartPage>", at));
        found.push_back(stream.substr(open, stream.find('>', open) + 1 - open));
    }
    // One tag per page; a missing or extra <StartPage> fails before tags are compared by index.
    ASSERT_EQ(found.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(found[i], pages[i].expected) << "page " << i + 1;
    }
}

// The reports are read in pieces as Ghostscript writes them; a page reported
// again under the same output number (its predecessor drew nothing) is the
// last one reported.
TEST(OvkFilter, PdfPageReportsGiveTheOrientationOfEachPageOutput) {
    ovkfilter::PdfPageReports reports;
    EXPECT_FALSE(reports.PageCount());
    // The text ends in the middle of a report ("pa"). The rest arrives with the next Feed, so the
    // reports must be joined across calls. The error line between them must be skipped.
    reports.Feed("pages 4\npage 0 [0 0 595 842] 0\n   **** Error: page not drawn\npa");
    EXPECT_EQ(reports.PageCount(), 4);
    EXPECT_EQ(reports.Landscape(0), false);
    // Page 0 is reported again, now as 792 x 612, and that later report replaces the first. Page
    // 2's line has no end yet, so it waits for more text.
    reports.Feed("ge 0 [0 0 792 612] 0\npage 1 [0.0 0.0 595.5 842] 90\npage 2 [0 0 595 842]");
    EXPECT_EQ(reports.Landscape(0), true) << "the page drawn after one that drew nothing";
    EXPECT_EQ(reports.Landscape(1), true) << "turned by its /Rotate";
    EXPECT_FALSE(reports.Landscape(2)) << "not complete yet";
    // A rotation of -90 makes page 2 landscape. The line with "x" as its number, page 3 without a
    // rotation, and page -1 are all expected to report nothing.
    reports.Feed(" -90\npage x [0 0 1 2] 0\npage 3 [0 0 1 2]\npage -1 [0 0 2 1] 0\n");
    EXPECT_EQ(reports.Landscape(2), true);
    EXPECT_FALSE(reports.Landscape(3)) << "a line that cannot be read reports nothing";
    EXPECT_FALSE(reports.Landscape(-1));
    EXPECT_FALSE(reports.Landscape(1000000));
}

}  // namespace
