// Our spooler: printers and queues in the prefix, the printer calls, and
// despooling a job through the monitor library.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ovplatform/platform.h"
#include "ovspooler/spooler.h"
#include "ovtest/files.h"
#include "ovtest/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace ov::spool;

class Spooler : public ovtest::PrefixTest {};

using ovtest::ReadFile;

// A second name that differs only in case fails, and the optional error string says the printer
// "exists".
TEST_F(Spooler, PrintersAreKeptPerNameWithoutRegardToCase) {
    std::string error;
    ASSERT_TRUE(AddPrinter("Orvane Fax", "KESTRINFAX:", &error)) << error;
    EXPECT_FALSE(AddPrinter("ORVANE FAX", "LPT1:", &error));
    EXPECT_NE(error.find("exists"), std::string::npos);
    // An empty name or an empty port is refused.
    EXPECT_FALSE(AddPrinter("", "KESTRINFAX:"));
    EXPECT_FALSE(AddPrinter("No Port", ""));
    // Lookup ignores case and returns the name as it was first spelled.
    auto found = FindPrinter("orvane fax");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Orvane Fax");
    EXPECT_EQ(found->port, "KESTRINFAX:");

    struct stat st{};
    // lstat does not follow a link, so a link placed at the spool directory's path would report
    // its own mode and fail the 0700 check.
    ASSERT_EQ(::lstat(SpoolDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the queue is the user's alone";

    // Jobs are queued by printer name in any case.
    auto job = AddJob("orvane FAX", "letter", "ann");
    ASSERT_TRUE(job);
    ::close(job->fd);
    // Deleting the printer takes its queued jobs and their data files with it, and a later AddJob
    // for that name fails.
    EXPECT_TRUE(DeletePrinter("Orvane Fax"));
    EXPECT_TRUE(Printers().empty());
    EXPECT_TRUE(Jobs().empty()) << "a deleted printer's jobs go with it";
    EXPECT_FALSE(fs::exists(job->job.data));
    EXPECT_FALSE(AddJob("Orvane Fax", "letter", "ann", &error));
}

TEST_F(Spooler, CancellingAJobRemovesItFromItsPrintersQueueOnly) {
    ASSERT_TRUE(AddPrinter("Orvane Fax", "KESTRINFAX:"));
    ASSERT_TRUE(AddPrinter("Office Laser", "LPT1:"));
    auto fax = AddJob("Orvane Fax", "a", "ann");
    auto laser = AddJob("Office Laser", "b", "ann");
    ASSERT_TRUE(fax && laser);
    ::close(fax->fd);
    ::close(laser->fd);
    EXPECT_NE(fax->job.id, laser->job.id);
    struct stat st{};
    // Each job's data file is owner-only; lstat again keeps a link from passing.
    ASSERT_EQ(::lstat(fax->job.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HANDLE printer = nullptr;
    // An unknown name fails with ERROR_INVALID_PRINTER_NAME, while a known name opens in any case.
    EXPECT_FALSE(OpenPrinterW(u"Nobody", &printer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
    ASSERT_TRUE(OpenPrinterW(u"ORVANE FAX", &printer, nullptr));

    // A printer handle reaches only its own printer's jobs. Cancelling the other printer's job is
    // a parameter error, pausing its own job is not supported, and both leave the two jobs queued.
    EXPECT_FALSE(SetJobW(printer, laser->job.id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "not this printer's job";
    EXPECT_FALSE(SetJobW(printer, fax->job.id, 0, nullptr, JOB_CONTROL_PAUSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(Jobs().size(), 2u);

    // Cancelling deletes the job and its data file and leaves the other printer's job alone.
    // Cancelling the same id again is a parameter error.
    EXPECT_TRUE(SetJobW(printer, fax->job.id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_TRUE(Jobs("Orvane Fax").empty());
    EXPECT_FALSE(fs::exists(fax->job.data));
    EXPECT_EQ(Jobs("Office Laser").size(), 1u);
    EXPECT_FALSE(SetJobW(printer, fax->job.id, 0, nullptr, JOB_CONTROL_CANCEL)) << "gone already";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // After the first close, ClosePrinter and SetJobW both refuse the handle with
    // ERROR_INVALID_HANDLE.
    EXPECT_TRUE(ClosePrinter(printer));
    EXPECT_FALSE(ClosePrinter(printer));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetJobW(printer, laser->job.id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Spooler, AJobDataFileIsNeverOpenedThroughALink) {
    ASSERT_TRUE(AddPrinter("Orvane Fax", "KESTRINFAX:"));
    // The next job's data file name is predictable; a link there is refused.
    auto first = AddJob("Orvane Fax", "a", "ann");
    ASSERT_TRUE(first);
    ::close(first->fd);
    // Data files are named by job id under "jobs", so the second job's file is the first id plus
    // one with ".spl". A link planted there makes AddJob fail, leaves the link's target unchanged
    // and leaves only the first job queued.
    fs::path predicted = SpoolDirectory() / "jobs" / (std::to_string(first->job.id + 1) + ".spl");
    fs::path victim = prefix_.path() / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, predicted);
    std::string error;
    EXPECT_FALSE(AddJob("Orvane Fax", "b", "ann", &error));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(Jobs().size(), 1u) << "the refused job is not left queued";
}

TEST_F(Spooler, PrintStreamDrivesTheMonitorLibrary) {
    ASSERT_TRUE(AddPrinter("Orvane Fax", "KESTRINFAX:"));
    ASSERT_TRUE(AddPrinter("Office Laser", "KESTRINFAX:"));
    ASSERT_TRUE(AddPrinter("Line Printer", "LPT1:"));
    // 10,000 bytes of i * 7 modulo 256 include NUL bytes (at i = 0, 256, ...), so the handed-over
    // copy is compared byte for byte as binary data, not as text.
    std::string document(10000, '\0');
    for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7);

    std::istringstream in(document);
    // The printer is named in lower case and is still found. PrintStream despools the job through
    // the monitor and leaves the queue empty.
    PrintOutcome done = PrintStream("orvane fax", "letter", "ann", in, 333);
    ASSERT_EQ(done.result, PrintResult::Done) << done.message;
    ASSERT_EQ(Monitors().size(), 1u) << "the monitor beside the program was registered";
    EXPECT_EQ(Monitors()[0].name, "Kestrin-Fax");
    EXPECT_TRUE(Jobs().empty());
    char path[300] = {};
    GetPrivateProfileStringA("General", "CommandLine", "", path, sizeof path, "ovprog.ini");
    // The file named by the ini CommandLine, read through the C: mapping, must equal the whole
    // document.
    EXPECT_EQ(ReadFile(ov::MapPath(path)), document);

    std::istringstream again(document);
    // Another printer on the same fax port fails the monitor's name rule, so the result is Refused
    // and the job is removed.
    PrintOutcome refused = PrintStream("Office Laser", "letter", "ann", again);
    EXPECT_EQ(refused.result, PrintResult::Refused);
    EXPECT_TRUE(Jobs().empty()) << "a refused job does not stay queued";

    std::istringstream third(document);
    // A printer on a port that no registered monitor serves gives NoMonitor, and an unknown
    // printer gives NoPrinter.
    EXPECT_EQ(PrintStream("Line Printer", "letter", "ann", third).result, PrintResult::NoMonitor);
    EXPECT_EQ(PrintStream("Nobody", "letter", "ann", third).result, PrintResult::NoPrinter);
}

TEST_F(Spooler, AJobLeftPrintingLosesWhatThePortWroteOfItAndPrintsOnceMore) {
    ASSERT_TRUE(AddPrinter("Orvane Fax", "KESTRINFAX:"));
    const std::string document(5000, 'x');
    // Some other file of the user's, whose identity a stale record may carry.
    const fs::path other = prefix_.path() / "other";
    std::ofstream(other) << "other";
    struct Case {
        const char* name;
        bool recorded;  // the spooler that ended had recorded the file
        bool replaced;  // the recorded path names another file by now
        bool removed;
    };
    // In the first case the recorded path still names the recorded file, so that file is removed.
    // In the second the recorded identity belongs to another file, so the path is kept. In the
    // third nothing was recorded, so the path is kept.
    const Case cases[] = {
        {"the file recorded", true, false, true},
        {"another file at the recorded path", true, true, false},
        {"nothing recorded", false, false, false},
    };
    // One MonitorSet serves every case.
    MonitorSet monitors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(document);
        PrintOutcome failure;
        // SpoolStream queues the job without despooling it.
        auto job = SpoolStream("Orvane Fax", c.name, "ann", in, &failure);
        ASSERT_TRUE(job) << failure.message;
        // What the port had written of it when its spooler ended.
        const fs::path earlier = ov::TempDirectory() / "0000ABCD.OVK";
        fs::create_directories(earlier.parent_path());
        std::ofstream(earlier) << document.substr(0, 3000);
        struct stat st{};
        // The device and inode to record come from that file, or from the other file when the
        // recorded path is meant to name something else by now.
        ASSERT_EQ(::lstat((c.replaced ? other : earlier).c_str(), &st), 0);
        // Marking the job as printing makes it a job whose spooler ended mid-print.
        ASSERT_TRUE(SetJobState(job->id, "printing"));
        if (c.recorded) {
            ASSERT_TRUE(SetJobOutput(job->id, PortOutput{earlier, st.st_dev, st.st_ino}));
        }

        // NextJobToPrint returns that same job.
        auto left = NextJobToPrint();
        ASSERT_TRUE(left && left->id == job->id);
        PrintOutcome done = DespoolJob(*left, monitors);
        ASSERT_EQ(done.result, PrintResult::Done) << done.message;
        // The earlier file is removed only when its path and the recorded identity agree; the
        // other file keeps its contents in every case.
        EXPECT_EQ(fs::exists(earlier), !c.removed);
        EXPECT_EQ(ReadFile(other), "other");
        char path[300] = {};
        GetPrivateProfileStringA("General", "CommandLine", "", path, sizeof path, "ovprog.ini");
        // The reprint goes to a new file and carries the whole document.
        EXPECT_NE(fs::path(ov::MapPath(path)), earlier);
        EXPECT_EQ(ReadFile(ov::MapPath(path)), document) << "printed again, whole";
        EXPECT_TRUE(Jobs().empty());
        // Removed so the next case plants its own earlier output.
        fs::remove(earlier);
    }
}

}  // namespace
