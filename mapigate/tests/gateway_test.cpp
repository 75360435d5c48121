// mapigate.cgw end to end: loaded by path as the automation server loads it,
// handed a job record, and the fax it submits read back from the pickup
// directory by an independent reader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovtest/require_tool.h"
#include "mapigate/cgw.h"
#include "ovmapi/faults.h"
#include "ovmapi/mapiutil.h"
#include "ovmapi/provider.h"
#include "ovmsgfile/msgfile.h"
#include "ovtest/temp_prefix.h"
#include "fax_readers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using readback::Hex;
using readback::PickupFiles;
using readback::ReadersInstalled;
using readback::ReadFaxMsg;
using readback::RunShell;


// snprintf truncates to size-1 characters and always terminates, so an oversized text cannot
// overrun the field.
void Put(char* field, std::size_t size, const char* text) {
    std::snprintf(field, size, "%s", text);
}

// Closes the loaded gateway when the fixture is destroyed, after every test, whether it passed or
// failed.
struct Library {
    void* handle = nullptr;
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
};

class GatewayTest : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        // Clears injected faults first so that none left by an earlier test changes this one.
        ovmapi::faults::ClearAll();
        fs::path path = ovtest::BinaryDirectory() / "mapigate.cgw";
        // RTLD_NOW resolves every symbol at load, so a gateway with unresolved references fails
        // here in SetUp instead of mid-test.
        library_.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_.handle, nullptr) << dlerror();
        send_ = reinterpret_cast<PFN_cgwSendMessageEx>(dlsym(library_.handle, "cgwSendMessageEx"));
        ASSERT_NE(send_, nullptr);

        // Zeroing first makes every field that is not set an empty string; the second recipient
        // has only a surname and a number.
        std::memset(recipients_, 0, sizeof recipients_);
        Put(recipients_[0].givenName, 64, "Ann");
        Put(recipients_[0].surname, 64, "Lee");
        Put(recipients_[0].company, 256, "Acme");
        Put(recipients_[0].faxNumber, 64, "555-0100");
        Put(recipients_[1].surname, 64, "Berg");
        Put(recipients_[1].faxNumber, 64, "+49 30 1234");
        std::string binary;
        // 31 is odd, so n*31+7 runs through all 256 byte values, zero included. Any text-mode or
        // truncation handling of the attachment would change its hex.
        for (int n = 0; n < 40000; ++n) binary += static_cast<char>(n * 31 + 7);
        files_ = {{(prefix_.path() / "scan.fax").string(), binary},
                  {(prefix_.path() / "terms.txt").string(), "Terms\n"}};
        for (std::size_t n = 0; n < files_.size(); ++n) {
            std::ofstream(files_[n].first, std::ios::binary) << files_[n].second;
            // The attachment records point into files_ strings, which stay valid because files_ is
            // not changed after this loop.
            attachments_[n] = {0, files_[n].first.c_str(), nullptr};
        }
        job_.billing = &billing_;
        // CGW_JOB_BODYFILE is not set, so the body is passed as text.
        job_.flags = CGW_JOB_HIGHRES | CGW_JOB_SUBJECT | CGW_JOB_BODYTEXT | CGW_JOB_COVERPAGE |
                     CGW_JOB_SCHEDULE | CGW_JOB_BILLING;
        job_.subject = "Quarterly report";
        job_.body = "Please see the report.";
        job_.coverPage = "Standard";
        job_.schedule = "2027-03-04 05:06:07";
        job_.recipientCount = 2;
        job_.recipients = recipients_;
        job_.attachmentCount = 2;
        job_.attachments = attachments_;
    }
    void TearDown() override { ovmapi::faults::ClearAll(); }

    Library library_;
    PFN_cgwSendMessageEx send_ = nullptr;
    // This record is the source of the expected BillCode "42".
    cgwBilling billing_{0, 42};
    cgwRecipient recipients_[2];
    cgwAttachment attachments_[2];
    std::vector<std::pair<std::string, std::string>> files_;
    cgwJob job_{};
};

TEST_F(GatewayTest, SubmitsTheJobAsAFaxMessage) {
    // The test is skipped, not failed, where the readers are missing.
    OV_REQUIRE_TOOL(ReadersInstalled(), "node or the npm readers");
    ASSERT_EQ(send_(nullptr, &job_), CGW_OK);
    std::vector<fs::path> files = PickupFiles();
    // Exactly one pickup file proves the job was submitted once.
    ASSERT_EQ(files.size(), 1u);
    json got = ReadFaxMsg(files[0]);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["messageClass"], "IPM.Note.OVFAX.Submit");
    EXPECT_EQ(got["subject"], "Quarterly report");
    EXPECT_EQ(got["body"], "Please see the report.");
    ASSERT_EQ(got["recipients"].size(), 2u);
    // The address text quotes the name and company and leaves the fax number bare. A recipient
    // without a given name or company drops those parts.
    EXPECT_EQ(got["recipients"][0]["email"], "\"Ann Lee\"@\"Acme\"@555-0100");
    EXPECT_EQ(got["recipients"][1]["email"], "\"Berg\"@+49 30 1234");
    for (const auto& recipient : got["recipients"]) EXPECT_EQ(recipient["addressType"], "ORVANE");
    ASSERT_EQ(got["attachments"].size(), 2u);
    EXPECT_EQ(got["attachments"][0]["fileName"], "scan.fax");
    EXPECT_EQ(got["attachments"][0]["contentHex"], Hex(files_[0].second));
    EXPECT_EQ(got["attachments"][1]["fileName"], "terms.txt");
    EXPECT_EQ(got["attachments"][1]["contentHex"], Hex(files_[1].second));
    const json& named = got["named"];
    EXPECT_EQ(named["OrvaneSign"], "Orvane Extended Properties");
    EXPECT_EQ(named["HighRes"], true);
    EXPECT_EQ(named["TMPLName"], "Standard");
    EXPECT_EQ(named["BillCode"], "42");
    // The schedule arrives only as ScheduleFT, never as the text property.
    EXPECT_FALSE(named.contains("ScheduleTime"));
    // The schedule text at the two-second resolution of the gateway.
    EXPECT_EQ(named["ScheduleFT"], "Thu, 04 Mar 2027 05:06:06 GMT");
}

// Covers three failures in turn, clearing faults between them so that each run meets only its own.
TEST_F(GatewayTest, FailedSubmissionIsSavedAndFailedLogonReported) {
    // The gateway asks for submit-else-save: a failing transport leaves the
    // fax saved and the job counts as sent.
    ovmapi::faults::Inject("IMessage::SubmitMessage", MAPI_E_NETWORK_ERROR, 1, 1);
    EXPECT_EQ(send_(nullptr, &job_), CGW_OK);
    // No pickup file with CGW_OK shows the fax was saved rather than submitted.
    EXPECT_TRUE(PickupFiles().empty());
    ovmapi::faults::ClearAll();

    ovmapi::faults::Inject("MAPILogonEx", MAPI_E_LOGON_FAILED, 1, 1);
    EXPECT_EQ(send_(nullptr, &job_), CGW_E_SEND);
    ovmapi::faults::ClearAll();
    // A missing attachment fails the job.
    fs::remove(files_[1].first);
    // Only the second attachment is removed. Nothing appears in pickup, so the message is not
    // submitted when an attachment is missing.
    EXPECT_EQ(send_(nullptr, &job_), CGW_E_SEND);
    EXPECT_TRUE(PickupFiles().empty());
}

// The answers the automation server relies on: yes to 4, 6 and 7, no to
// everything else (so it never calls logon or logoff and passes the body as
// a file path).
TEST_F(GatewayTest, CapabilityAnswers) {
    auto caps = reinterpret_cast<PFN_cgwGetCaps>(dlsym(library_.handle, "cgwGetCaps"));
    ASSERT_NE(caps, nullptr);
    // 0x10004 shares its low bits with 4, so it checks that only the exact value answers yes.
    for (int capability : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 255, 0x10004}) {
        const bool yes = capability == 4 || capability == 6 || capability == 7;
        EXPECT_EQ(caps(capability) != 0, yes) << "capability " << capability;
    }
}

// The job's resolution flag decides HighRes on the submitted fax, read with
// our own .msg reader so the check does not rest on the npm readers.
TEST_F(GatewayTest, ResolutionFlagDecidesHighRes) {
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "fine" : "normal");
        // Removing earlier pickup files makes the single file checked below the one from this
        // pass.
        for (const fs::path& old : PickupFiles()) fs::remove(old);
        // Only the HIGHRES bit changes; all other job flags stay as SetUp set them.
        job_.flags = high ? (job_.flags | CGW_JOB_HIGHRES) : (job_.flags & ~CGW_JOB_HIGHRES);
        ASSERT_EQ(send_(nullptr, &job_), CGW_OK);
        std::vector<fs::path> files = PickupFiles();
        ASSERT_EQ(files.size(), 1u);
        ov::msgfile::Message message;
        ASSERT_TRUE(ov::msgfile::ReadMsgFile(files[0], message).ok());
        std::optional<bool> highRes;
        for (const auto& name : message.namedProperties) {
            // Named properties are matched by their string name. The id they map to, combined with
            // the boolean type, gives the tag to look up.
            if (name.kind != ov::msgfile::NameKind::kString || name.name != u"HighRes") continue;
            const auto* property = ov::msgfile::FindProperty(
                message.properties, ov::msgfile::MakeTag(name.id, ov::msgfile::kPtBoolean));
            ASSERT_NE(property, nullptr);
            highRes = std::get<bool>(property->value);
        }
        // Fails when no HighRes name is present at all, not only when its value is wrong.
        ASSERT_TRUE(highRes.has_value());
        EXPECT_EQ(*highRes, high);
    }
}

}  // namespace
