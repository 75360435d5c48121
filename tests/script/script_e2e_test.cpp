// The example script of the README, run by comscript on a fresh prefix after
// the two set-up steps the README names: the automation server sends the fax
// through the MAPI gateway and it lands in the pickup directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "fax_readers.h"
#include "faxmsg/rtf_codec.h"
#include "ovcom/com.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using readback::PickupFiles;
using readback::ReadFaxMsg;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

Result RunCommand(const fs::path& work, const std::string& command) {
    std::string line =
        command + " >" + Quote(work / "out") + " 2>" + Quote(work / "err") + " </dev/null";
    int raw = std::system(line.c_str());
    auto slurp = [](const fs::path& p) {
        std::ifstream file(p);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(work / "out"), slurp(work / "err")};
}

class ComscriptFax : public ovtest::PrefixTest {
protected:
    fs::path bin_ = ovtest::BinaryDirectory();
    fs::path example_ = fs::path(ORVANE_SOURCE_DIR) / "tools/comscript/sendfax.lua";
    fs::path letter_ = fs::path(ORVANE_SOURCE_DIR) / "faxtiff/samples/letter.ovk";
};

TEST_F(ComscriptFax, TheExampleScriptSendsAFax) {
    if (!readback::ReadersInstalled())
        GTEST_SKIP() << "node or the npm readers missing (scripts/deps.sh installs them)";
    const fs::path work = prefix_.path();
    ASSERT_EQ(RunCommand(
                  work, Quote(bin_ / "ovfax") + " config --gateway " + Quote(bin_ / "mapigate.cgw"))
                  .status,
              0);
    ASSERT_EQ(RunCommand(work, Quote(bin_ / "ovfaxapi")).status,
              0);  // registers the object's class

    Result sent = RunCommand(
        work, Quote(bin_ / "comscript") + " " + Quote(example_) + " 555-0100 " + Quote(letter_));
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("1 attachment(s), first: "), std::string::npos) << sent.out;
    EXPECT_NE(sent.out.find(".fax\nsent to 555-0100\n"), std::string::npos) << sent.out;

    auto files = PickupFiles();
    ASSERT_EQ(files.size(), 1u);
    nlohmann::json got = ReadFaxMsg(files[0]);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["messageClass"], "IPM.Note.OVFAX.Submit");
    EXPECT_EQ(got["subject"], "Quarterly report");
    EXPECT_EQ(got["rtfHex"], readback::Hex(faxmsg::ConvertTextToRtf(
                                 "Dear Ann,\r\nthe report is attached.\r\n", 0)));
    EXPECT_EQ(got["named"]["HighRes"], true);
    EXPECT_EQ(got["named"]["TMPLName"], "Standard");
    ASSERT_EQ(got["recipients"].size(), 1u);
    EXPECT_EQ(got["recipients"][0]["email"], "\"Ann Lee\"@\"Acme\"@555-0100");
    EXPECT_EQ(got["recipients"][0]["addressType"], "ORVANE");
    ASSERT_EQ(got["attachments"].size(), 1u);
    // The printed letter went as the TIFF fax image it was converted to.
    std::string image = got["attachments"][0]["contentHex"];
    EXPECT_EQ(image.substr(0, 8), "49492a00") << "not a little-endian TIFF file";
}

TEST_F(ComscriptFax, AFaxThatCannotGoEndsTheScriptWithAnError) {
    const fs::path work = prefix_.path();
    ASSERT_EQ(RunCommand(work, Quote(bin_ / "ovfaxapi")).status, 0);
    // No gateway configured: sendfax answers FALSE and the script says so.
    Result sent = RunCommand(work, Quote(bin_ / "comscript") + " " + Quote(example_) + " 555-0100");
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err.find("sendfax.lua:16: the fax was not sent"), std::string::npos) << sent.err;
    EXPECT_TRUE(PickupFiles().empty());
    // Without its number the script stops before creating anything.
    sent = RunCommand(work, Quote(bin_ / "comscript") + " " + Quote(example_));
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err.find("usage: comscript sendfax.lua FAXNUMBER"), std::string::npos)
        << sent.err;
}

#ifdef OV_SUBMIT_CONTROL_TESTS
// The submit control in-process beside other objects, as installers and
// scripts use it: registered by its own DllRegisterServer in the prefix's
// system directory, then created by program id from comscript.
class ComscriptSubmitControl : public ComscriptFax {
protected:
    void SetUp() override {
        const fs::path module = ov::SystemDirectory() / "ovexcsub.dll";
        fs::create_directories(module.parent_path());
        fs::copy_file(bin_ / "ovexcsub.dll", module);
        ASSERT_EQ(ov::com::RegisterServerModule(module.string()), ov::com::S_OK);
        ov::com::CoFreeUnusedLibraries();
    }
    Result RunScript(const std::string& code) {
        const fs::path script = prefix_.path() / "script.lua";
        std::ofstream(script) << code;
        return RunCommand(prefix_.path(), Quote(bin_ / "comscript") + " " + Quote(script));
    }
};

// The installer holds its mutex in one process; a script in another sees it
// through the control and signals the end; the installer finds its file.
TEST_F(ComscriptSubmitControl, InstallHandshakeBetweenAnInstallerAndAScript) {
    const std::string script = R"(
        local control = CreateObject("Ovfaxexchsub.ovfaxexchsubmit")
        local installing = control:Installing()
        print("installing " .. installing)
        if installing == -1 then print("signalled " .. control:SignalInstallEnd(2)) end
    )";
    Result before = RunScript(script);
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "installing 0\n");

    long installer =
        ov::StartProcess((bin_ / "ovexcsub_install_holder").string(), {"2"});
    ASSERT_GT(installer, 0);
    // The installer makes its directory right after it takes the mutex.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(ov::MapPath("c:\\dadadiri.whb")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Result during = RunScript(script);
    EXPECT_EQ(during.status, 0) << during.err;
    EXPECT_EQ(during.out, "installing -1\nsignalled -1\n");
    auto ended = ov::WaitProcess(installer, std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 0) << "the installer did not find its ready.2";
    EXPECT_TRUE(fs::exists(ov::MapPath("c:\\dadadiri.whb\\ready.2")));
}

// One script drives the control loaded into comscript's own process and the
// automation server in its process; the control's empty FaxInfo comes to the
// script as nil.
TEST_F(ComscriptSubmitControl, OneScriptDrivesAnInProcessAndALocalServerObject) {
    ASSERT_EQ(RunCommand(prefix_.path(), Quote(bin_ / "ovfaxapi")).status, 0);
    Result run = RunScript(R"(
        local control = CreateObject("Ovfaxexchsub.ovfaxexchsubmit")
        local fax = CreateObject("Ovfaxapi.Application")
        local function loaded(name)
            for line in io.lines("/proc/self/maps") do
                if line:find(name, 1, true) then return true end
            end
            return false
        end
        print("control in this process: " .. tostring(loaded("ovexcsub.dll")))
        print("installing " .. control:Installing())
        print("first fax info " .. tostring(control.FaxInfo1))
        fax.subject = "Quarterly report"
        print("subject " .. fax.subject)
        print("attachments " .. fax:getattachmentcount())
    )");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "control in this process: true\n"
              "installing 0\n"
              "first fax info nil\n"
              "subject Quarterly report\n"
              "attachments 0\n");
}
#endif

}  // namespace
