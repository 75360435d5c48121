// The port monitor against our spooler: the function table, EnumPorts, the
// printer-name rule, spool files and the handover.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "call_journal.h"
#include "faxmon/faxmon.h"
#include "ovplatform/platform.h"
#include "ovspooler/spooler.h"
#include "ovtest/temp_prefix.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using faxmontest::ClearJournal;
using faxmontest::Journal;

// Reads one string value of the monitor's settings key under HKEY_LOCAL_MACHINE as 8-bit text. A
// missing key gives "(no key)" and a failed query gives "(none)", so a failed read shows up in the
// assertion message instead of passing for a real value. The zero-filled 600-byte buffer supplies
// the terminator for shorter values.
std::string ReadValue(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrin\\Kestrin Print Monitor", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return "(no key)";
    }
    char data[600] = {};
    DWORD size = sizeof data;
    LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(data) : "(none)";
}

// Writes "do.doc.conv." as a wide REG_SZ and creates the key when it is missing. The byte count
// includes the terminator: u"true" has 4 characters, so (4 + 1) * 2 = 10 bytes.
void SetDocConversion(const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrin\\Kestrin Print Monitor", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"do.doc.conv.", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(key);
}

// Returns the command line left for the fax program in the [General] section of ovprog.ini, or an
// empty string when the entry is absent.
std::string CommandLine() {
    char value[600] = {};
    GetPrivateProfileStringA("General", "CommandLine", "", value, sizeof value, "ovprog.ini");
    return value;
}

// Of a path as the monitor hands it over (on the C: drive).
std::string Contents(const std::string& path) {
    // Maps the C:-style path to the host file and reads it whole in binary. A file that cannot be
    // opened reads as an empty string.
    std::ifstream in(ov::MapPath(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A tick that stands still for the first calls and then moves on.
int g_tickCalls = 0;
// Because of the pre-increment, calls 1 to 3 return the first value and every call from the fourth
// on returns the next one. A test that wants the stall again must reset g_tickCalls to 0.
DWORD StuckTick() { return ++g_tickCalls < 4 ? 0x0001A2F4u : 0x0001A2F5u; }

class Monitor : public ovtest::PrefixTest {
protected:
    // The steps run in a set order. The port object is forgotten before InitializeMonitorEx so
    // each test gets a fresh one. The default tick is restored and the stall counter zeroed. The
    // fax printer is added on the monitor's port. The port is opened only once the table exists.
    // The journal is cleared last, so it holds only the test's own calls.
    void SetUp() override {
        faxmon::testing::ForgetPort();
        faxmon::testing::SetTickSource(nullptr);
        g_tickCalls = 0;
        ASSERT_TRUE(InitializeMonitorEx(nullptr, &m_));
        ASSERT_TRUE(ov::spool::AddPrinter("Orvane Fax", "KESTRINFAX:"));
        ASSERT_TRUE(m_.pfnOpenPort(port16_.data(), &port_));
        ClearJournal();
    }
    // The tick source is a library-wide hook, so a test that installs StuckTick would otherwise
    // leave it in place for the next test.
    void TearDown() override { faxmon::testing::SetTickSource(nullptr); }

    // Queues a job and closes its data descriptor, because these tests feed the document through
    // the port and not through the job file. A failed AddJob is recorded as a test failure and
    // yields job id 0.
    DWORD QueueJob(const std::string& printer) {
        auto job = ov::spool::AddJob(printer, "letter", "ann");
        EXPECT_TRUE(job.has_value());
        if (!job) return 0;
        ::close(job->fd);
        return job->job.id;
    }

    // One whole document; returns the spool file's path ("" when refused).
    std::string Print(const std::string& printer, const std::string& data, DWORD* jobOut = nullptr) {
        // Runs one document through the port as the spooler would: StartDocPort at level 1 with no
        // doc info, one WritePort of all the bytes, then EndDocPort. The value returned is
        // whatever the monitor stored in "out.file." at the handover.
        DWORD job = QueueJob(printer);
        if (jobOut) *jobOut = job;
        std::u16string name = ov::Utf8ToUtf16(printer);
        if (!m_.pfnStartDocPort(port_, name.data(), job, 1, nullptr)) return "";
        DWORD written = 0;
        // WritePort takes a non-const byte pointer, so the data is written from a copy.
        std::string bytes = data;
        EXPECT_TRUE(m_.pfnWritePort(port_, reinterpret_cast<LPBYTE>(bytes.data()),
                                    static_cast<DWORD>(bytes.size()), &written));
        EXPECT_EQ(written, bytes.size());
        EXPECT_TRUE(m_.pfnEndDocPort(port_));
        return ReadValue("out.file.");
    }

    // Filled by InitializeMonitorEx in SetUp; every monitor call in these tests goes through these
    // function pointers.
    MONITOR m_{};
    // Kept as a mutable UTF-16 string because the port functions take a non-const wide pointer.
    std::u16string port16_ = u"KESTRINFAX:";
    // The handle OpenPort returned in SetUp; later handles are compared against it.
    HANDLE port_ = nullptr;
};

TEST_F(Monitor, TableHasTheFourteenSlotsAndLoadResetsTheHandover) {
    MONITOREX* ex = InitializePrintMonitor(nullptr);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->dwMonitorSize, sizeof(MONITOR));
    // With fourteen pointer-sized slots, the check that dwMonitorSize equals sizeof(MONITOR) also
    // checks that the table holds nothing else.
    static_assert(sizeof(MONITOR) == 14 * sizeof(void*), "fourteen function pointers");
    EXPECT_EQ(std::memcmp(&ex->Monitor, &m_, sizeof(MONITOR)), 0) << "InitializeMonitorEx copies the table";
    EXPECT_NE(m_.pfnEnumPorts, nullptr);
    EXPECT_EQ(m_.pfnOpenPortEx, nullptr);
    EXPECT_EQ(m_.pfnAddPortEx, nullptr);
    EXPECT_EQ(m_.pfnGetPrinterDataFromPort, nullptr);
    EXPECT_EQ(m_.pfnSetPortTimeOuts, nullptr);
    EXPECT_EQ(m_.pfnAddPort, m_.pfnConfigurePort) << "one function accepts both";
    // A null table pointer makes InitializeMonitorEx fail.
    EXPECT_FALSE(InitializeMonitorEx(nullptr, nullptr));

    // The conversion request is set before the second load to show that loading resets it.
    // Afterwards "out.file." is empty, "conv.op." is "none" and "do.doc.conv." is "false".
    SetDocConversion(u"true");
    ASSERT_TRUE(InitializeMonitorEx(nullptr, &m_));
    EXPECT_EQ(ReadValue("out.file."), "");
    EXPECT_EQ(ReadValue("conv.op."), "none");
    EXPECT_EQ(ReadValue("do.doc.conv."), "false");
    HANDLE again = nullptr;
    // A null port name is accepted. The handle is the object SetUp opened, because ForgetPort was
    // not called between the two loads.
    ASSERT_TRUE(m_.pfnOpenPort(nullptr, &again));
    EXPECT_EQ(again, port_) << "one port object per library";
}

TEST_F(Monitor, EnumPortsSizesAndLayout) {
    // Level 1 needs the record plus the port name: 11 characters and a NUL as 2-byte units, 24
    // bytes. Level 2 adds the monitor name (11 + 1) and the description (16 + 1), so (12 + 12 +
    // 17) * 2 = 82 bytes follow the record.
    const DWORD level1 = sizeof(PORT_INFO_1W) + (11 + 1) * 2;  // 4 + 24 in a 32-bit build
    const DWORD level2 = sizeof(PORT_INFO_2W) + (11 + 1 + 11 + 1 + 16 + 1) * 2;  // 20 + 82
    struct Case {
        DWORD level, size, needed, error;
    };
    // Each case gives the size offered, the size the monitor must report and the error expected (0
    // for success): an exact fit, one byte short, three bytes spare, an empty buffer, and the
    // unsupported level 3.
    const Case cases[] = {
        {1, level1, level1, 0},
        {1, level1 - 1, level1, ERROR_INSUFFICIENT_BUFFER},
        {1, level1 + 3, level1, 0},
        {2, level2, level2, 0},
        {2, level2 - 1, level2, ERROR_INSUFFICIENT_BUFFER},
        {2, 0, level2, ERROR_INSUFFICIENT_BUFFER},
        {3, 4096, 0, ERROR_INVALID_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " size " << c.size);
        // 512 eight-byte words give a 4,096-byte buffer aligned for the pointers inside the
        // records, large enough for every case's offered size.
        std::vector<std::uint64_t> storage(512);
        auto* buffer = reinterpret_cast<LPBYTE>(storage.data());
        // count starts at 77, so the later check that it is 1 proves the call wrote it.
        DWORD needed = 0, count = 77;
        // Cleared so that the error read afterwards can only come from this call.
        SetLastError(0);
        BOOL ok = m_.pfnEnumPorts(nullptr, c.level, buffer, c.size, &needed, &count);
        EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
            // needed is checked only for a short buffer; the invalid-level case expects nothing of
            // it.
            if (c.error == ERROR_INSUFFICIENT_BUFFER) {
                EXPECT_EQ(needed, c.needed);
            }
            continue;
        }
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(count, 1u);
        // Strings are expected packed downward from the offered size rounded down to even, which
        // keeps them UTF-16 aligned. In a 32-bit build, level 1 with 3 spare bytes offers 31
        // bytes, so the strings end at buffer + 30 and the name starts at buffer + 6.
        const LPBYTE end = buffer + (c.size & ~1u);
        // A string pointer counts as valid only when it lies past the fixed record and before that
        // end.
        auto inside = [&](LPWSTR s) {
            auto* p = reinterpret_cast<LPBYTE>(s);
            return p >= buffer + (c.level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W)) && p < end;
        };
        if (c.level == 1) {
            PORT_INFO_1W info;
            std::memcpy(&info, buffer, sizeof info);
            ASSERT_TRUE(inside(info.pName));
            EXPECT_EQ(std::u16string(info.pName), u"KESTRINFAX:");
            EXPECT_EQ(reinterpret_cast<LPBYTE>(info.pName) + 24, end) << "packed against the end";
        } else {
            PORT_INFO_2W info;
            std::memcpy(&info, buffer, sizeof info);
            ASSERT_TRUE(inside(info.pPortName) && inside(info.pMonitorName) && inside(info.pDescription));
            EXPECT_EQ(std::u16string(info.pPortName), u"KESTRINFAX:");
            EXPECT_EQ(std::u16string(info.pMonitorName), u"Kestrin-Fax");
            EXPECT_EQ(std::u16string(info.pDescription), u"Kestrin-Fax Port");
            EXPECT_EQ(info.fPortType, PORT_TYPE_WRITE);
            EXPECT_EQ(info.Reserved, 0u);
            // The port name is placed last, at the top of the buffer. With an exact fit the
            // description sits directly after the record, so the monitor name lies between the
            // two.
            EXPECT_EQ(reinterpret_cast<LPBYTE>(info.pPortName) + 24, end);
            if (c.size == c.needed) {
                EXPECT_EQ(reinterpret_cast<LPBYTE>(info.pDescription), buffer + sizeof(PORT_INFO_2W))
                    << "nothing between the record and the strings";
            }
        }
    }
    // Without a buffer only the size is asked for.
    DWORD needed = 0;
    // With no buffer and a zero size the monitor only reports the size. count may be null here,
    // unlike the buffered call that the next test expects to be refused.
    EXPECT_FALSE(m_.pfnEnumPorts(nullptr, 2, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, level2);
}

TEST_F(Monitor, MissingArgumentsAreInvalidParameters) {
    BYTE buffer[256];
    DWORD n = 0;
    // Each entry pairs a label with a call that leaves out one required argument, so one loop
    // checks them all for ERROR_INVALID_PARAMETER. EnumPorts needs needed even without a buffer,
    // and needs count once a buffer is given.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
        {"EnumPorts without needed", [&] { return m_.pfnEnumPorts(nullptr, 1, nullptr, 0, nullptr, &n); }},
        {"EnumPorts buffer without count", [&] { return m_.pfnEnumPorts(nullptr, 1, buffer, sizeof buffer, &n, nullptr); }},
        {"OpenPort", [&] { return m_.pfnOpenPort(nullptr, nullptr); }},
        {"StartDocPort", [&] { return m_.pfnStartDocPort(nullptr, nullptr, 1, 1, nullptr); }},
        {"StartDocPort without printer", [&] { return m_.pfnStartDocPort(port_, nullptr, 1, 1, nullptr); }},
        {"WritePort handle", [&] { return m_.pfnWritePort(nullptr, buffer, 1, &n); }},
        {"WritePort buffer", [&] { return m_.pfnWritePort(port_, nullptr, 1, &n); }},
        {"WritePort written", [&] { return m_.pfnWritePort(port_, buffer, 1, nullptr); }},
        {"ReadPort", [&] { return m_.pfnReadPort(port_, buffer, 1, nullptr); }},
        {"EndDocPort", [&] { return m_.pfnEndDocPort(nullptr); }},
        {"ClosePort", [&] { return m_.pfnClosePort(nullptr); }},
        {"DeletePort", [&] { return m_.pfnDeletePort(nullptr, nullptr, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        // Cleared before each call so a stale error cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << name;
    }
    // A handle that is not the port object is refused, not followed.
    int other = 0;
    EXPECT_FALSE(m_.pfnWritePort(&other, buffer, 1, &n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(m_.pfnEndDocPort(&other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Writing with no document started.
    EXPECT_FALSE(m_.pfnWritePort(port_, buffer, 1, &n));
    // Writing before StartDocPort is reported as ERROR_INVALID_HANDLE, the same code as a foreign
    // handle, not as a parameter error.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The refused calls leave the port closable.
    EXPECT_TRUE(m_.pfnClosePort(port_));
}

TEST_F(Monitor, ADocumentIsStoredRemovedFromTheQueueAndHandedOver) {
    DWORD job = QueueJob("Orvane Fax");
    std::u16string printer = u"Orvane Fax";
    ASSERT_TRUE(m_.pfnStartDocPort(port_, printer.data(), job, 1, nullptr));
    // StartDocPort alone has already reset the handover values, before any data arrives.
    EXPECT_EQ(ReadValue("out.file."), "");
    EXPECT_EQ(ReadValue("conv.op."), "none");
    std::string data = "%OVK page data\n";
    // Three writes of the same 15-byte chunk must land in the file back to back, 45 bytes in all.
    for (int i = 0; i < 3; ++i) {
        DWORD written = 0;
        ASSERT_TRUE(m_.pfnWritePort(port_, reinterpret_cast<LPBYTE>(data.data()),
                                    static_cast<DWORD>(data.size()), &written));
        EXPECT_EQ(written, data.size());
    }
    BYTE back[8];
    DWORD read = 0;
    EXPECT_FALSE(m_.pfnReadPort(port_, back, sizeof back, &read)) << "the spool file is write-only";
    EXPECT_EQ(ov::spool::Jobs("Orvane Fax").size(), 1u) << "queued while printing";

    // Cleared here so the journal holds only what EndDocPort does.
    ClearJournal();
    ASSERT_TRUE(m_.pfnEndDocPort(port_));
    EXPECT_TRUE(ov::spool::Jobs().empty()) << "EndDocPort removed the job";

    // Spelled on the C: drive, so the 8-bit settings carry it whatever the
    // prefix is called.
    const std::string handed = ReadValue("out.file.");
    // rfind at position 0 tests only for a prefix, so the handed path must start with the C: temp
    // directory.
    EXPECT_EQ(handed.rfind("C:\\windows\\temp\\", 0), 0u) << handed;
    const std::string path = ov::MapPath(handed);
    EXPECT_EQ(fs::path(path).parent_path(), ov::TempDirectory());
    const std::string name = fs::path(path).filename().string();
    // The file name has 12 characters: eight digits from 0-9 and A-F (the first character outside
    // that set is at index 8), then ".OVK".
    EXPECT_EQ(name.size(), 12u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 8u) << name;
    EXPECT_EQ(name.substr(8), ".OVK") << name;
    EXPECT_EQ(Contents(handed), data + data + data);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the spool file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The ini CommandLine and the "out.file." value carry the same path.
    EXPECT_EQ(CommandLine(), handed);
    EXPECT_EQ(ReadValue("conv.op."), "run.ovk");

    // The order a reader relies on: the path before "conv.op.".
    const std::vector<std::string> expected = {
        "ini ovprog.ini [General] CommandLine=" + handed,
        "reg out.file.=" + handed,
        "post OrvanePrinterDriverStart to all 0 0",
        "reg conv.op.=run.ovk",
    };
    // The ini entry comes before the registry path, and the broadcast falls between the path and
    // "conv.op.".
    EXPECT_EQ(Journal(), expected);

    // The port is idle again: a second end hands nothing over.
    ClearJournal();
    // EndDocPort on an idle port still succeeds but writes and posts nothing.
    EXPECT_TRUE(m_.pfnEndDocPort(port_));
    EXPECT_TRUE(Journal().empty());
    EXPECT_TRUE(m_.pfnClosePort(port_));
}

// Incremented by the listener for each driver-start message it receives.
int g_driverStarts = 0;
// RegisterWindowMessageA returns the same id for the same name, so comparing against it picks the
// broadcast out from other window messages.
LRESULT CountDriverStart(HWND, UINT message, WPARAM, LPARAM) {
    if (message == RegisterWindowMessageA("OrvanePrinterDriverStart")) ++g_driverStarts;
    return 0;
}

TEST_F(Monitor, TheBroadcastReachesAListener) {
    // Created before Print so that the window exists when the broadcast is posted.
    HWND window = CreateMessageWindow("test", "listener", &CountDriverStart);
    ASSERT_NE(window, nullptr);
    g_driverStarts = 0;
    ASSERT_NE(Print("Orvane Fax", "x"), "");
    // Posted messages reach the window only while messages are pumped, so LetMessagesRun runs
    // before the count is checked.
    ov::LetMessagesRun(200);
    EXPECT_EQ(g_driverStarts, 1);
    DestroyWindow(window);
}

TEST_F(Monitor, DocumentConversionIsAskedForWithTrueInAnyCase) {
    struct Case {
        std::u16string value;
        bool conversion;
    };
    // Only "true", in any mix of upper and lower case, counts as a request. A trailing space, a
    // repeat, another word or the empty value does not.
    const Case cases[] = {
        {u"TRUE", true}, {u"true", true}, {u"tRuE", true},
        {u"yes", false}, {u"true ", false}, {u"truetrue", false}, {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ov::Utf16ToUtf8(c.value));
        SetDocConversion(c.value);
        ClearJournal();
        std::string path = Print("Orvane Fax", "page");
        ASSERT_NE(path, "");
        // StartDocPort writes the first two entries, and EndDocPort then writes the ini line and
        // the path. After that the journal splits. A conversion writes "do.doc.conv." back to
        // "false" and sets "conv.op." to "doc.ovk" with no broadcast. An ordinary print broadcasts
        // and sets "run.ovk".
        std::vector<std::string> expected = {"reg out.file.=", "reg conv.op.=none",
                                             "ini ovprog.ini [General] CommandLine=" + path,
                                             "reg out.file.=" + path};
        if (c.conversion) {
            expected.insert(expected.end(), {"reg do.doc.conv.=false", "reg conv.op.=doc.ovk"});
        } else {
            expected.insert(expected.end(), {"post OrvanePrinterDriverStart to all 0 0", "reg conv.op.=run.ovk"});
        }
        EXPECT_EQ(Journal(), expected);
        // A request is used up by being reset to "false"; a value that is not understood is left
        // as it was written.
        EXPECT_EQ(ReadValue("do.doc.conv."), c.conversion ? "false" : ov::Utf16ToUtf8(c.value));

        // The next document is an ordinary fax print again (unless the
        // value that was not understood is still there).
        if (c.conversion) {
            // Once the request is used up, the next document takes the ordinary path.
            Print("Orvane Fax", "next");
            EXPECT_EQ(ReadValue("conv.op."), "run.ovk");
        }
    }
}

TEST_F(Monitor, OnlyPrintersNamedOrvaneArePrinted) {
    struct Case {
        std::string printer;
        bool printed;
    };
    // A printer is printed when its name starts, in any mix of upper and lower case, with the same
    // six-letter word as the fixture's printer. A shorter start or a leading space is refused.
    const Case cases[] = {
        {"ORVANE Fax", true}, {"orvane", true}, {"OrvaneFax", true},
        {"Office Laser", false}, {"Orv", false}, {" Orvane Fax", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printer);
        // "ORVANE Fax" already exists, because the spooler matches names without regard to case,
        // so adding it again would fail.
        if (!ov::spool::FindPrinter(c.printer)) {
            ASSERT_TRUE(ov::spool::AddPrinter(c.printer, "KESTRINFAX:"));
        }
        DWORD job = QueueJob(c.printer);
        std::u16string name = ov::Utf8ToUtf16(c.printer);
        // A sentinel error code shows that a refusal leaves the thread's last error untouched.
        SetLastError(12345);
        BOOL started = m_.pfnStartDocPort(port_, name.data(), job, 1, nullptr);
        EXPECT_EQ(started, c.printed ? TRUE : FALSE);
        if (!c.printed) {
            EXPECT_EQ(GetLastError(), 12345u) << "a refused printer gives no reason";
            ClearJournal();
            // After a refusal the port is idle. EndDocPort succeeds with nothing handed over and
            // the job stays queued, so the test removes it itself.
            EXPECT_TRUE(m_.pfnEndDocPort(port_));
            EXPECT_TRUE(Journal().empty()) << "nothing to hand over";
            EXPECT_EQ(ov::spool::Jobs(c.printer).size(), 1u);
            ov::spool::RemoveJob(job);
            continue;
        }
        EXPECT_TRUE(m_.pfnEndDocPort(port_));
        // A printed document's job is gone once EndDocPort returns.
        EXPECT_TRUE(ov::spool::Jobs(c.printer).empty());
    }
    // A fax printer the spooler does not know cannot be opened.
    std::u16string ghost = u"Orvane Ghost";
    // A name that passes the rule but is unknown to the spooler fails with
    // ERROR_INVALID_PRINTER_NAME, unlike a refusal, which sets no error.
    EXPECT_FALSE(m_.pfnStartDocPort(port_, ghost.data(), 99, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
    // The three printed cases account for the three files; the refused names and the unknown
    // printer add none.
    auto files = std::distance(fs::directory_iterator(ov::TempDirectory()), fs::directory_iterator());
    EXPECT_EQ(files, 3) << "a spool file for each printed document, none for a refused one";
}

TEST_F(Monitor, TwoDocumentsInOneTickGetTwoFiles) {
    // With the tick stalled, the second document finds the first value's name taken and gets its
    // name only once the tick moves on.
    faxmon::testing::SetTickSource(&StuckTick);
    std::string first = Print("Orvane Fax", "one");
    std::string second = Print("Orvane Fax", "two");
    EXPECT_EQ(fs::path(ov::MapPath(first)).filename(), "0001A2F4.OVK");
    EXPECT_EQ(fs::path(ov::MapPath(second)).filename(), "0001A2F5.OVK") << "the second waited for the next tick";
    // Each file holds only its own document, so the second print neither reused nor appended to
    // the first file.
    EXPECT_EQ(Contents(first), "one");
    EXPECT_EQ(Contents(second), "two");
}

TEST_F(Monitor, SpoolFilesNeverGoThroughSomethingPlacedAtTheName) {
    faxmon::testing::SetTickSource(&StuckTick);
    const fs::path temp = ov::TempDirectory();
    const fs::path victim = prefix_.path() / "victim.txt";
    std::ofstream(victim) << "precious";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // Three things are planted at the first tick's name: a link to an existing file, a link to a
    // file not yet there, and the same name in lower case. In each case the monitor must move on
    // to the next name and not write through the planted entry.
    const Case cases[] = {
        {"link", [&] { fs::create_symlink(victim, temp / "0001A2F4.OVK"); }},
        {"dangling link", [&] { fs::create_symlink(prefix_.path() / "new.txt", temp / "0001A2F4.OVK"); }},
        {"same name in other letters", [&] { std::ofstream(temp / "0001a2f4.ovk") << "old"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The temp directory is emptied and the stall counter reset, so every case starts again
        // from the first tick value.
        for (const auto& entry : fs::directory_iterator(temp)) fs::remove(entry.path());
        g_tickCalls = 0;
        c.plant();
        std::string path = Print("Orvane Fax", "data");
        // The second tick's name shows that the planted name was skipped.
        EXPECT_EQ(fs::path(ov::MapPath(path)).filename(), "0001A2F5.OVK");
        EXPECT_EQ(Contents(path), "data");
        EXPECT_EQ(Contents(victim), "precious");
        // The dangling link was not followed to create its target.
        EXPECT_FALSE(fs::exists(prefix_.path() / "new.txt"));
    }

    // A temporary directory others may write to is not used at all.
    fs::permissions(temp, fs::perms::all);
    DWORD job = QueueJob("Orvane Fax");
    std::u16string printer = u"Orvane Fax";
    EXPECT_FALSE(m_.pfnStartDocPort(port_, printer.data(), job, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Owner-only access is restored. The refused start left the port idle, so EndDocPort hands
    // nothing over.
    fs::permissions(temp, fs::perms::owner_all);
    ClearJournal();
    EXPECT_TRUE(m_.pfnEndDocPort(port_));
    EXPECT_TRUE(Journal().empty());
}

TEST_F(Monitor, PortManagement) {
    struct Case {
        std::u16string port;
        BOOL deleted;
    };
    // DeletePort returns TRUE for the port's name in any mix of upper and lower case. It returns
    // FALSE for another port, for the name without its colon, and for an empty name.
    const Case cases[] = {
        {u"KESTRINFAX:", TRUE}, {u"kestrinfax:", TRUE}, {u"KestrinFax:", TRUE},
        {u"LPT1:", FALSE}, {u"KESTRINFAX", FALSE}, {u"", FALSE},
    };
    // Each case is copied because data() on a const u16string gives a const pointer, while
    // DeletePort takes a non-const one.
    for (Case c : cases) {
        EXPECT_EQ(m_.pfnDeletePort(nullptr, nullptr, c.port.data()), c.deleted) << ov::Utf16ToUtf8(c.port);
    }
    std::u16string name = u"Kestrin-Fax";
    // AddPort, the same function as ConfigurePort, succeeds both for the monitor name and for the
    // port name.
    EXPECT_TRUE(m_.pfnAddPort(nullptr, nullptr, name.data()));
    EXPECT_TRUE(m_.pfnConfigurePort(nullptr, nullptr, port16_.data()));
    // Nothing was deleted: the port is still there.
    DWORD needed = 0, count = 0;
    // 16 words give a 128-byte buffer, enough for level 1 in either build (28 or 32 bytes).
    std::vector<std::uint64_t> buffer(16);
    EXPECT_TRUE(m_.pfnEnumPorts(nullptr, 1, reinterpret_cast<LPBYTE>(buffer.data()), 128, &needed, &count));
    // The port is still enumerated after the successful deletes, so DeletePort removed nothing.
    EXPECT_EQ(count, 1u);
}

TEST_F(Monitor, WithoutThePortObjectNothingOpens) {
    faxmon::testing::ForgetPort();
    // Preset to a non-null value to show that the failed OpenPort writes null.
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(m_.pfnOpenPort(nullptr, &handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(m_.pfnEndDocPort(port_)) << "the old handle is no longer the port";
}

}  // namespace
