// The resident spooler service across processes: started on demand by
// faxprint, it keeps the port monitor loaded (so a value set after it started
// reaches the next document), prints jobs that arrive together one after
// another, and after being killed mid-queue, even as a document ends, prints
// every job once when it is started again.
#include "ovspooler/service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ovplatform/platform.h"
#include "ovspooler/spooler.h"
#include "ovtest/files.h"
#include "ovtest/shell.h"
#include "ovtest/temp_prefix.h"

namespace {

namespace fs = std::filesystem;

using ovtest::Shell;
using RunResult = ovtest::ShellResult;

std::string Quote(const std::string& text) { return ovtest::ShellQuote(text); }

using ovtest::ReadFile;

std::u16string Handover(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrin\\Kestrin Print Monitor", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return u"(no key)";
    }
    char16_t data[300] = {};
    DWORD size = sizeof data - 2;
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::u16string(data) : u"(none)";
}

void SetHandover(const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrin\\Kestrin Print Monitor", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A document whose every byte says which it is.
std::string Document(char mark, std::size_t size) {
    std::string text(size, mark);
    for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('0' + (i / 97) % 10);
    return text;
}

class SpoolerService : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        bin_ = ovtest::BinaryDirectory();
        setenv("ORVANE_SPOOLER_IDLE_MS", "60000", 1);
        RunResult added = Shell(Faxprint() + " --add-printer 'Orvane Fax'");
        ASSERT_EQ(added.exitCode, 0) << added.output;
    }
    void TearDown() override {
        // The service of this prefix ends with the test.
        if (auto pid = ov::spool::ServicePid()) ::kill(static_cast<pid_t>(*pid), SIGTERM);
        unsetenv("ORVANE_SPOOLER_IDLE_MS");
    }
    std::string Faxprint() const { return Quote((bin_ / "faxprint").string()); }
    fs::path Write(const std::string& name, const std::string& content) {
        const fs::path path = prefix_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The spool files of the temporary folder, by content.
    std::map<std::string, int> SpooledContents() {
        std::map<std::string, int> contents;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ov::TempDirectory(), ec)) {
            if (entry.path().extension() == ".OVK") ++contents[ReadFile(entry.path())];
        }
        return contents;
    }
    fs::path bin_;
};

TEST_F(SpoolerService, AValueSetAfterTheServiceStartedReachesTheNextDocument) {
    const fs::path doc = Write("doc.ovk", Document('a', 1000));
    ASSERT_EQ(Shell(Faxprint() + " --printer 'Orvane Fax' " + Quote(doc.string())).exitCode, 0);
    auto pid = ov::spool::ServicePid();
    ASSERT_TRUE(pid) << "the first print started the service";
    EXPECT_EQ(Handover(u"conv.op."), u"run.ovk");

    // Set while the monitor is loaded: the next document is a conversion.
    SetHandover(u"do.doc.conv.", u"true");
    RunResult printed = Shell(Faxprint() + " --printer 'Orvane Fax' " + Quote(doc.string()));
    ASSERT_EQ(printed.exitCode, 0) << printed.output;
    EXPECT_EQ(Handover(u"conv.op."), u"doc.ovk");
    EXPECT_EQ(Handover(u"do.doc.conv."), u"false");
    ASSERT_EQ(Shell(Faxprint() + " --printer 'Orvane Fax' " + Quote(doc.string())).exitCode, 0);
    EXPECT_EQ(Handover(u"conv.op."), u"run.ovk");
    EXPECT_EQ(ov::spool::ServicePid(), pid) << "one service served every print";

    RunResult listed = Shell(Faxprint() + " --list");
    EXPECT_NE(listed.output.find("service: running (pid " + std::to_string(*pid) + ")"),
              std::string::npos)
        << listed.output;
}

TEST_F(SpoolerService, PrintsThatArriveTogetherArePrintedOneAfterAnother) {
    // Written a byte at a time, so that the two jobs would overlap at the
    // port if the service let them.
    const std::string a = Document('a', 40000), b = Document('b', 40000);
    const fs::path docA = Write("a.ovk", a), docB = Write("b.ovk", b);
    RunResult printed =
        Shell(Faxprint() + " --block-size 1 --printer 'Orvane Fax' " + Quote(docA.string()) +
              " & a=$!; " + Faxprint() + " --block-size 1 --printer 'Orvane Fax' " +
              Quote(docB.string()) + " & b=$!; wait $a && wait $b");
    EXPECT_EQ(printed.exitCode, 0) << printed.output;
    auto spooled = SpooledContents();
    EXPECT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[a], 1) << "the first document whole, in a spool file of its own";
    EXPECT_EQ(spooled[b], 1) << "the second document whole, in a spool file of its own";
    EXPECT_TRUE(ov::spool::Jobs().empty());
}

TEST_F(SpoolerService, AServiceKilledAsADocumentEndsLosesNoJobAndPrintsEachOnce) {
    // The service dies at the worst moment of the first print: the port's
    // monitor has finished the spool file and removes the job, which is still
    // queued. The clients start it again; the others wait meanwhile.
    const fs::path crash = prefix_.path() / "crash-once";
    std::ofstream(crash) << "";
    setenv("ORVANE_SPOOLER_CRASH_FILE", crash.c_str(), 1);
    const std::vector<std::string> documents = {Document('a', 150000), Document('b', 150000),
                                                Document('c', 150000)};
    std::string command;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const fs::path doc = Write("doc" + std::to_string(i) + ".ovk", documents[i]);
        command += Faxprint() + " --block-size 512 --printer 'Orvane Fax' " + Quote(doc.string()) +
                   " & p" + std::to_string(i) + "=$!; ";
    }
    command += "wait $p0 && wait $p1 && wait $p2";
    RunResult printed = Shell(command);
    unsetenv("ORVANE_SPOOLER_CRASH_FILE");

    EXPECT_EQ(printed.exitCode, 0) << printed.output;
    EXPECT_FALSE(fs::exists(crash)) << "a service died as the first document ended";
    EXPECT_TRUE(ov::spool::ServicePid()) << "the clients started the service again";
    auto spooled = SpooledContents();
    for (const std::string& document : documents) {
        EXPECT_EQ(spooled[document], 1) << "every document once, whole";
    }
    EXPECT_EQ(spooled.size(), documents.size()) << "no other spool file is left";
    EXPECT_TRUE(ov::spool::Jobs().empty());
    char path[600] = {};
    GetPrivateProfileStringA("General", "CommandLine", "", path, sizeof path, "ovprog.ini");
    EXPECT_EQ(SpooledContents().count(ReadFile(ov::MapPath(path))), 1u)
        << "the last hand-over names a spool file";
}

TEST_F(SpoolerService, AWaitingJobCanBeCancelled) {
    // Queued while no service runs.
    std::string error;
    auto waiting = ov::spool::AddJob("Orvane Fax", "letter", "ann", &error);
    ASSERT_TRUE(waiting) << error;
    ::close(waiting->fd);
    ASSERT_TRUE(ov::spool::SetJobState(waiting->job.id, "printing"));
    const std::string id = std::to_string(waiting->job.id);
    struct Case {
        std::string state;  // set before the command; empty: as left
        std::string arguments;
        int exitCode;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"", "--cancel " + id, 1, "is printing"},
        {"queued", "--list", 0, id + "\tqueued\tOrvane Fax\tletter\tann"},
        {"", "--cancel " + id, 0, "job " + id + " cancelled"},
        {"", "--cancel " + id, 1, "no job " + id},
        {"", "--cancel x", 2, "job number"},
        {"", "--cancel 0", 2, "job number"},
    };
    for (const Case& c : cases) {
        if (!c.state.empty()) {
            ASSERT_TRUE(ov::spool::SetJobState(waiting->job.id, c.state));
        }
        RunResult run = Shell(Faxprint() + " " + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << c.arguments << "\n"
                                                                << run.output;
    }
    EXPECT_TRUE(ov::spool::Jobs().empty());
    EXPECT_FALSE(fs::exists(waiting->job.data));
}

}  // namespace
