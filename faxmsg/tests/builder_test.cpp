// CreateFaxMsg against the mail-system layer in a private prefix: every
// result code from a failing step, what becomes of the message for each
// combination of flags, what is stamped, and what an independent reader
// finds in the submitted file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovtest/require_tool.h"
#include "faxmsg/faxmsg.h"
#include "faxmsg/propset.h"
#include "faxmsg/rtf_codec.h"
#include "faxmsg/rtf_streams.h"
#include "ovmapi/faults.h"
#include "ovmapi/mapiform.h"
#include "ovmapi/mapiutil.h"
#include "ovmapi/provider.h"
#include "ovtest/scoped_env.h"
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


// Deleter for `Ptr`: calls Release on the interface, so each pointer taken from a MAPI
// out-parameter is released once when its holder leaves scope; a null pointer is skipped, so
// holders of calls that failed need no check.
struct Releaser {
    void operator()(IUnknown* object) const {
        if (object != nullptr) object->Release();
    }
};
template <class T>
using Ptr = std::unique_ptr<T, Releaser>;
// Deleter for `Buffer`: blocks handed out by HrGetOneProp, GetReceiveFolder and GetProps are
// returned through MAPIFreeBuffer.
struct BufferFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
template <class T>
using Buffer = std::unique_ptr<T, BufferFree>;
// Deleter for `Rows`: a row set from HrQueryAllRows is freed with FreeProws, which also frees each
// row's property array.
struct RowsFree {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using Rows = std::unique_ptr<SRowSet, RowsFree>;

// Binary mode keeps "\r\n" as two bytes, so the converter sees exactly the bytes that the tests
// later pass to ConvertTextToRtf for comparison.
void WriteFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fax job as the gateway fills it: class, subject, extended settings, two
// recipients, a body file and two attachments.
struct Job {
    // Every field starts as tagMsgSettings builds it; the constructor and AddRecipients fill it
    // in.
    tagMsgSettings settings;
    // Stays empty when the job is built without files.
    fs::path bodyFile;
    // The text has a line break, braces, a tab, a backslash and a byte above 0x7F, so the stored
    // RTF passes through each branch of the text-to-RTF conversion: break, escape, tab and hex.
    std::string bodyText =
        "Dear Ann,\r\nplease find the {order} attached.\r\n\tPrice: 12\x80 \\ net\r\n";
    // Each path is paired with the exact bytes written to it; the readback test compares the
    // stored attachment data against these bytes.
    std::vector<std::pair<fs::path, std::string>> attachments;

    // With `withFiles` false, only class and subject are set: no body file and no attachments, for
    // tests that need no file I/O.
    explicit Job(const fs::path& dir, bool withFiles = true) {
        settings.SetMsgClass(faxmsg::kClassGateway, 64);
        settings.SetSubject("Order 4711", 64);
        if (!withFiles) return;
        bodyFile = dir / "letter.bdy";
        WriteFile(bodyFile, bodyText);
        settings.SetBody(bodyFile.c_str(), 2047);
        // Marks the body set above as a file path to read, which is why a missing file later gives
        // 1012.
        settings.SetBodyFile(1);
        std::string binary;
        // 70000 bytes; over the first 256 values of n the factor 7 is odd, so n*7 mod 256 takes
        // every byte value and the content check covers all 256 of them.
        for (int n = 0; n < 70000; ++n) binary += static_cast<char>((n * 7 + n / 256) & 0xFF);
        // Order matters: index 0 is page1.fax and index 1 is notes.txt. The failure tests name the
        // path that failed by these indexes through GetAttach.
        attachments = {{dir / "page1.fax", binary}, {dir / "notes.txt", "short note\n"}};
        for (const auto& [path, bytes] : attachments) {
            WriteFile(path, bytes);
            settings.AddAttach(path.c_str());
        }
    }
    // The second recipient has an empty middle part; the readback test expects both strings back
    // unchanged as name and address.
    void AddRecipients() {
        settings.AddRecip("\"Ann Lee\"@\"Acme\"@555-0100");
        settings.AddRecip("\"Bob\"@\"\"@+49 30 1234");
    }
};

// Each test runs in its own prefix from PrefixTest, so the profile and store are private to the
// test.
class BuilderTest : public ovtest::PrefixTest {
protected:
    // Fault injection, the form host and the record of shown forms are global, so they are reset
    // before and after each test to keep one test's leftovers out of the next.
    void SetUp() override {
        ovmapi::faults::ClearAll();
        ovmapi::SetFormHost(nullptr);
        ovmapi::ClearShownForms();
        ASSERT_EQ(ovmapi::EnsureProfile(), S_OK);
    }
    void TearDown() override {
        ovmapi::faults::ClearAll();
        ovmapi::SetFormHost(nullptr);
        ovmapi::ClearShownForms();
    }

    // Seeds both outputs with values that CreateFaxMsg would not leave by chance. A test expecting
    // null or a given code then proves the call wrote them, e.g. "stale" must become nullptr.
    int Build(const tagMsgSettings& settings) {
        extended_ = 0x12345;
        failedFile_ = "stale";
        return CreateFaxMsg(nullptr, &settings, &extended_, &failedFile_);
    }

    // A session of the test's own to look at the store afterwards.
    struct View {
        Ptr<IMAPISession> session;
        Ptr<IMsgStore> store;
    };
    // Initializes MAPI for itself and sets `initialized_` so the destructor balances it. It logs
    // on to the default profile, reads each store's entry id and default flag, and opens the store
    // flagged default with write access. If none is flagged, `store` stays null.
    View Open() {
        View view;
        EXPECT_EQ(MAPIInitialize(nullptr), S_OK);
        initialized_ = true;
        IMAPISession* session = nullptr;
        EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, &session), S_OK);
        view.session.reset(session);
        IMAPITable* raw = nullptr;
        EXPECT_EQ(session->GetMsgStoresTable(0, &raw), S_OK);
        Ptr<IMAPITable> table(raw);
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                 nullptr, 0, &rows),
                  S_OK);
        Rows held(rows);
        // The second column's tag is checked first: a row without PR_DEFAULT_STORE carries an
        // error-typed value there, and its `b` would not be a flag.
        for (ULONG n = 0; rows != nullptr && n < rows->cRows; ++n) {
            if (rows->aRow[n].lpProps[1].ulPropTag != PR_DEFAULT_STORE ||
                !rows->aRow[n].lpProps[1].Value.b)
                continue;
            const SBinary& id = rows->aRow[n].lpProps[0].Value.bin;
            IMsgStore* store = nullptr;
            EXPECT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                            MDB_WRITE | MAPI_BEST_ACCESS, &store),
                      S_OK);
            view.store.reset(store);
        }
        return view;
    }
    // Uninitializes only when Open ran and the test has not already done so; looping tests call
    // MAPIUninitialize themselves and clear the flag each round.
    ~BuilderTest() override {
        if (initialized_) MAPIUninitialize();
    }

    // Reads a folder entry id property of the store, e.g. PR_IPM_SENTMAIL_ENTRYID, and opens that
    // folder. If the property cannot be read, null is returned after the failed expectation.
    static Ptr<IMAPIFolder> Folder(IMsgStore* store, ULONG entryIdTag) {
        LPSPropValue value = nullptr;
        EXPECT_EQ(HrGetOneProp(store, entryIdTag, &value), S_OK);
        Buffer<SPropValue> held(value);
        if (value == nullptr) return nullptr;
        ULONG type = 0;
        IUnknown* opened = nullptr;
        EXPECT_EQ(
            store->OpenEntry(value->Value.bin.cb, reinterpret_cast<LPENTRYID>(value->Value.bin.lpb),
                             &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &opened),
            S_OK);
        return Ptr<IMAPIFolder>(reinterpret_cast<IMAPIFolder*>(opened));
    }
    // A null message class asks for the default receive folder, where saved messages land.
    static Ptr<IMAPIFolder> Inbox(IMsgStore* store) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        EXPECT_EQ(store->GetReceiveFolder(nullptr, 0, &size, &id, nullptr), S_OK);
        Buffer<ENTRYID> held(id);
        ULONG type = 0;
        IUnknown* opened = nullptr;
        EXPECT_EQ(store->OpenEntry(size, id, &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &opened),
                  S_OK);
        return Ptr<IMAPIFolder>(reinterpret_cast<IMAPIFolder*>(opened));
    }
    // Counts through the contents table, so messages moved out, such as those submitted and then
    // moved to Sent Items, are not counted.
    static ULONG Count(IMAPIFolder* folder) {
        IMAPITable* raw = nullptr;
        EXPECT_EQ(folder->GetContentsTable(0, &raw), S_OK);
        Ptr<IMAPITable> table(raw);
        ULONG count = 0;
        EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
        return count;
    }
    // The only message of a folder.
    static Ptr<IMessage> OnlyMessage(IMAPIFolder* folder) {
        // Records a failure and returns null unless the contents table has exactly one row, so
        // callers then assert on the pointer.
        IMAPITable* raw = nullptr;
        EXPECT_EQ(folder->GetContentsTable(0, &raw), S_OK);
        Ptr<IMAPITable> table(raw);
        SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                 nullptr, 0, &rows),
                  S_OK);
        Rows held(rows);
        EXPECT_TRUE(rows != nullptr && rows->cRows == 1);
        if (rows == nullptr || rows->cRows != 1) return nullptr;
        const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
        ULONG type = 0;
        IUnknown* opened = nullptr;
        EXPECT_EQ(folder->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                    MAPI_BEST_ACCESS, &type, &opened),
                  S_OK);
        return Ptr<IMessage>(reinterpret_cast<IMessage*>(opened));
    }

    // Filled by CreateFaxMsg through the pointers that Build passes; `failedFile_` points into the
    // record, not into a copy.
    LONG extended_ = 0;
    const char* failedFile_ = nullptr;
    bool initialized_ = false;
};

// ---------------------------------------------------------------- errors
TEST(ErrorText, FormatsEveryCodeAndOnlyThose) {
    char buffer[512];
    // The extended error is printed as a signed decimal: 0x80040111 is 2147746065, minus 2^32
    // gives -2147221231.
    EXPECT_STREQ(GetErrorMSG(1001, MAPI_E_LOGON_FAILED, nullptr, buffer),
                 "ERROR(E1001) : Logon failed.\r\nExtended Error : -2147221231");
    // Code 1012 takes no file name, so the one given does not appear.
    EXPECT_STREQ(GetErrorMSG(1012, 0, "ignored", buffer),
                 "ERROR(E1012) : Failed on setting message body from file.\r\nExtended Error : 0");
    // Code 1006 always adds the File part; a null name gives empty quotes.
    EXPECT_STREQ(GetErrorMSG(1006, E_FAIL, nullptr, buffer),
                 "ERROR(E1006) : Failed on attaching file to message.\r\nExtended Error : "
                 "-2147467259 File : ''");
    EXPECT_STREQ(GetErrorMSG(1006, E_FAIL, "C:\\faxes\\a.fax", buffer),
                 "ERROR(E1006) : Failed on attaching file to message.\r\nExtended Error : "
                 "-2147467259 File : "
                 "'C:\\faxes\\a.fax'");
    // rfind with position 0 checks that the text starts with the prefix; every code from 1000 to
    // 1012 must carry "ERROR(E<code>) : ".
    for (unsigned code = 1000; code <= 1012; ++code) {
        std::string text = GetErrorMSG(code, 7, nullptr, buffer);
        char head[16];
        std::snprintf(head, sizeof head, "ERROR(E%u) : ", code);
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    }
    // Unknown codes give an empty string that overwrites the buffer: "old" must be gone, not left
    // in place.
    for (unsigned code : {0u, 999u, 1013u, 0xFFFFFFFFu}) {
        std::strcpy(buffer, "old");
        EXPECT_STREQ(GetErrorMSG(code, 5, "x", buffer), "") << code;
    }
}

TEST(ErrorText, BoundedFormCutsALongFileName) {
    std::string longName(5000, 'n');
    // The unbounded form writes the whole 5000-character name, so the buffer must hold it all.
    std::vector<char> big(6000);
    GetErrorMSG(1006, E_FAIL, longName.c_str(), big.data());
    EXPECT_EQ(std::string(big.data()),
              "ERROR(E1006) : Failed on attaching file to message.\r\nExtended Error : -2147467259 "
              "File : '" +
                  longName + "'");

    char small[48];
    // Filled with 'x' so a missing terminator or a short write would show in strlen.
    std::memset(small, 'x', sizeof small);
    // 48 bytes: 47 characters plus the terminator. This is the same text as the first 47
    // characters of the full message, and the call returns the buffer it was given.
    EXPECT_EQ(GetErrorMSGBounded(1006, E_FAIL, longName.c_str(), small, sizeof small), small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(std::string(small), std::string(big.data(), sizeof small - 1));
    char none[1] = {'x'};
    // A size of zero writes nothing at all, not even a terminator.
    EXPECT_EQ(GetErrorMSGBounded(1001, 0, nullptr, none, 0), none);
    EXPECT_EQ(none[0], 'x');
}

// ---------------------------------------------------------- result codes
// Each step of the build made to fail in turn: the code and the extended
// error it carries.
TEST_F(BuilderTest, EveryFailingStepGivesItsCodeAndExtendedError) {
    // `nth` picks which call of `operation` fails, since several operations are called more than
    // once in one build.
    struct Case {
        const char* operation;
        HRESULT fault;
        unsigned nth;
        int code;
        HRESULT extended;
        LONG attachment = 0;  // for 1006: the path that failed
    };
    // Where `extended` is E_FAIL while the injected fault differs, the builder reports E_FAIL of
    // its own for that step instead of passing the mail system's code on.
    const Case cases[] = {
        {"MAPIInitialize", MAPI_E_NOT_INITIALIZED, 1, 1000, MAPI_E_NOT_INITIALIZED},
        {"MAPILogonEx", MAPI_E_LOGON_FAILED, 1, 1001, MAPI_E_LOGON_FAILED},
        {"IMAPISession::OpenAddressBook", MAPI_E_NO_ACCESS, 1, 1008, MAPI_E_NO_ACCESS},
        {"IMAPISession::GetMsgStoresTable", MAPI_E_NOT_ENOUGH_MEMORY, 1, 1002,
         MAPI_E_NOT_ENOUGH_MEMORY},
        {"IMAPISession::OpenMsgStore", MAPI_E_NO_ACCESS, 1, 1002, MAPI_E_NO_ACCESS},
        {"IMsgStore::GetReceiveFolder", MAPI_E_NOT_FOUND, 1, 1003, MAPI_E_NOT_FOUND},
        {"IMsgStore::OpenEntry", MAPI_E_NO_ACCESS, 1, 1003, MAPI_E_NO_ACCESS},
        {"IMAPIFolder::CreateMessage", MAPI_E_DISK_ERROR, 1, 1004, MAPI_E_DISK_ERROR},
        {"IMsgStore::GetProps", MAPI_E_CORRUPT_STORE, 1, 1005, MAPI_E_CORRUPT_STORE},
        {"IMessage::GetIDsFromNames", MAPI_E_NO_SUPPORT, 1, 1005, MAPI_E_NO_SUPPORT},
        {"IMessage::SetProps", MAPI_E_CALL_FAILED, 1, 1005, MAPI_E_CALL_FAILED},
        {"IMessage::GetProps", MAPI_E_CALL_FAILED, 1, 1005,
         MAPI_E_CALL_FAILED},  // the RTF synchronisation
        {"IMessage::DeleteProps", MAPI_E_NO_ACCESS, 1, 1005, MAPI_E_NO_ACCESS},
        {"IAddrBook::CreateOneOff", MAPI_E_CALL_FAILED, 2, 1009, E_FAIL},
        {"OpenStreamOnFile", MAPI_E_NOT_FOUND, 1, 1012, MAPI_E_NOT_FOUND},  // the body file
        {"IMessage::OpenProperty", MAPI_E_NO_ACCESS, 1, 1012, MAPI_E_NO_ACCESS},
        {"IMessage::ModifyRecipients", MAPI_E_TOO_BIG, 1, 1009, MAPI_E_TOO_BIG},
        {"IMessage::CreateAttach", MAPI_E_NO_ACCESS, 1, 1006, E_FAIL},
        {"OpenStreamOnFile", MAPI_E_NOT_FOUND, 3, 1006, E_FAIL, 1},  // the second attachment
        {"IAttach::OpenProperty", MAPI_E_NO_ACCESS, 1, 1006, E_FAIL},
        {"IAttach::SetProps", MAPI_E_CALL_FAILED, 1, 1006, E_FAIL},
        {"IAttach::SaveChanges", MAPI_E_DISK_ERROR, 2, 1006, E_FAIL, 1},
        {"IStream::Commit", MAPI_E_DISK_ERROR, 2, 1012, MAPI_E_DISK_ERROR},  // the stored RTF body
        {"IStream::Commit", MAPI_E_DISK_ERROR, 3, 1006, E_FAIL},  // the first attachment's data
        {"IMessage::SubmitMessage", MAPI_E_NETWORK_ERROR, 1, 1010, MAPI_E_NETWORK_ERROR},
    };
    // Each case writes a fresh job into the same prefix; faults are cleared at the end so the next
    // case starts clean.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " #" + std::to_string(c.nth));
        Job job(prefix_.path());
        job.AddRecipients();
        ovmapi::faults::Inject(c.operation, c.fault, c.nth, 1);
        EXPECT_EQ(Build(job.settings), c.code);
        EXPECT_EQ(extended_, c.extended);
        // EXPECT_EQ on two const char* compares addresses, so this holds only when CreateFaxMsg
        // hands back the record's own pointer for the failed index.
        if (c.code == 1006) {
            // The record's own copy of the path that failed.
            EXPECT_EQ(failedFile_, job.settings.GetAttach(c.attachment));
        } else {
            EXPECT_EQ(failedFile_, nullptr);
        }
        // A failed build must never reach the transport.
        EXPECT_TRUE(PickupFiles().empty());
        ovmapi::faults::ClearAll();
    }
    // Nothing was left behind by any failed build.
    View view = Open();
    // Checked once, after every case, with a session the test opens itself.
    EXPECT_EQ(Count(Inbox(view.store.get()).get()), 0u);
}

TEST_F(BuilderTest, ProfileWithoutDefaultStoreOrNamedIdsFails) {
    Job job(prefix_.path(), false);
    job.AddRecipients();
    // Extended settings make the builder map the whole fax property set, not only its first
    // member.
    job.settings.SetExSettings(1);
    // The store creates only a few ids: the mapping of the whole set fails
    // and none of it is written.
    ASSERT_EQ(ovmapi::SetNamedPropertyLimit(20), S_OK);
    EXPECT_EQ(Build(job.settings), 1005);
    EXPECT_EQ(extended_, MAPI_W_ERRORS_RETURNED);  // what GetIDsFromNames answered
    // The limit goes back up before the next fault, so only the injected failure can stop the
    // second build.
    ASSERT_EQ(ovmapi::SetNamedPropertyLimit(0x7FFF), S_OK);
    ovmapi::faults::Inject("IMessage::GetIDsFromNames", MAPI_E_NO_SUPPORT, 1, 1);
    EXPECT_EQ(Build(job.settings), 1005);
    EXPECT_EQ(extended_, MAPI_E_NO_SUPPORT);
    ovmapi::faults::ClearAll();

    // Without a default store the build fails with 1002, the same code as a failing stores table
    // or store open.
    ASSERT_EQ(ovmapi::ClearDefaultStore(), S_OK);
    EXPECT_EQ(Build(job.settings), 1002);
    EXPECT_EQ(extended_, MAPI_E_NOT_FOUND);
}

TEST_F(BuilderTest, MissingOrLockedFilesAreReported) {
    {
        Job job(prefix_.path());
        job.AddRecipients();
        // The body file is removed after the job wrote it, so only the body read fails.
        fs::remove(job.bodyFile);
        EXPECT_EQ(Build(job.settings), 1012);
        EXPECT_EQ(extended_, MAPI_E_NOT_FOUND);
    }
    {
        Job job(prefix_.path());
        job.AddRecipients();
        // Appended as index 2, after the two files that exist, so the failure names index 2.
        job.settings.AddAttach((prefix_.path() / "gone.fax").c_str());
        EXPECT_EQ(Build(job.settings), 1006);
        EXPECT_EQ(extended_, E_FAIL);
        EXPECT_EQ(failedFile_, job.settings.GetAttach(2));
    }
    {
        // An attachment another program is writing cannot be read exclusively.
        Job job(prefix_.path());
        job.AddRecipients();
        IStream* writer = nullptr;
        // The writer is held open with STGM_WRITE while building; the build then fails on
        // notes.txt (index 1), and succeeds once the writer is released.
        ASSERT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_WRITE,
                                   job.attachments[1].first.c_str(), nullptr, &writer),
                  S_OK);
        Ptr<IStream> held(writer);
        EXPECT_EQ(Build(job.settings), 1006);
        EXPECT_EQ(failedFile_, job.settings.GetAttach(1));
        held.reset();
        EXPECT_EQ(Build(job.settings), 0);
    }
    // The null record is refused without touching the mail system.
    ovmapi::faults::ClearAll();
    LONG extended = 0;
    const char* failed = "x";
    // A null record gives 1005 with E_INVALIDARG and clears the failed-file pointer.
    EXPECT_EQ(CreateFaxMsg(nullptr, nullptr, &extended, &failed), 1005);
    EXPECT_EQ(extended, E_INVALIDARG);
    EXPECT_EQ(failed, nullptr);
    // No call to MAPIInitialize proves the refusal comes before the mail system is touched.
    EXPECT_EQ(ovmapi::faults::CallCount("MAPIInitialize"), 0u);
}

// ----------------------------------------------------------- disposition
TEST_F(BuilderTest, FlagsDecideWhatBecomesOfTheMessage) {
    // `formActions` are played in order by the scripted form host; the counts say where the
    // message ended up.
    struct Case {
        LONG flags;
        bool submitFails;
        std::vector<ovmapi::FormAction> formActions;
        int code;
        std::size_t pickup;  // files written by the transport
        ULONG inbox;         // saved in the receive folder
        std::size_t forms;   // forms shown
    };
    using A = ovmapi::FormAction;
    // Flags combine 8 (submit), 2 (save) and 4 (edit), as the case comments read them: 10 is 8|2,
    // 12 is 8|4 and 6 is 4|2.
    const Case cases[] = {
        {8, false, {}, 0, 1, 0, 0},            // submit
        {8, true, {}, 1010, 0, 0, 0},          // submit fails, nothing to fall back on
        {10, false, {}, 0, 1, 0, 0},           // submit, save only as fallback
        {10, true, {}, 0, 0, 1, 0},            // submit fails: saved
        {12, true, {A::Cancel}, 0, 0, 0, 1},   // submit fails: form, closed by the user
        {12, true, {A::Send}, 0, 1, 0, 1},     // submit fails: form, sent from there
        {2, false, {}, 0, 0, 1, 0},            // save
        {0, false, {}, 0, 0, 1, 0},            // nothing asked: save
        {6, false, {}, 0, 0, 1, 0},            // edit and save: save wins
        {4, false, {A::Cancel}, 0, 0, 0, 1},   // edit: closed without sending
        {4, false, {A::Save}, 0, 0, 1, 1},     // edit: saved from the form
        {4, false, {A::Fail}, 1007, 0, 0, 1},  // the form cannot be opened
    };
    // Counts finished rounds; the last check proves that all twelve cases ran.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) +
                     (c.submitFails ? " failing submission" : ""));
        // A new prefix and profile per case, so folder and pickup counts come from this case
        // alone.
        ovtest::TempPrefix prefix;  // every case on a fresh profile
        ASSERT_EQ(ovmapi::EnsureProfile(), S_OK);
        ovmapi::ClearShownForms();
        ovmapi::SetFormHost(ovmapi::MakeScriptedFormHost(c.formActions));
        Job job(prefix.path());
        job.AddRecipients();
        job.settings.SetFlags(c.flags);
        if (c.submitFails)
            ovmapi::faults::Inject("IMessage::SubmitMessage", MAPI_E_NETWORK_ERROR, 1, 1);
        EXPECT_EQ(Build(job.settings), c.code);
        // A plain success with no form and no failed submission must leave a non-negative extended
        // value.
        if (c.code == 0 && c.formActions.empty() && !c.submitFails) {
            EXPECT_GE(extended_, 0);
        }
        // A form closed by the user leaves the extended value at zero.
        if (!c.formActions.empty() && c.formActions[0] == A::Cancel) {
            EXPECT_EQ(extended_, 0);
        }
        if (c.code == 1007) {
            EXPECT_EQ(extended_, MAPI_E_CALL_FAILED);
        }
        ovmapi::faults::ClearAll();
        EXPECT_EQ(PickupFiles().size(), c.pickup);
        {
            View view = Open();
            EXPECT_EQ(Count(Inbox(view.store.get()).get()), c.inbox);
            // A submitted message with no form involved is moved to Sent Items, which is why the
            // inbox stays empty.
            if (c.pickup == 1 && c.formActions.empty()) {  // moved on to Sent Items
                EXPECT_EQ(Count(Folder(view.store.get(), PR_IPM_SENTMAIL_ENTRYID).get()), 1u);
            }
        }
        std::vector<ovmapi::FormShowing> shown = ovmapi::ShownForms();
        ASSERT_EQ(shown.size(), c.forms);
        if (!shown.empty()) {
            EXPECT_EQ(shown[0].messageClass, faxmsg::kClassGateway);
            EXPECT_EQ(shown[0].subject, "Order 4711");
            EXPECT_EQ(shown[0].recipients.size(), 2u);
            EXPECT_EQ(shown[0].attachments, (std::vector<std::string>{"page1.fax", "notes.txt"}));
            EXPECT_TRUE(shown[0].newMessage);
        }
        // Open initialized MAPI for this round; it is released here and the flag cleared so the
        // destructor does not release it again.
        MAPIUninitialize();
        initialized_ = false;
        ++round;
    }
    EXPECT_EQ(round, 12);
}

TEST_F(BuilderTest, FormFailuresGive1007) {
    for (const char* operation : {"IMAPISession::PrepareForm", "IMAPISession::ShowForm"}) {
        SCOPED_TRACE(operation);
        Job job(prefix_.path(), false);
        job.AddRecipients();
        job.settings.SetFlags(tagMsgSettings::kFlagMsgEdit);
        ovmapi::faults::Inject(operation, MAPI_E_NO_SUPPORT, 1, 1);
        EXPECT_EQ(Build(job.settings), 1007);
        EXPECT_EQ(extended_, MAPI_E_NO_SUPPORT);
        ovmapi::faults::ClearAll();
    }
    // Without a class the form of "IPM.Note" is opened.
    ovmapi::ClearShownForms();
    // A record with no class, no body and one bare number still builds; the edit flag shows the
    // form of the default class.
    tagMsgSettings plain;
    plain.AddRecip("555");
    plain.SetFlags(tagMsgSettings::kFlagMsgEdit);
    EXPECT_EQ(Build(plain), 0);
    ASSERT_EQ(ovmapi::ShownForms().size(), 1u);
    EXPECT_EQ(ovmapi::ShownForms()[0].messageClass, "IPM.Note");
}

// -------------------------------------------------------------- stamping
TEST_F(BuilderTest, StampsTheStandardAndFaxProperties) {
    // `res` of -1 means SetRes is not called; null strings mean their setter is not called.
    struct Case {
        const char* name;
        bool ex;
        const char* schedTime;
        bool schedFt;
        const char* cover;
        const char* formCover;
        const char* bill;
        LONG res;
    };
    const Case cases[] = {
        {"plain", false, nullptr, false, nullptr, nullptr, nullptr, -1},
        {"extended without schedule", true, nullptr, false, nullptr, nullptr, nullptr, 0},
        {"schedule as FILETIME", true, nullptr, true, "Standard", nullptr, "4711", 1},
        {"schedule as text", true, "2026-12-24 08:00:00", false, nullptr, "Letter", nullptr, 2},
    };
    // Compared field by field with what the store returns.
    const FILETIME when{0x89ABCDEF, 0x01DC0123};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovtest::TempPrefix prefix;
        ASSERT_EQ(ovmapi::EnsureProfile(), S_OK);
        tagMsgSettings settings;
        settings.SetFlags(tagMsgSettings::kFlagMsgSave);
        settings.AddRecip("\"Ann Lee\"@\"Acme\"@555-0100");
        settings.SetBody("Plain body", 100);
        if (c.ex) settings.SetExSettings(1);
        if (c.res != -1) settings.SetRes(c.res);
        if (c.cover) settings.SetCvrName(c.cover, 100);
        if (c.formCover) settings.SetFCvrName(c.formCover, 100);
        if (c.bill) settings.SetBillCode(c.bill, 100);
        if (c.schedFt) settings.SetSchedFT(&when);
        if (c.schedTime) settings.SetSchedTime(c.schedTime, 100);
        ASSERT_EQ(Build(settings), 0);

        View view = Open();
        Ptr<IMessage> message = OnlyMessage(Inbox(view.store.get()).get());
        ASSERT_TRUE(message);
        faxmsg::FaxPropTags tags;
        ASSERT_EQ(faxmsg::MapFaxPropertySet(view.store.get(), tags), S_OK);
        // Positions 0 to 8 are standard properties; the fax set starts at 9, so `fax + n` indexes
        // member n of the mapped set.
        std::vector<ULONG> wanted = {PR_MESSAGE_CLASS_A, PR_SUBJECT_A,      PR_NORMALIZED_SUBJECT_A,
                                     PR_BODY_A,          PR_SENSITIVITY,    PR_IMPORTANCE,
                                     PR_RTF_IN_SYNC,     PR_RTF_COMPRESSED, PR_SENTMAIL_ENTRYID};
        wanted.insert(wanted.end(), tags.tags.begin(), tags.tags.end());
        // Laid out as an SPropTagArray: the count first, then the tags.
        std::vector<ULONG> array(wanted.size() + 1);
        array[0] = static_cast<ULONG>(wanted.size());
        std::copy(wanted.begin(), wanted.end(), array.begin() + 1);
        ULONG count = 0;
        LPSPropValue raw = nullptr;
        // SUCCEEDED rather than S_OK, because GetProps warns when some tags are missing; those
        // come back with type PT_ERROR, which `has` tests.
        ASSERT_TRUE(SUCCEEDED(
            message->GetProps(reinterpret_cast<LPSPropTagArray>(array.data()), 0, &count, &raw)));
        Buffer<SPropValue> values(raw);
        auto has = [&](std::size_t i) { return PROP_TYPE(raw[i].ulPropTag) != PT_ERROR; };
        auto text = [&](std::size_t i) {
            return has(i) ? std::string(raw[i].Value.lpszA) : std::string("<none>");
        };
        const std::size_t fax = 9;
        // Without a class the message is "IPM.Note", and subject and normalized subject are empty.
        EXPECT_EQ(text(0), "IPM.Note");
        EXPECT_EQ(text(1), "");
        EXPECT_EQ(text(2), "");
        EXPECT_EQ(text(3), "Plain body");
        // Sensitivity 0 and importance 1 are stamped on every message.
        EXPECT_EQ(raw[4].Value.l, 0);
        EXPECT_EQ(raw[5].Value.l, 1);
        // The synchronisation left no RTF and said so.
        ASSERT_TRUE(has(6));
        EXPECT_EQ(raw[6].Value.b, 0);
        EXPECT_FALSE(has(7));
        // PR_SENTMAIL_ENTRYID is stamped even though the message is only saved.
        EXPECT_TRUE(has(8));
        ASSERT_TRUE(has(fax + faxmsg::kMsExchange01));
        EXPECT_EQ(raw[fax + faxmsg::kMsExchange01].Value.b, 0);
        // Without extended settings only MS_EXCHANGE_01 is written; every other member must be
        // absent.
        if (!c.ex) {
            // Only MS_EXCHANGE_01 of the whole set.
            for (std::size_t n = 1; n < faxmsg::kFaxPropCount; ++n)
                EXPECT_FALSE(has(fax + n)) << faxmsg::FaxPropDefs()[n].name8;
            continue;
        }
        EXPECT_EQ(text(fax + faxmsg::kOrvaneSign), "Orvane Extended Properties");
        // Unset strings are written as a single space, not left out.
        EXPECT_EQ(raw[fax + faxmsg::kCvrPage].Value.b != 0, c.formCover != nullptr);
        EXPECT_EQ(raw[fax + faxmsg::kHighRes].Value.b != 0, c.res > 0);
        EXPECT_EQ(text(fax + faxmsg::kCvrPageName), c.formCover ? c.formCover : " ");
        EXPECT_EQ(text(fax + faxmsg::kTmplName), c.cover ? c.cover : " ");
        EXPECT_EQ(text(fax + faxmsg::kBillCode), c.bill ? c.bill : " ");
        // A FILETIME schedule writes ScheduleFT and no ScheduleTime; otherwise ScheduleTime is
        // written (a space if unset) and ScheduleFT never is.
        if (c.schedFt) {
            EXPECT_FALSE(has(fax + faxmsg::kScheduleTime));
            ASSERT_TRUE(has(fax + faxmsg::kScheduleFT));
            EXPECT_EQ(raw[fax + faxmsg::kScheduleFT].Value.ft.dwLowDateTime, when.dwLowDateTime);
            EXPECT_EQ(raw[fax + faxmsg::kScheduleFT].Value.ft.dwHighDateTime, when.dwHighDateTime);
        } else {
            EXPECT_EQ(text(fax + faxmsg::kScheduleTime), c.schedTime ? c.schedTime : " ");
            EXPECT_FALSE(has(fax + faxmsg::kScheduleFT));
        }
        // These members are never written, in any case.
        for (faxmsg::FaxProp unwritten : {faxmsg::kFaxInfo1, faxmsg::kGWay, faxmsg::kOriginalFax})
            EXPECT_FALSE(has(fax + unwritten));
        MAPIUninitialize();
        initialized_ = false;
    }
}

// ---------------------------------------------- through independent readers
TEST_F(BuilderTest, BodyUnderAnotherCodePageNamesItAndItsCharacterSet) {
    // Skips the test when the external readers are not installed.
    OV_REQUIRE_TOOL(ReadersInstalled(), "node or the npm readers");
    // The code page variable is set to 1251 for this test only, so the builder converts the body
    // under it.
    ovtest::ScopedEnv codePage("ORVANE_CODEPAGE", "1251");
    Job job(prefix_.path());
    job.AddRecipients();
    // "Privet, mir" in code page 1251.
    job.bodyText = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0\r\n";
    WriteFile(job.bodyFile, job.bodyText);
    ASSERT_EQ(Build(job.settings), 0);

    const std::vector<fs::path> files = PickupFiles();
    ASSERT_EQ(files.size(), 1u);
    const json got = ReadFaxMsg(files[0]);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    // The body as the independent reader decompresses it.
    const std::string hex = got["rtfHex"].get<std::string>();
    // Two hex digits per byte; an odd trailing digit would be dropped.
    std::string rtf;
    for (std::size_t n = 0; n + 1 < hex.size(); n += 2)
        rtf += static_cast<char>(std::stoi(hex.substr(n, 2), nullptr, 16));
    // \ansicpg1251 follows \ansi directly, as the head builder adds it for Windows code pages
    // other than 1252.
    EXPECT_EQ(rtf.rfind("{\\rtf1\\ansi\\ansicpg1251\\deff0\\deftab720{\\fonttbl", 0), 0u) << rtf;
    // Character set 204 is what RtfCharsetForCodePage gives for 1251, and "Arial Cyr" is font 2's
    // description for that page.
    EXPECT_NE(rtf.find("{\\f2\\fswiss\\fcharset204{\\*\\fname Arial;}Arial Cyr;}"), std::string::npos)
        << rtf;
    // Each high byte becomes \'xx. The CR gives "\par " plus CR, its LF partner passes as itself,
    // and Finish adds the closing brace.
    EXPECT_NE(rtf.find("\\pard\\plain\\f2\\fs20 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2, "
                       "\\'ec\\'e8\\'f0\\par \r\n}"),
              std::string::npos)
        << rtf;
}

TEST_F(BuilderTest, SubmittedFaxReadsBackThroughIndependentReaders) {
    OV_REQUIRE_TOOL(ReadersInstalled(), "node or the npm readers");
    Job job(prefix_.path());
    job.AddRecipients();
    job.settings.SetRes(1);
    job.settings.SetCvrName("Standard", 100);
    job.settings.SetBillCode("4711", 100);
    const FILETIME when{0x13E17300, 0x01DDCA66};  // 2027-03-04 05:06:06 UTC
    job.settings.SetSchedFT(&when);
    ASSERT_EQ(Build(job.settings), 0);
    // A successful submission leaves a non-negative extended value.
    EXPECT_GE(extended_, 0);

    std::vector<fs::path> files = PickupFiles();
    ASSERT_EQ(files.size(), 1u);
    json got = ReadFaxMsg(files[0]);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["messageClass"], "IPM.Note.OVFAX.Submit");
    EXPECT_EQ(got["subject"], "Order 4711");
    // The plain body is a single space; the text goes only into the RTF.
    EXPECT_EQ(got["body"], " ");
    // The body is the compressed RTF of the body file, exactly.
    EXPECT_EQ(got["rtfHex"], Hex(faxmsg::ConvertTextToRtf(job.bodyText, 0)));
    ASSERT_EQ(got["recipients"].size(), 2u);
    // The recipient string is stored unchanged as both name and address.
    EXPECT_EQ(got["recipients"][0]["name"], "\"Ann Lee\"@\"Acme\"@555-0100");
    EXPECT_EQ(got["recipients"][0]["email"], "\"Ann Lee\"@\"Acme\"@555-0100");
    EXPECT_EQ(got["recipients"][1]["name"], "\"Bob\"@\"\"@+49 30 1234");
    for (const auto& recipient : got["recipients"]) EXPECT_EQ(recipient["addressType"], "ORVANE");
    ASSERT_EQ(got["attachments"].size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        // The stored file name is the path's last part; the content must match every byte written.
        EXPECT_EQ(got["attachments"][n]["fileName"], job.attachments[n].first.filename().string());
        EXPECT_EQ(got["attachments"][n]["contentHex"], Hex(job.attachments[n].second));
    }
    const json& named = got["named"];
    EXPECT_EQ(named["OrvaneSign"], "Orvane Extended Properties");
    EXPECT_EQ(named["HighRes"], true);
    // No form cover was set, so CVRPage is false; SetRes(1) made HighRes true.
    EXPECT_EQ(named["CVRPage"], false);
    EXPECT_EQ(named["MS_EXCHANGE_01"], false);
    EXPECT_EQ(named["TMPLName"], "Standard");
    EXPECT_EQ(named["CVRPageName"], " ");
    EXPECT_EQ(named["BillCode"], "4711");
    EXPECT_FALSE(named.contains("ScheduleTime"));
    EXPECT_EQ(named["ScheduleFT"], "Thu, 04 Mar 2027 05:06:06 GMT");
}

// The RTF stored from a body file reads back through our own reader too, as
// `mapistore show` uses it.
TEST_F(BuilderTest, SavedBodyReadsBackAsRtf) {
    // Three bodies: empty, a short line with a break, and 200000 'a' followed by two high bytes.
    for (const std::string& text :
         {std::string(), std::string("Hi\r\n"), std::string(200000, 'a') + "\x81\x82"}) {
        ovtest::TempPrefix prefix;
        ASSERT_EQ(ovmapi::EnsureProfile(), S_OK);
        tagMsgSettings settings;
        settings.SetFlags(tagMsgSettings::kFlagMsgSave);
        settings.AddRecip("555");
        fs::path body = prefix.path() / "body.txt";
        WriteFile(body, text);
        settings.SetBody(body.c_str(), 2047);
        settings.SetBodyFile(1);
        ASSERT_EQ(Build(settings), 0);
        View view = Open();
        Ptr<IMessage> message = OnlyMessage(Inbox(view.store.get()).get());
        ASSERT_TRUE(message);
        std::string rtf;
        ASSERT_EQ(faxmsg::HrReadRtfBody(message.get(), rtf), S_OK);
        // Even empty text stores the full head and the closing brace.
        EXPECT_EQ(rtf, faxmsg::ConvertTextToRtf(text, 0));
        // A limit of 10 bytes is below any head, so every body here is refused as too big.
        EXPECT_EQ(faxmsg::HrReadRtfBody(message.get(), rtf, 10), MAPI_E_TOO_BIG);
        MAPIUninitialize();
        initialized_ = false;
    }
}

}  // namespace
