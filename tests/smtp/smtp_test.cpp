// The SMTP transport against a real mail server (the private Postfix of
// scripts/ci/mailserver.sh on 127.0.0.1): what arrives in its Maildir is read
// with independent TNEF readers, and the queue is shown to lose nothing when
// the server goes away or the sender is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faxmsg/rtf_codec.h"
#include "ovmapi/mime.h"
#include "ovtest/temp_prefix.h"
#include "ovtnef/tnef.h"

// Handed to posix_spawn so the queue runner that gets killed inherits the test's environment, as
// the popen commands of Shell do on their own.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mf = ov::msgfile;
using nlohmann::json;

// Runs the command through the shell with stderr merged into stdout, so the returned text carries
// error messages too; the exit status goes to status only when asked for, and is -1 if the command
// did not end normally, such as when it was killed by a signal.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the command to finish and returns its wait status, which is decoded below.
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Single quotes keep a path with blanks, such as one under a temporary prefix, as one shell word.
std::string Quote(const std::string& text) { return "'" + text + "'"; }
std::string Bin(const char* program) { return Quote((ovtest::BinaryDirectory() / program).string()); }
// Callers append a subcommand to this: start, stop or dir.
std::string MailServer() { return std::string("bash ") + OV_SOURCE_DIR + "/scripts/ci/mailserver.sh"; }

// Reads the whole file as bytes; a missing file gives an empty string, which the WAL check below
// relies on.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts the private mail server, finds the Maildir the gateway address delivers into,
// and points the transport at it under a fresh sender domain.
class SmtpTest : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        int status = 0;
        std::string started = Shell(MailServer() + " start", &status);
        // Without a server the test is skipped locally, but under CI that counts as a failure.
        if (status != 0) {
            if (std::getenv("CI")) FAIL() << "the test mail server does not start: " << started;
            GTEST_SKIP() << "no test mail server (scripts/ci/mailserver.sh start, as root): " << started;
        }
        // dir prints the server's base directory with a trailing newline, which is trimmed before
        // mail/fax is appended.
        maildir_ = fs::path(Trimmed(Shell(MailServer() + " dir"))) / "mail" / "fax";
        // A domain of this test's own: every Message-ID it sends ends in it.
        std::random_device device;
        // Mails from earlier runs may still sit in the same Maildir; Delivered only counts
        // Message-IDs in this domain, so a count of 1 really means one mail from this test.
        domain_ = "run" + std::to_string(device()) + ".test";
        Configure("fax@fax.test");
    }

    // Strips only trailing CR and LF, so "/srv/mail\n" becomes "/srv/mail" and blanks are kept.
    static std::string Trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    // The port comes from ORVANE_SMTP_PORT, else 2525. extra is pasted raw into the shell line, so
    // it may carry a redirection such as "< /dev/null".
    void Configure(const std::string& gateway, const std::string& extra = "") {
        int status = 0;
        std::string out = Shell(Bin("mapistore") + " transport set --kind smtp --server 127.0.0.1 --port " +
                                    (std::getenv("ORVANE_SMTP_PORT") ? std::getenv("ORVANE_SMTP_PORT") : "2525") +
                                    " --sender client@" + domain_ + " --gateway " + gateway + " --retry 1 " + extra,
                                &status);
        ASSERT_EQ(status, 0) << out;
    }

    // Every send has Ann as its first recipient; the strings in more are raw shell fragments. The
    // combined output is kept in last_ for failure messages.
    int Send(const std::string& subject, const std::vector<std::string>& more = {}) {
        std::string command = Bin("ovfax") + " send --to 'Ann;Lee;Acme;555-0100' --subject " + Quote(subject);
        for (const std::string& m : more) command += " " + m;
        int status = 0;
        last_ = Shell(command, &status);
        return status;
    }

    // Mails of this test in the Maildir, by Message-ID.
    std::map<std::string, std::vector<fs::path>> Delivered() {
        // Keyed by Message-ID, so a fax delivered twice shows up as one key with two paths. The
        // error_code keeps a missing new or cur from throwing.
        std::map<std::string, std::vector<fs::path>> found;
        std::error_code ec;
        for (const char* sub : {"new", "cur"})
            for (const auto& entry : fs::directory_iterator(maildir_ / sub, ec)) {
                ovmapi::mime::IncomingMail mail;
                std::string error;
                std::string bytes = Slurp(entry.path());
                // Files that do not parse as mail are skipped rather than failing the scan.
                if (!ovmapi::mime::ParseMail(bytes, mail, error)) continue;
                if (mail.messageId.find("@" + domain_ + ">") == std::string::npos) continue;
                found[mail.messageId].push_back(entry.path());
            }
        return found;
    }

    // json::parse throws if mapistore prints an error instead of JSON, since Shell merges stderr
    // into the text.
    json Queue() { return json::parse(Shell(Bin("mapistore") + " queue --json")); }
    json Folder(const std::string& name) {
        return json::parse(Shell(Bin("mapistore") + " list " + Quote(name) + " --json"));
    }

    // Where the server stores mail for the gateway address; filled in SetUp.
    fs::path maildir_;
    // Random per test, e.g. "run123456.test"; it is the sender's domain and the filter in
    // Delivered.
    std::string domain_;
    // Output of the latest Send, shown when an assertion about it fails.
    std::string last_;
};

TEST_F(SmtpTest, OvfaxSendArrivesWithEveryFaxPropertyInTnef) {
    const fs::path work = prefix_.path() / "work";
    fs::create_directories(work);
    const std::string body = "Dear Ann,\r\nthe report is attached.\r\n";
    std::string scan;
    // 100000 deterministic but varied bytes: n=1 gives 131>>3 = 16 and n=2 gives 262>>3 = 32.
    for (int n = 0; n < 100000; ++n) scan += static_cast<char>((n * 131) >> 3);
    std::ofstream(work / "letter.txt", std::ios::binary) << body;
    std::ofstream(work / "scan.fax", std::ios::binary) << scan;
    // The subject carries a CR LF followed by a Bcc line; the checks below show it stays inside
    // the Subject header.
    ASSERT_EQ(Send("Quarterly report\r\nBcc: intruder@fax.test",
                   {"--to 'Bob;Berg;;+49 30 1234'", "--body-file " + Quote((work / "letter.txt").string()),
                    "--attach " + Quote((work / "scan.fax").string()), "--cover Standard", "--highres"}),
              0)
        << last_;

    auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), 1u) << last_;
    // One file for the single Message-ID: the fax was not delivered twice.
    ASSERT_EQ(delivered.begin()->second.size(), 1u);
    const std::string raw = Slurp(delivered.begin()->second[0]);
    // The CR LF of the subject became blanks; no header of its own, no
    // second recipient.
    EXPECT_NE(raw.find("\nSubject: Quarterly report  Bcc: intruder@fax.test\n"), std::string::npos) << raw.substr(0, 800);
    // No header line starts with Bcc:, so no hidden recipient was added.
    EXPECT_EQ(raw.find("\nBcc:"), std::string::npos);
    EXPECT_NE(raw.find("Delivered-To: fax@fax.test"), std::string::npos);

    ovmapi::mime::IncomingMail mail;
    std::string error;
    ASSERT_TRUE(ovmapi::mime::ParseMail(raw, mail, error)) << error;
    ASSERT_TRUE(mail.hasTnef);
    // The TNEF part is written out so that two external tools, tnef and ytnef, read it
    // independently of this code.
    const fs::path dat = work / "winmail.dat";
    std::ofstream(dat, std::ios::binary) << mail.tnef;

    // The expected lengths follow tnef's debug format: 27 is the 26 characters of "Orvane Extended
    // Properties" plus a terminating NUL, 9 is "Standard" plus its NUL, and a boolean shows as 4
    // bytes.
    std::string shown = Shell("tnef --debug -t " + Quote(dat.string()));
    EXPECT_NE(shown.find("= 'IPM.Note.OVFAX.Submit'"), std::string::npos) << shown.substr(0, 2000);
    EXPECT_NE(shown.find("name #0: 'OrvaneSign'\n\t#0 [len: 27] = 'Orvane Extended Properties'"), std::string::npos);
    EXPECT_NE(shown.find("name #0: 'TMPLName'\n\t#0 [len: 9] = 'Standard'"), std::string::npos);
    EXPECT_NE(shown.find("name #0: 'HighRes'\n\t#0 [len: 4] = true"), std::string::npos);
    EXPECT_NE(shown.find("name #0: 'MS_EXCHANGE_01'\n\t#0 [len: 4] = false"), std::string::npos);
    // Renders text the way tnef's debug output prints binary values, as "0x.. " per byte, so
    // address strings stored as binary can be searched for.
    auto hex = [](std::string_view text) {
        std::string out;
        char byte[8];
        for (unsigned char c : text) {
            std::snprintf(byte, sizeof byte, "0x%02x ", c);
            out += byte;
        }
        return out;
    };
    EXPECT_NE(shown.find(hex("ORVANE")), std::string::npos);
    EXPECT_NE(shown.find(hex("\"Ann Lee\"@\"Acme\"@555-0100")), std::string::npos);
    EXPECT_NE(shown.find(hex("\"Bob Berg\"@+49 30 1234")), std::string::npos);

    fs::create_directories(work / "tnef");
    // --body-pref=r picks the RTF body, which is saved as body.rtf in the directory given by -C.
    Shell("tnef --overwrite --save-body=body --body-pref=r -C " + Quote((work / "tnef").string()) + " " +
          Quote(dat.string()));
    EXPECT_EQ(Slurp(work / "tnef" / "body.rtf"), faxmsg::ConvertTextToRtf(body, 0));
    EXPECT_EQ(Slurp(work / "tnef" / "scan.fax"), scan);
    fs::create_directories(work / "ytnef");
    Shell("ytnef -f " + Quote((work / "ytnef").string()) + " " + Quote(dat.string()));
    EXPECT_EQ(Slurp(work / "ytnef" / "scan.fax"), scan);

    // A delivered fax leaves the queue and stays in Sent Items only.
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(Folder("Sent Items").size(), 1u);
    EXPECT_TRUE(Folder("Outbox").empty());
}

TEST_F(SmtpTest, RefusedForGoodReturnsToTheOutboxWithAReport) {
    Configure("refused@fax.test");
    // ovfax send exits 0 even though the server refuses; the refusal is recorded in the queue
    // entry, not in the send's status.
    ASSERT_EQ(Send("To nowhere"), 0) << last_;
    json queue = Queue();
    ASSERT_EQ(queue.size(), 1u) << queue.dump();
    EXPECT_EQ(queue[0]["state"], "failed");
    EXPECT_NE(queue[0]["last_error"].get<std::string>().find("550"), std::string::npos) << queue.dump();
    json outbox = Folder("Outbox");
    ASSERT_EQ(outbox.size(), 1u);
    json inbox = Folder("Inbox");
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
    EXPECT_EQ(inbox[0]["PR_SUBJECT"], "Undeliverable: To nowhere");
    EXPECT_EQ(inbox[0]["PR_MESSAGE_CLASS"], "REPORT.IPM.Note.NDR");
    EXPECT_TRUE(Delivered().empty());

    // Once the gateway is right, the same message goes.
    Configure("fax@fax.test");
    int status = 0;
    // The queue entry's message number is put back for retry; the run that follows must drain it
    // within 30 seconds.
    std::string out = Shell(Bin("mapistore") + " queue retry " + std::to_string(queue[0]["message"].get<long long>()), &status);
    ASSERT_EQ(status, 0) << out;
    out = Shell(Bin("mapistore") + " queue run --until-empty --timeout 30", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(Delivered().size(), 1u);
    EXPECT_TRUE(Folder("Outbox").empty());
}

TEST_F(SmtpTest, RequiredTlsThatTheServerDoesNotOfferKeepsTheMessageQueued) {
    // An empty password from /dev/null and required STARTTLS: the message must stay queued with an
    // error, not be marked failed or sent in the clear.
    Configure("fax@fax.test", "--starttls required --user faxuser --password-stdin < /dev/null");
    ASSERT_EQ(Send("Only over TLS"), 0) << last_;
    json queue = Queue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["state"], "queued");
    EXPECT_FALSE(queue[0]["last_error"].get<std::string>().empty());
    EXPECT_TRUE(Delivered().empty());
}

// The password arrives on stdin, so it never appears on a command line.
TEST_F(SmtpTest, PasswordIsStoredScrambledAndNeverShown) {
    int status = 0;
    std::string out = Shell("printf 'Secr3t-pw\\n' | " + Bin("mapistore") +
                                " transport set --user faxuser --password-stdin",
                            &status);
    ASSERT_EQ(status, 0) << out;
    std::string shown = Shell(Bin("mapistore") + " transport show --json");
    EXPECT_EQ(json::parse(shown)["password"], "set");
    EXPECT_EQ(shown.find("Secr3t-pw"), std::string::npos);
    // The -wal file is read too, because recent writes can still sit in the write-ahead log rather
    // than in the database file itself.
    std::string database = Slurp(prefix_.path() / "mapi" / "profile.db") + Slurp(prefix_.path() / "mapi" / "profile.db-wal");
    EXPECT_EQ(database.find("Secr3t-pw"), std::string::npos);
    EXPECT_NE(database.find("faxuser"), std::string::npos);  // the settings are there, only the password is hidden
}

// Four processes send at once while the server is away for part of the
// run; afterwards every fax has arrived exactly once.
TEST_F(SmtpTest, FourSendersAndAServerThatGoesAwayDeliverEveryFaxOnce) {
    // 4 senders with 6 faxes each: 24 faxes, each with a distinct subject such as "fax 2-5".
    constexpr int kSenders = 4;
    constexpr int kEach = 6;
    // With the server stopped, the early sends can only queue their faxes.
    Shell(MailServer() + " stop");
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                int status = 0;
                Shell(Bin("ovfax") + " send --to 'Ann;Lee;Acme;555-0100' --subject 'fax " + std::to_string(s) + "-" +
                          std::to_string(i) + "'",
                      &status);
                if (status != 0) ++failures;
            }
        });
    // The server comes back while the senders are still at it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int status = 0;
    std::string started = Shell(MailServer() + " start", &status);
    ASSERT_EQ(status, 0) << started;
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures.load(), 0);
    // A final run drains whatever the senders left in the queue.
    std::string out = Shell(Bin("mapistore") + " queue run --now --until-empty --timeout 60", &status);
    EXPECT_EQ(status, 0) << out;

    auto delivered = Delivered();
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kSenders * kEach));
    // 24 distinct Message-IDs with one file each: every fax arrived, none twice.
    for (const auto& [id, files] : delivered) EXPECT_EQ(files.size(), 1u) << id;
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(Folder("Sent Items").size(), static_cast<std::size_t>(kSenders * kEach));
}

// A sender killed in the middle of its work leaves its claims behind; the
// next sender takes them over and nothing is lost.
TEST_F(SmtpTest, SenderKilledMidDeliveryLosesNothing) {
    // 8 faxes, each with 2 << 20 = 2097152 random bytes (seed 7), so each delivery lasts long
    // enough to be interrupted.
    constexpr int kFaxes = 8;
    const fs::path big = prefix_.path() / "big.fax";
    {
        std::ofstream out(big, std::ios::binary);
        std::mt19937 random(7);
        for (int n = 0; n < 2 << 20; ++n) out.put(static_cast<char>(random()));
    }
    // The server is down while the faxes are sent, so all 8 are still queued when the runner
    // starts.
    Shell(MailServer() + " stop");
    for (int i = 0; i < kFaxes; ++i)
        ASSERT_EQ(Send("big " + std::to_string(i), {"--attach " + Quote(big.string())}), 0) << last_;
    int status = 0;
    // The comma operator runs the start first and then yields its status.
    ASSERT_EQ((Shell(MailServer() + " start", &status), status), 0);

    const std::string runner = (ovtest::BinaryDirectory() / "mapistore").string();
    // Spawned directly, not through Shell, because the pid is needed to kill it.
    std::vector<char*> argv = {const_cast<char*>(runner.c_str()), const_cast<char*>("queue"),
                               const_cast<char*>("run"), const_cast<char*>("--now"),
                               const_cast<char*>("--until-empty"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Kill it once it is busy: after the first delivery, before the last
    // (files are only counted here; reading them would take longer).
    auto count = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(maildir_ / "new", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    };
    // Polls every 2 ms, at most 3000 times, until a new file appears in new; after that the runner
    // is killed, even if nothing has arrived.
    const std::size_t before = count();
    for (int waited = 0; waited < 3000 && count() == before; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGKILL);
    // Reaping the child also confirms it died of the signal and did not finish on its own.
    int waitStatus = 0;
    waitpid(pid, &waitStatus, 0);
    EXPECT_TRUE(WIFSIGNALED(waitStatus));

    // A fresh runner must take over the claims the killed one left behind; 120 seconds allows for
    // eight 2 MiB deliveries.
    std::string out = Shell(Bin("mapistore") + " queue run --now --until-empty --timeout 120", &status);
    EXPECT_EQ(status, 0) << out;
    auto delivered = Delivered();
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kFaxes));
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(Folder("Sent Items").size(), static_cast<std::size_t>(kFaxes));
}

// A fax report from the fax server: its TNEF part gives the message its
// class and body in the Inbox.
TEST_F(SmtpTest, FaxReportFromAMaildirArrivesWithItsClassAndBody) {
    // A fax report built by hand: the last property's id 0x8000 matches the named-property entry,
    // which maps that id to the string name OrvaneSign.
    mf::Message report;
    const std::string text = "Fax to 555-0100: sent, 3 pages.";
    // The compressed RTF goes into the TNEF; show must give back this uncompressed text.
    std::string rtf = faxmsg::ConvertTextToRtf(text, 0);
    report.properties = {
        {0x001A001E, std::string("IPM.Document.Kestrin_Report")},
        {0x0037001E, std::string("FAX report: Quarterly report")},
        {0x1000001E, text},
        {0x10090102, faxmsg::CompressRtf(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()))},
        {0x8000001E, std::string("Orvane Extended Properties")},
    };
    report.namedProperties = {{0x8000, mf::kPsPublicStrings, mf::NameKind::kString, 0, u"OrvaneSign"}};
    mf::Bytes tnef;
    ASSERT_TRUE(ov::tnef::BuildTnef(report, tnef).ok());
    ovmapi::mime::OutgoingMail mail;
    mail.from = "faxserver@fax.test";
    mail.to = "client@" + domain_;
    mail.subject = "FAX report: Quarterly report";
    mail.charset = "windows-1252";
    mail.messageId = "<report.1@fax.test>";
    mail.date = ovmapi::mime::MailDate(1800000000);
    mail.body = text;
    mail.tnef.assign(tnef.begin(), tnef.end());

    const fs::path box = prefix_.path() / "reports";
    for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(box / sub);
    // One report with TNEF and one plain mail, so fetch must file 2 and count 1 with TNEF.
    std::ofstream(box / "new" / "1800000000.1.faxgw", std::ios::binary) << ovmapi::mime::BuildMail(mail);
    std::ofstream(box / "new" / "1800000001.2.faxgw", std::ios::binary)
        << "From: someone@fax.test\r\nSubject: plain\r\n\r\njust text\r\n";

    int status = 0;
    std::string out = Shell(Bin("mapistore") + " fetch --maildir " + Quote(box.string()) + " --json", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(json::parse(out)["filed"], 2);
    EXPECT_EQ(json::parse(out)["with_tnef"], 1);
    json inbox = Folder("Inbox");
    ASSERT_EQ(inbox.size(), 2u) << inbox.dump();
    json faxReport;
    // Both messages land in the Inbox; the report is picked out by the class set in its TNEF.
    for (const json& m : inbox)
        if (m["PR_MESSAGE_CLASS"] == "IPM.Document.Kestrin_Report") faxReport = m;
    ASSERT_FALSE(faxReport.is_null()) << inbox.dump();
    json shown = json::parse(Shell(Bin("mapistore") + " show " + faxReport["PR_ENTRYID"].get<std::string>() + " --json"));
    EXPECT_EQ(shown["rtf"], rtf) << shown.dump();
    EXPECT_NE(shown.dump().find("Orvane Extended Properties"), std::string::npos);
    // Fetched once: a second fetch files nothing more.
    out = Shell(Bin("mapistore") + " fetch --maildir " + Quote(box.string()) + " --json", &status);
    // The files of the first fetch are not filed again.
    EXPECT_EQ(json::parse(out)["filed"], 0) << out;
}

}  // namespace
