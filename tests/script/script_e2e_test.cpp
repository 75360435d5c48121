// The example script of the README, run by comscript on a fresh prefix after
// the two set-up steps the README names: the automation server sends the fax
// through the MAPI gateway and it lands in the pickup directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fax_readers.h"
#include "faxmsg/rtf_codec.h"
#include "ovmapi/provider.h"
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

}  // namespace
