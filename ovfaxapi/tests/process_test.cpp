// The automation server as clients meet it: one process per object, reached
// through the class registration, and the `ovfax` program in front of it.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "automation.h"
#include "ovcom/remote.h"
#include "ovplatform/paths.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace ovfaxapi {
namespace {

namespace fs = std::filesystem;
using namespace ov::com;

// The outcome of one shell command. exitCode stays -1 when the pipe cannot be opened or the
// command did not end by a normal exit.
struct RunResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

// Runs the command through the shell with standard error folded into the same pipe and reads until
// end of file; pclose then waits for the command. The tests look for messages in output whichever
// stream they came on.
RunResult RunCommand(const std::string& command) {
    RunResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and reports -1, which no test expects.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Wraps a path in single quotes so that blanks in the temporary prefix survive the shell when
// paths are joined into one command line.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Counts print-attach broadcasts over the whole test program and is never reset. A test that
// cannot be sure it runs first therefore compares against the count it read before starting.
int g_printAttachReceived = 0;
// Only the message registered under kPrintAttachMessage counts. A registered message number is the
// same for every window that registers the same name.
LRESULT CountPrintAttach(HWND, UINT message, WPARAM, LPARAM) {
    if (message == RegisterWindowMessageA(kPrintAttachMessage)) ++g_printAttachReceived;
    return 0;
}

class ServerProcess : public ovtest::PrefixTest {
protected:
    // Each test starts from a fresh registration of the server program and a gateway setting. The
    // variables are set before any command runs, so the processes started through popen inherit
    // them.
    void SetUp() override {
        bin_ = ovtest::BinaryDirectory();
        ASSERT_EQ(RegisterLocalServer(kClassId, kProgId, (bin_ / "ovfaxapi").string(), "test"), S_OK);
        log_ = prefix_.path() / "gateway.log";
        setenv("TEST_GATEWAY_LOG", log_.c_str(), 1);
        // Read by the test gateway: capabilities 4, 6 and 7 answer 1, each send entry returns 0,
        // and every entry appends one JSON line to the log.
        setenv("TEST_GATEWAY_CAPS", "4,6,7", 1);
        setenv("TEST_GATEWAY_RESULT", "0", 1);
        setenv("ORVANE_MSGBOX_ANSWERS", "IDOK", 1);
        // Points the client at the test gateway built beside the other binaries, so that sends end
        // up in the log.
        WritePrivateProfileStringA("Options", "ClientGateway", (bin_ / "test_gateway.cgw").c_str(),
                                   "OVCLIENT.INI");
    }

    // Looks the member up by name, then invokes it. The default flags let one helper both call
    // methods and read properties; a put needs DISPATCH_PROPERTYPUT passed explicitly. A failure
    // is reported with the member's name, but the test goes on.
    static Variant Call(IDispatch* object, const std::string& name, std::vector<Variant> args = {},
                        WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
        std::vector<DISPID> ids;
        EXPECT_EQ(object->GetIDsOfNames({name}, &ids), S_OK) << name;
        Variant result;
        EXPECT_EQ(object->Invoke(ids[0], flags, args, &result), S_OK) << name;
        return result;
    }

    // Every logged gateway entry with the given "call" name, in call order. A missing log gives an
    // empty list, which is how a test shows that nothing was sent.
    std::vector<nlohmann::json> GatewayCalls(const std::string& name) const {
        std::vector<nlohmann::json> calls;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            auto call = nlohmann::json::parse(line);
            if (call["call"] == name) calls.push_back(call);
        }
        return calls;
    }

    fs::path bin_;
    fs::path log_;
};

TEST_F(ServerProcess, EachObjectIsItsOwnProcessAndReleaseCleansUp) {
    IDispatch* first = nullptr;
    IDispatch* second = nullptr;
    ASSERT_EQ(CreateRemoteObject(std::string(kProgId), &first), S_OK);
    ASSERT_EQ(CreateRemoteObject(std::string(kProgId), &second), S_OK);
    // Each object lives in its own server process, so the two process ids must differ.
    long pid1 = RemoteProcessId(first), pid2 = RemoteProcessId(second);
    EXPECT_NE(pid1, pid2);

    EXPECT_EQ(Call(first, "SetBodyText", {std::string("Hello")}), Variant{true});
    // The body file lands beside the server program, or in the prefix's
    // temporary directory when that cannot be written.
    fs::path body;
    // Both directories are scanned and the last ".bdy" file found is kept. Only one is expected,
    // since the second object wrote no body.
    for (const auto& dir : {bin_, ov::TempDirectory()}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".bdy") body = entry.path();
        }
    }
    ASSERT_FALSE(body.empty());
    Call(first, "subject", {std::string("one")}, DISPATCH_PROPERTYPUT);
    // A property set on one object must not show in the other.
    EXPECT_EQ(Call(second, "subject"), Variant{std::string()}) << "objects share nothing";

    first->Release();
    // Signal 0 only checks whether the process exists: a nonzero result means the first server is
    // gone, while the second must still answer.
    EXPECT_NE(::kill(static_cast<pid_t>(pid1), 0), 0) << "released: its process ended";
    EXPECT_FALSE(fs::exists(body)) << "release deletes the object's temporary files";
    EXPECT_EQ(::kill(static_cast<pid_t>(pid2), 0), 0);
    EXPECT_EQ(Call(second, "getattachmentcount"), Variant{std::int32_t{0}});
    second->Release();
}

TEST_F(ServerProcess, PlainStartRecordsThePrintedFileAndBroadcasts) {
    HWND window = CreateMessageWindow("test", "listener", &CountPrintAttach);
    ASSERT_NE(window, nullptr);
    // The file must exist before the run; the second half shows that a missing file is not
    // recorded.
    fs::path printed = prefix_.path() / "0001A2F4.OVK";
    std::ofstream(printed) << "x";

    // A plain start names a printed file instead of serving an object. The path goes to
    // "ovprog.ini" [General] "CommandLine", and a print-attach message is broadcast.
    RunResult run = RunCommand(Quote(bin_ / "ovfaxapi") + " " + Quote(printed));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    char value[300] = {};
    GetPrivateProfileStringA("General", "CommandLine", "", value, sizeof value, "ovprog.ini");
    EXPECT_EQ(std::string(value), printed.string());
    // Lets pending messages reach the listener window before the count is read.
    ov::LetMessagesRun(300);
    EXPECT_EQ(g_printAttachReceived, 1);

    // A start without an existing file still broadcasts and changes nothing.
    run = RunCommand(Quote(bin_ / "ovfaxapi") + " " + Quote(prefix_.path() / "missing.ovk"));
    EXPECT_EQ(run.exitCode, 0);
    GetPrivateProfileStringA("General", "CommandLine", "", value, sizeof value, "ovprog.ini");
    EXPECT_EQ(std::string(value), printed.string());
    ov::LetMessagesRun(300);
    EXPECT_EQ(g_printAttachReceived, 2);
    DestroyWindow(window);
}

// "CommandLine" is 8-bit text: a printed file named in characters of the
// code page goes in as the code page spells them and is found again; a path
// the code page cannot spell is refused, and no waiting instance is told
// (it would attach the file named before).
TEST_F(ServerProcess, PlainStartWritesThePathInTheCodePageOrRefusesIt) {
    // The expectations below hold only in code page 1252, so the test stops at once on any other.
    ASSERT_EQ(ov::SystemCodePage(), 1252u);
    HWND window = CreateMessageWindow("test", "listener", &CountPrintAttach);
    ASSERT_NE(window, nullptr);
    const int before = g_printAttachReceived;
    // The name contains a character written as two UTF-8 bytes. It must be stored as a single
    // 8-bit byte, and converting the stored text back must give the whole path again.
    const fs::path latin = prefix_.path() / "Pr\xC3\xBC" "fung.ovk";
    std::ofstream(latin) << "x";
    RunResult run = RunCommand(Quote(bin_ / "ovfaxapi") + " " + Quote(latin));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    char value[300] = {};
    GetPrivateProfileStringA("General", "CommandLine", "", value, sizeof value, "ovprog.ini");
    const std::string stored = value;
    EXPECT_NE(stored.find("Pr\xFC" "fung.ovk"), std::string::npos) << "one byte for the u with diaeresis";
    EXPECT_EQ(ov::AnsiToUtf8(stored), latin.string());
    ov::LetMessagesRun(300);
    EXPECT_EQ(g_printAttachReceived, before + 1);

    // The code page cannot spell this name. The run must fail with exit code 1, and both the
    // stored value and the broadcast count must stay as the first run left them.
    const fs::path other = prefix_.path() / "\xE6\x97\xA5\xE6\x9C\xAC.ovk";
    std::ofstream(other) << "x";
    run = RunCommand(Quote(bin_ / "ovfaxapi") + " " + Quote(other));
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("cannot be written in code page 1252"), std::string::npos) << run.output;
    GetPrivateProfileStringA("General", "CommandLine", "", value, sizeof value, "ovprog.ini");
    EXPECT_EQ(std::string(value), stored) << "the path recorded before stays";
    ov::LetMessagesRun(300);
    EXPECT_EQ(g_printAttachReceived, before + 1) << "nobody was told";
    DestroyWindow(window);
}

TEST_F(ServerProcess, OvfaxSendsThroughTheGateway) {
    fs::path body = prefix_.path() / "body.txt";
    std::ofstream(body) << "Dear Ann,\r\nhere it is.\r\n";
    fs::path a = prefix_.path() / "a.pdf", b = prefix_.path() / "b.tif";
    std::ofstream(a) << "A";
    std::ofstream(b) << "B";
    // Two recipients in GIVEN;SURNAME;COMPANY;FAX form (the second with only company and fax), two
    // attachments, a cover page, high resolution and a schedule. All of it must arrive as a single
    // cgwSendMessageEx job.
    RunResult run = RunCommand(Quote(bin_ / "ovfax") + " send --to 'Ann;Lee;Acme;555-0100' --to ';;Beta;555-0200'"
                        " --subject Report --body-file " + Quote(body) + " --attach " + Quote(a) +
                        " --attach " + Quote(b) + " --cover Standard --highres --schedule '2027-01-02 03:04'");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto sends = GatewayCalls("cgwSendMessageEx");
    ASSERT_EQ(sends.size(), 1u);
    auto job = sends[0];
    // The flag bits are compared as one combined value, so any extra or missing bit fails.
    EXPECT_EQ(job["flags"], 0x01 | 0x02 | 0x08 | 0x10 | 0x80);
    // A schedule given to the minute reaches the gateway with seconds added.
    EXPECT_EQ(job["schedule"], "2027-01-02 03:04:00");
    EXPECT_EQ(job["recipientCount"], 2);
    EXPECT_EQ(job["recipients"][1]["company"], "Beta");
    EXPECT_EQ(job["attachmentCount"], 2);
    EXPECT_EQ(job["attachments"][1]["base"], "b.tif");
    // The body file is handed on by its absolute path, not by its text.
    EXPECT_EQ(job["body"], fs::absolute(body).string());
}

TEST_F(ServerProcess, OvfaxRefusesBadInputClearly) {
    struct Case {
        std::string arguments;
        std::string message;
    };
    // Each case pairs arguments with part of the expected error text. Every case must exit 2, and
    // none may reach the gateway.
    const std::vector<Case> cases = {
        {"send --to 'Ann;Lee;Acme;'", "without fax number"},
        {"send --to 'Ann;Lee;555'", "GIVEN;SURNAME;COMPANY;FAX"},
        {"send --to ';;;5' --attach /nonexistent/file.pdf", "attachment not found"},
        {"send --to ';;;5' --schedule '2027-13-01 00:00'", "--schedule"},
        {"send --to ';;;5' --schedule tomorrow", "--schedule"},
        {"send --to ';;;5' --body x --body-file y", "not both"},
        {"send", "at least one --to"},
        {"frobnicate", "unknown command"},
    };
    for (const Case& c : cases) {
        RunResult run = RunCommand(Quote(bin_ / "ovfax") + " " + c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    }
    EXPECT_TRUE(GatewayCalls("cgwSendMessageEx").empty());

    // Help is not an error: it exits 0 with a usage text that names the send command.
    RunResult help = RunCommand(Quote(bin_ / "ovfax") + " --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("ovfax send"), std::string::npos);
}

TEST_F(ServerProcess, OvfaxReportsAFailedSendWithTheClientErrorText) {
    // Overrides the fixture's success result so that the gateway's send entry reports a failure.
    setenv("TEST_GATEWAY_RESULT", "4", 1);
    fs::path boxes = prefix_.path() / "boxes.jsonl";
    // The server writes the message boxes it shows to this file as JSON lines. The variable is
    // removed right after the run so that later runs in this test program do not write there.
    setenv("ORVANE_MSGBOX_LOG", boxes.c_str(), 1);
    RunResult run = RunCommand(Quote(bin_ / "ovfax") + " send --to ';;;555'");
    unsetenv("ORVANE_MSGBOX_LOG");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    std::ifstream in(boxes);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the server showed a message box";
    // The text joins a fixed heading with the client's error text; the exact string for result 4
    // is fixed here.
    EXPECT_EQ(nlohmann::json::parse(line)["text"], "Send failed\n\nError: C-0007");
}

TEST_F(ServerProcess, OvfaxScriptDrivesTheObjectLineByLine) {
    fs::path script = prefix_.path() / "calls.txt";
    std::ofstream(script) << "# compose one fax\n"
                             "subject = \"Weekly figures\"\n"
                             "Subject\n"
                             "addrecipient Ann Lee Acme \"\" 0049-555\n"
                             "addrecipient Ann Lee Acme \"\" \"\"\n"
                             "getattachmentpath 5\n"
                             "nosuchmember\n"
                             "sendfax\n";
    RunResult run = RunCommand(Quote(bin_ / "ovfax") + " script " + Quote(script));
    // One unknown member makes the whole script exit 1, yet the lines after it still run: sendfax
    // prints TRUE, and the gateway sees one send.
    EXPECT_EQ(run.exitCode, 1) << "one line failed";
    EXPECT_NE(run.output.find("Weekly figures\nTRUE\nFALSE\n\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("line 7: nosuchmember: no such member"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("TRUE\n"), std::string::npos);
    auto sends = GatewayCalls("cgwSendMessageEx");
    ASSERT_EQ(sends.size(), 1u);
    // A quoted fax number with a leading zero must reach the gateway as the same text.
    EXPECT_EQ(sends[0]["recipients"][0]["fax"], "0049-555") << "a fax number stays a text";
    EXPECT_EQ(sends[0]["subject"], "Weekly figures");
}

}  // namespace
}  // namespace ovfaxapi
