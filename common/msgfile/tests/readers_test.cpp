// Files from the writer, read by two independent readers: the npm package
// @kenjiuno/msgreader and Debian's msgconvert (.msg to .eml).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "ovtest/require_tool.h"
#include "test_support.h"

namespace msgtest {
namespace {

using nlohmann::json;

// Where the test expects the installed npm packages: HaveMsgreader looks for
// node_modules/@kenjiuno/msgreader under it, and RunMsgreader hands it to the script so node can
// resolve the package from there.
const std::filesystem::path kNodeDir = std::filesystem::path(OV_SOURCE_DIR) / "tests" / "node";
// Holds the helper scripts dump_msg.js and dump_eml.pl, which print each reader's view of a file
// as JSON on standard output for the tests to parse.
const std::filesystem::path kScriptDir = OV_MSGFILE_TEST_DIR;

bool HaveCommand(const std::string& name) {
    // The shell's command -v decides, with all output discarded, so only the exit status counts
    // and zero means found; name goes into the shell line unquoted, so callers pass plain command
    // words.
    return RunCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// Both node and the installed package are needed; when either is missing the tests that need
// msgreader hand the reason to OV_REQUIRE_TOOL.
bool HaveMsgreader() {
    return HaveCommand("node") &&
           std::filesystem::exists(kNodeDir / "node_modules" / "@kenjiuno" / "msgreader");
}

// What msgreader makes of a file; attachments land in outDir.
json RunMsgreader(const std::filesystem::path& msg, const std::filesystem::path& outDir) {
    // Every path is shell-quoted so blanks in scratch directories do not split arguments; the
    // script takes the package directory, the .msg file and the output directory in that order.
    CommandResult run = RunCommand("node " + ShellQuote((kScriptDir / "dump_msg.js").string()) +
                                   " " + ShellQuote(kNodeDir.string()) + " " +
                                   ShellQuote(msg.string()) + " " + ShellQuote(outDir.string()));
    // A failing script is a non-fatal failure that shows its output, and the function still
    // returns, so each caller decides whether to go on.
    EXPECT_EQ(run.status, 0) << run.output;
    // Failed output is not JSON and json::parse would throw on it, so it is wrapped as {"error":
    // output}, which MsgreaderReadsEverythingBack checks with contains("error").
    return run.status == 0 ? json::parse(run.output) : json{{"error", run.output}};
}

// Each test gets a fresh scratch directory, the sample fax message and that message written to
// fax.msg.
class ReadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        message_ = SampleFax();
        msgPath_ = dir_.path() / "fax.msg";
        // SetUp runs before every test, so each test reads a file written just for it.
        Status status = WriteMsgFile(message_, msgPath_);
        // An ASSERT inside SetUp ends the test before its body when the writer fails, with the
        // writer's message attached.
        ASSERT_TRUE(status) << status.message;
    }

    // Declared before the other members so it exists before SetUp asks for its path; both the .msg
    // and the attachments the readers write out go into it.
    ScratchDir dir_;
    Message message_;
    std::filesystem::path msgPath_;
};

TEST_F(ReadersTest, MsgreaderReadsEverythingBack) {
    OV_REQUIRE_TOOL(HaveMsgreader(), "node or @kenjiuno/msgreader");
    json got = RunMsgreader(msgPath_, dir_.path());
    // Stops here when RunMsgreader gave back the error wrapper, since every check below would then
    // only report missing keys.
    ASSERT_FALSE(got.contains("error")) << got.dump();

    EXPECT_EQ(got["subject"], Utf8(kSubjectUtf16));
    EXPECT_EQ(got["messageClass"], "IPM.Note.OrvaneNote");
    EXPECT_EQ(got["body"], Utf8(kBody));

    // The arrays below are matched by position, so the writer must keep recipient order: the first
    // is "to", the second "cc".
    ASSERT_EQ(got["recipients"].size(), 2u);
    const char* names[] = {"Ann Smith", "Bob Jones"};
    // Each email is the display name, "@" and the number, given with the address type ORVANE.
    const char* addresses[] = {"Ann Smith@+1 555 1234", "Bob Jones@+44 20 7946 0000"};
    const char* types[] = {"to", "cc"};
    for (std::size_t i = 0; i < 2; ++i) {
        const json& r = got["recipients"][i];
        EXPECT_EQ(r["name"], names[i]);
        EXPECT_EQ(r["addressType"], "ORVANE");
        EXPECT_EQ(r["email"], addresses[i]);
        EXPECT_EQ(r["recipType"], types[i]);
    }

    const auto expected = SampleAttachments();
    ASSERT_EQ(got["attachments"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& a = got["attachments"][i];
        EXPECT_EQ(a["fileName"], Utf8(expected[i].longName));
        EXPECT_EQ(a["fileNameShort"], Utf8(expected[i].shortName));
        EXPECT_EQ(a["extension"], Utf8(expected[i].extension));
        EXPECT_EQ(a["size"], expected[i].data.size());
        // The script wrote each attachment to a file under the scratch directory; its bytes are
        // read back and compared in full.
        EXPECT_TRUE(ReadFileBytes(a["file"].get<std::string>()) == expected[i].data)
            << "attachment " << i << " differs";
    }

    // Named properties: string names by name, numeric ones by set and id.
    auto findByName = [&](const std::string& name) -> json {
        // Returns the first entry with that name, or JSON null when none has it, which is why each
        // lookup below is checked with is_null before its value is read.
        for (const json& p : got["named"])
            if (p.contains("name") && p["name"] == name) return p;
        return nullptr;
    };
    auto findByLid = [&](const std::string& lid) -> json {
        for (const json& p : got["named"])
            if (p.contains("lid") && p["lid"] == lid) return p;
        return nullptr;
    };
    json sign = findByName("OrvaneSign");
    ASSERT_FALSE(sign.is_null()) << got["named"].dump();
    EXPECT_EQ(sign["value"], "Orvane Extended Properties");
    json cover = findByName("CVRPage");
    ASSERT_FALSE(cover.is_null());
    EXPECT_EQ(cover["value"], 1);
    json highRes = findByName("HighRes");
    ASSERT_FALSE(highRes.is_null());
    EXPECT_EQ(highRes["value"], true);
    json schedule = findByName("ScheduleFT");
    ASSERT_FALSE(schedule.is_null());
    // Only the type is checked, since the text form of the time belongs to msgreader.
    EXPECT_TRUE(schedule["value"].is_string());  // msgreader renders times as text
    // msgreader hands multi-valued data out raw, one entry per stream: the
    // property entry's size field (12), the length stream and each
    // NUL-terminated value ("Fax", "Outbound", "Été").
    std::multiset<std::string> keywordStreams;
    // A multiset ignores the order in which msgreader lists the streams but still counts each one,
    // so a missing or doubled stream fails.
    for (const json& p : got["named"])
        if (p.contains("name") && p["name"] == "Keywords")
            keywordStreams.insert(p["value"]["hex"].get<std::string>());
    EXPECT_EQ(keywordStreams,
              (std::multiset<std::string>{
                  "0c00000000000000", "080000001200000008000000", "4600610078000000",
                  "4f007500740062006f0075006e0064000000", "c9007400e9000000"}));
    // A numeric named property is looked up by its id as hex text; only its value and the first 8
    // hex digits of its property set are compared.
    json fax1 = findByLid("000080b3");
    ASSERT_FALSE(fax1.is_null()) << got["named"].dump();
    EXPECT_EQ(fax1["value"], "Ann Smith@+1 555 1234");
    EXPECT_EQ(fax1["propertySet"].get<std::string>().substr(0, 8), "00062004");
    json common = findByLid("00008514");
    ASSERT_FALSE(common.is_null());
    EXPECT_EQ(common["value"], false);
    EXPECT_EQ(common["propertySet"].get<std::string>().substr(0, 8), "00062008");
}

// Converts the .msg to .eml with msgconvert, dumps the mail with dump_eml.pl and checks subject,
// To, Cc, body and attachments.
TEST_F(ReadersTest, MsgconvertProducesTheSameMail) {
    OV_REQUIRE_TOOL(HaveCommand("msgconvert") && HaveCommand("perl"), "msgconvert");
    const std::filesystem::path eml = dir_.path() / "fax.eml";
    // With 2>&1, msgconvert's error text joins the output shown when the status is not zero.
    CommandResult convert = RunCommand("msgconvert --outfile " + ShellQuote(eml.string()) + " " +
                                       ShellQuote(msgPath_.string()) + " 2>&1");
    ASSERT_EQ(convert.status, 0) << convert.output;
    CommandResult dump =
        RunCommand("perl " + ShellQuote((kScriptDir / "dump_eml.pl").string()) + " " +
                   ShellQuote(eml.string()) + " " + ShellQuote(dir_.path().string()));
    ASSERT_EQ(dump.status, 0) << dump.output;
    json got = json::parse(dump.output);

    EXPECT_EQ(got["subject"], Utf8(kSubjectUtf16));
    // The mail's To and Cc come from the display lists matched to recipients.
    EXPECT_NE(got["to"].get<std::string>().find("Ann Smith"), std::string::npos) << got["to"];
    EXPECT_NE(got["cc"].get<std::string>().find("Bob Jones"), std::string::npos) << got["cc"];
    // Line ends may be rewritten on the way to MIME; compare the text lines.
    std::string body = got["body"].get<std::string>();
    // Removing every carriage return on both sides lets CRLF and LF line ends compare equal.
    std::erase(body, '\r');
    std::string expectedBody = Utf8(kBody);
    std::erase(expectedBody, '\r');
    EXPECT_EQ(body, expectedBody);

    const auto expected = SampleAttachments();
    ASSERT_EQ(got["attachments"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& a = got["attachments"][i];
        EXPECT_EQ(a["fileName"], Utf8(expected[i].longName));
        EXPECT_TRUE(ReadFileBytes(a["file"].get<std::string>()) == expected[i].data)
            << "attachment " << i << " differs";
    }
}

TEST(ReadersLargeFile, MsgreaderFollowsTheDifatChain) {
    // Beyond 109 FAT sectors (about 7 MB) the FAT sector list continues in
    // DIFAT sectors; another reader must find the same bytes, whether the
    // writer had them in memory or asked a source for them piece by piece.
    OV_REQUIRE_TOOL(HaveMsgreader(), "node or @kenjiuno/msgreader");
    // 8u << 20 is 8388608 bytes (8 MiB), past the roughly 7 MB that 109 FAT sectors cover, so the
    // file needs DIFAT sectors.
    const Bytes data = PatternBytes(8u << 20, 17);
    // The same file is written twice: first with the bytes in the property, then with an empty
    // property whose bytes come from a ByteSource.
    for (bool streamed : {false, true}) {
        ScratchDir dir;
        Message m;
        m.properties = {{kPrSubjectW, std::u16string(u"large")}};
        Attachment a;
        a.properties = {{kPrAttachMethod, std::int32_t{1}},
                        {kPrAttachLongFilenameW, std::u16string(u"big.tif")},
                        {kPrAttachDataBin, streamed ? Bytes() : data}};
        if (streamed) {
            auto source = std::make_shared<ByteSource>();
            source->size = data.size();
            // Captures data by reference; it is declared outside the loop, so it outlives every
            // call made while the file is written.
            source->read = [&data](std::uint64_t offset, std::span<std::uint8_t> into) {
                // Refuses reads past the end and reads over 1 MiB (1 << 20 = 1048576 bytes), so
                // the writer has to ask for the 8 MiB in pieces.
                if (offset + into.size() > data.size() || into.size() > (1u << 20)) return false;
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
                return true;
            };
            // The data property is the last one listed, so back() is where the source goes.
            a.properties.back().source = source;
        }
        m.attachments.push_back(std::move(a));
        const auto path = dir.path() / "large.msg";
        ASSERT_TRUE(WriteMsgFile(m, path));
        json got = RunMsgreader(path, dir.path());
        // Streaming on "<< streamed" tags each failure with 0 or 1, telling which run it came
        // from.
        EXPECT_EQ(got["subject"], "large") << streamed;
        ASSERT_EQ(got["attachments"].size(), 1u) << streamed;
        EXPECT_EQ(got["attachments"][0]["fileName"], "big.tif");
        EXPECT_TRUE(ReadFileBytes(got["attachments"][0]["file"].get<std::string>()) == data) << streamed;
    }
}

// A fax without subject carries an empty PR_SUBJECT; both readers take the
// empty string stream as an empty subject and read the rest.
TEST(ReadersEmptyString, BothReadersTakeAnEmptySubject) {
    ScratchDir dir;
    Message m;
    m.properties = {{kPrSubjectW, std::u16string()}, {kPrBodyW, std::u16string(u"body text")}};
    const auto path = dir.path() / "empty.msg";
    ASSERT_TRUE(WriteMsgFile(m, path));
    // Each reader is checked only when it is installed, so one missing reader does not prevent
    // checking the other.
    if (HaveMsgreader()) {
        json got = RunMsgreader(path, dir.path());
        EXPECT_EQ(got["subject"], "");
        EXPECT_EQ(got["body"], "body text");
    }
    if (HaveCommand("msgconvert") && HaveCommand("perl")) {
        const std::filesystem::path eml = dir.path() / "empty.eml";
        CommandResult convert = RunCommand("msgconvert --outfile " + ShellQuote(eml.string()) + " " +
                                           ShellQuote(path.string()) + " 2>&1");
        ASSERT_EQ(convert.status, 0) << convert.output;
        CommandResult dump = RunCommand("perl " + ShellQuote((kScriptDir / "dump_eml.pl").string()) + " " +
                                        ShellQuote(eml.string()) + " " + ShellQuote(dir.path().string()));
        ASSERT_EQ(dump.status, 0) << dump.output;
        json got = json::parse(dump.output);
        // msgconvert may leave the subject out of the mail (null) or give it empty; both count as
        // an empty subject.
        EXPECT_TRUE(got["subject"].is_null() || got["subject"] == "") << got.dump();
        EXPECT_EQ(got["body"], "body text");
    }
    // Comes last so that whichever reader is installed has already been checked before a missing
    // one is reported.
    OV_REQUIRE_TOOL(HaveMsgreader() && HaveCommand("msgconvert"), "node, @kenjiuno/msgreader or msgconvert");
}

}  // namespace
}  // namespace msgtest
