// `ovfax send` on a fresh prefix: two recipients, a body file, a schedule
// and two attachments become one fax in the pickup directory, read back by
// an independent reader exactly as the builder stamped it. A large
// attachment goes through with bounded memory, and one too large for a fax
// is refused before anything is copied.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovtest/require_tool.h"
#include "faxmsg/rtf_codec.h"
#include "ovmapi/provider.h"
#include "ovtest/temp_prefix.h"
#include "fax_readers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using readback::Hex;
using readback::PickupFiles;
using readback::ReadersInstalled;
using readback::ReadFaxMsg;
using readback::RunShell;


int RunProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs a program and reports its exit code and the peak resident memory of
// it and of every process it waited for (the automation server it starts).
struct Measured {
    int status = -1;
    long peakKilobytes = 0;
};
Measured RunMeasured(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Measured result;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return result;
    int status = 0;
    struct rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return result;
    result.status = WEXITSTATUS(status);
    result.peakKilobytes = usage.ru_maxrss;
    return result;
}

using SendTest = ovtest::PrefixTest;

TEST_F(SendTest, LargeAttachmentGoesThroughInBoundedMemory) {
    OV_REQUIRE_TOOL(ReadersInstalled(), "node or the npm readers");
    const fs::path work = prefix_.path() / "work";
    fs::create_directories(work);
    // 64 MiB that do not compress or repeat by the chunk.
    constexpr std::size_t kSize = 64u << 20;
    {
        std::ofstream out(work / "big.bin", std::ios::binary);
        std::string block(1 << 16, '\0');
        std::uint32_t state = 12345;
        for (std::size_t done = 0; done < kSize; done += block.size()) {
            for (char& c : block) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string expected = RunShell("sha256sum '" + (work / "big.bin").string() + "' | cut -c1-64");
    ASSERT_EQ(expected.size(), 65u);

    std::ofstream(work / "small.txt", std::ios::binary) << "small\n";

    // The sanitizers' allocator keeps freed blocks aside for a while (the
    // quarantine), which would count every chunk ever freed; the children
    // run without it so that what is measured is what the code holds.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string saved = options ? options : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    const fs::path ovfax = ovtest::BinaryDirectory() / "ovfax";
    Measured small = RunMeasured({ovfax.string(), "send", "--to", "Ann;Lee;Acme;555-0100", "--subject", "Small",
                                  "--attach", (work / "small.txt").string()});
    Measured run = RunMeasured({ovfax.string(), "send", "--to", "Ann;Lee;Acme;555-0100", "--subject", "Large",
                                "--attach", (work / "big.bin").string()});
    if (options) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    ASSERT_EQ(small.status, 0);
    ASSERT_EQ(run.status, 0);
    // Held whole on any hop, the attachment alone would exceed these: the
    // large send may use a quarter of the file more than a small one.
    EXPECT_LT(run.peakKilobytes - small.peakKilobytes, 16 * 1024) << "KiB; the small send took " << small.peakKilobytes;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(run.peakKilobytes, 64 * 1024) << "peak resident memory in KiB";
#endif

    std::vector<fs::path> files = PickupFiles();
    ASSERT_EQ(files.size(), 2u);
    json got = ReadFaxMsg(files[1], true);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["subject"], "Large");
    ASSERT_EQ(got["attachments"].size(), 1u);
    EXPECT_EQ(got["attachments"][0]["fileName"], "big.bin");
    EXPECT_EQ(got["attachments"][0]["contentLength"], kSize);
    EXPECT_EQ(got["attachments"][0]["contentSha256"], expected.substr(0, 64));
}

TEST_F(SendTest, AttachmentTooLargeForAFaxIsRefusedBeforeAnythingIsCopied) {
    const fs::path work = prefix_.path() / "work";
    fs::create_directories(work);
    // Sparse: takes no room, but reading it would copy gigabytes.
    const fs::path huge = work / "huge.bin";
    { std::ofstream(huge, std::ios::binary).put('x'); }
    fs::resize_file(huge, ovmapi::kMaxStreamValueBytes + 1);

    const fs::path ovfax = ovtest::BinaryDirectory() / "ovfax";
    const std::string output = RunShell("'" + ovfax.string() + "' send --to 'Ann;Lee;;555-0100' --attach '" +
                                        huge.string() + "' 2>&1; echo \"exit $?\"");
    EXPECT_NE(output.find("attachment too large"), std::string::npos) << output;
    EXPECT_NE(output.find("exit 2"), std::string::npos) << output;
    EXPECT_TRUE(PickupFiles().empty());
}

TEST_F(SendTest, OvfaxSendLeavesTheFaxInThePickupDirectory) {
    OV_REQUIRE_TOOL(ReadersInstalled(), "node or the npm readers");
    const fs::path work = prefix_.path() / "work";
    fs::create_directories(work);
    const std::string body = "Dear Ann,\r\nthe report for Q1 is attached.\r\n\tRegards {Bob}\r\n";
    std::string scan;
    for (int n = 0; n < 50000; ++n) scan += static_cast<char>((n * 131) >> 3);
    const std::string terms = "Terms and conditions\n";
    std::ofstream(work / "letter.txt", std::ios::binary) << body;
    std::ofstream(work / "scan.fax", std::ios::binary) << scan;
    std::ofstream(work / "terms.txt", std::ios::binary) << terms;

    const fs::path ovfax = ovtest::BinaryDirectory() / "ovfax";
    ASSERT_TRUE(fs::exists(ovfax)) << ovfax;
    int status = RunProgram(
        {ovfax.string(), "send", "--to", "Ann;Lee;Acme;555-0100", "--to", "Bob;Berg;;+49 30 1234",
         "--subject", "Quarterly report", "--body-file", (work / "letter.txt").string(), "--attach",
         (work / "scan.fax").string(), "--attach", (work / "terms.txt").string(), "--cover",
         "Standard", "--highres", "--schedule", "2027-03-04 05:06"});
    ASSERT_EQ(status, 0);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(ovmapi::PickupDirectory()))
        if (entry.path().extension() == ".msg") files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    json got = ReadFaxMsg(files[0]);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["messageClass"], "IPM.Note.OVFAX.Submit");
    EXPECT_EQ(got["subject"], "Quarterly report");
    EXPECT_EQ(got["rtfHex"], Hex(faxmsg::ConvertTextToRtf(body, 0)));

    const json& named = got["named"];
    EXPECT_EQ(named["OrvaneSign"], "Orvane Extended Properties");
    EXPECT_EQ(named["HighRes"], true);
    EXPECT_EQ(named["TMPLName"], "Standard");
    EXPECT_EQ(named["BillCode"], " ");  // no billing code given
    EXPECT_EQ(named["MS_EXCHANGE_01"], false);
    EXPECT_FALSE(named.contains("ScheduleTime"));
    EXPECT_EQ(named["ScheduleFT"], "Thu, 04 Mar 2027 05:06:00 GMT");  // --schedule is UTC

    ASSERT_EQ(got["recipients"].size(), 2u);
    EXPECT_EQ(got["recipients"][0]["name"], "\"Ann Lee\"@\"Acme\"@555-0100");
    EXPECT_EQ(got["recipients"][0]["email"], "\"Ann Lee\"@\"Acme\"@555-0100");
    EXPECT_EQ(got["recipients"][1]["email"], "\"Bob Berg\"@+49 30 1234");
    for (const auto& recipient : got["recipients"]) EXPECT_EQ(recipient["addressType"], "ORVANE");

    ASSERT_EQ(got["attachments"].size(), 2u);
    EXPECT_EQ(got["attachments"][0]["fileName"], "scan.fax");
    EXPECT_EQ(got["attachments"][0]["contentHex"], Hex(scan));
    EXPECT_EQ(got["attachments"][1]["fileName"], "terms.txt");
    EXPECT_EQ(got["attachments"][1]["contentHex"], Hex(terms));

    // The sent message stays in the store; mapistore shows its RTF body.
    const fs::path mapistore = ovtest::BinaryDirectory() / "mapistore";
    json sent = json::parse(RunShell("'" + mapistore.string() + "' list 'Sent Items' --json"));
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    json shown = json::parse(
        RunShell("'" + mapistore.string() + "' show " + sent[0]["PR_ENTRYID"].get<std::string>() + " --json"));
    EXPECT_EQ(shown["rtf"], faxmsg::ConvertTextToRtf(body, 0));
}

}  // namespace
