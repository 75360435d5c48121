/*
 * Provides the ExtensionTest fixture. SetUp opens the inbox and installs scripted message-box,
 * dialog and form presenters, and TearDown undoes this in reverse. NewExtension loads the library
 * lazily, creates the TestHost once and records every object from the entry point for release.
 * InstallIn builds on it to install an extension, fetch its commands and events faces and install
 * the commands. The other helpers write contacts and reports into the inbox, set the host
 * selection, and look up folders and items through MAPI tables.
 */
#include "fixture.h"

#include "faxmsg/propset.h"
#include "ovmapi/mapitags.h"

namespace faxtest {

namespace {

// First long id of each group: display name, address type, address, entry id.
constexpr LONG kGroupIds[4][4] = {{0x8084, 0x8082, 0x8083, 0x8085},
                                  {0x80B4, 0x80B2, 0x80B3, 0x80B5},
                                  {0x80C4, 0x80C2, 0x80C3, 0x80C5},
                                  {0x80D4, 0x80D2, 0x80D3, 0x80D5}};

}  // namespace

void ExtensionTest::SetUp() {
    // The base runs first because store_ and session_ are used just below and by every helper.
    MapiTest::SetUp();
    folder_ = OpenInbox(store_.get());
    ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter());
    ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter());
    // Cleared so boxes, dialogs or forms recorded by an earlier test are not read back as this
    // test's.
    ov::ClearShownMessageBoxes();
    ov::ClearShownDialogs();
    ovmapi::SetFormHost(ovmapi::MakeScriptedFormHost({}));
    ovmapi::ClearShownForms();
}

void ExtensionTest::TearDown() {
    // Extensions are released before the host and folder they were created with go away. The
    // library is freed only after this, since releasing an object runs code that lives in it.
    for (LPEXCHEXT extension : extensions_) extension->Release();
    extensions_.clear();
    host_.reset();
    folder_.reset();
    ov::SetMessageBoxPresenter(nullptr);
    ov::SetDialogPresenter(nullptr);
    ov::SetScreenForTesting(std::nullopt);
    ovmapi::SetFormHost(nullptr);
    if (module_ != nullptr) FreeLibrary(module_);
    MapiTest::TearDown();
}

// The language goes into ovclient.ini before loading because the library reads it only at load
// time.
void ExtensionTest::LoadLibrary(const char* language) {
    if (language != nullptr) WritePrivateProfileStringA("Options", "Language", language, "ovclient.ini");
    module_ = LoadLibraryA((ovtest::BinaryDirectory() / "faxext.so").c_str());
    // GetLastError is streamed so a failed load shows its cause.
    ASSERT_NE(module_, nullptr) << GetLastError();
    entry_ = reinterpret_cast<LPFNEXCHEXTENTRY>(GetProcAddress(module_, "ExchEntryPoint"));
    ASSERT_NE(entry_, nullptr);
}

LPEXCHEXT ExtensionTest::NewExtension() {
    // Every object is pushed to extensions_ and released once in TearDown, so a test must balance
    // any extra reference it takes itself.
    if (module_ == nullptr) LoadLibrary();
    // Created only once; a test that replaces host_ makes later calls install into the new host.
    if (!host_) host_ = std::make_unique<TestHost>(session_.get(), store_.get(), folder_.get());
    LPEXCHEXT extension = entry_();
    if (extension != nullptr) extensions_.push_back(extension);
    return extension;
}

HRESULT ExtensionTest::Install(LPEXCHEXT extension, ULONG context) {
    return extension->Install(host_.get(), context, 0);
}

ExtensionTest::Installed ExtensionTest::InstallIn(ULONG context, UINT base) {
    Installed result;
    LPEXCHEXT extension = NewExtension();
    // If the entry point returns null, the default Installed is returned and nothing else is
    // attempted.
    if (extension == nullptr) return result;
    result.installResult = Install(extension, context);
    void* commands = nullptr;
    void* events = nullptr;
    // The results are not checked: a missing face leaves its pointer empty, and commandsResult
    // then keeps its default.
    extension->QueryInterface(IID_IExchExtCommands, &commands);
    extension->QueryInterface(IID_IExchExtUserEvents, &events);
    // reset adopts the reference QueryInterface added, so each face is released when the Installed
    // result goes away.
    result.commands.reset(static_cast<IExchExtCommands*>(commands));
    result.events.reset(static_cast<IExchExtUserEvents*>(events));
    // The base is in/out: InstallCommands advances it by one for each command it adds.
    result.base = base;
    if (result.commands) {
        result.commandsResult =
            result.commands->InstallCommands(host_.get(), host_->window, host_->menuBar, &result.base,
                                             host_->toolbars.data(), static_cast<UINT>(host_->toolbars.size()), 0);
    }
    return result;
}

// Creates a contact in the inbox with a fixed name, company and phone, and optionally a
// department. For each group it resolves four named properties with MAPI_CREATE, then saves and
// returns the entry id. group indexes kGroupIds and must lie between 0 and 3.
std::vector<BYTE> ExtensionTest::SaveContact(const char* messageClass,
                                             const std::vector<std::pair<int, AddressGroup>>& groups,
                                             const char* department) {
    IMessage* raw = nullptr;
    EXPECT_EQ(folder_->CreateMessage(nullptr, 0, &raw), S_OK);
    Ref<IMessage> message(raw);
    std::vector<SPropValue> values = {mapitest::String8(PR_MESSAGE_CLASS_A, messageClass),
                                      mapitest::String8(PR_DISPLAY_NAME_A, "Contact"),
                                      mapitest::String8(PR_GIVEN_NAME_A, "Anna"),
                                      mapitest::String8(PR_SURNAME_A, "Berg"),
                                      mapitest::String8(PR_COMPANY_NAME_A, "Berg AG"),
                                      mapitest::String8(PROP_TAG(PT_STRING8, 0x3A08), "+49 30 1234")};
    if (department != nullptr) values.push_back(mapitest::String8(PROP_TAG(PT_STRING8, 0x3A18), department));
    // Provides storage for the entry-id bytes that the binary values point to until SetProps.
    std::vector<std::vector<BYTE>> keep;
    keep.reserve(groups.size());
    // A local copy because MAPINAMEID takes a non-const GUID pointer.
    GUID set = PSETID_Address;
    for (const auto& [group, address] : groups) {
        MAPINAMEID names[4];
        LPMAPINAMEID pointers[4];
        for (int i = 0; i < 4; ++i) {
            names[i] = MAPINAMEID{&set, MNID_ID, {kGroupIds[group][i]}};
            pointers[i] = &names[i];
        }
        LPSPropTagArray ids = nullptr;
        EXPECT_EQ(message->GetIDsFromNames(4, pointers, MAPI_CREATE, &ids), S_OK);
        mapitest::Buffer<SPropTagArray> held(ids);
        // GetIDsFromNames returns tags typed PT_UNSPECIFIED, so each one is given PT_STRING8 or
        // PT_BINARY before use.
        values.push_back(mapitest::String8(CHANGE_PROP_TYPE(ids->aulPropTag[0], PT_STRING8), address.displayName.c_str()));
        values.push_back(mapitest::String8(CHANGE_PROP_TYPE(ids->aulPropTag[1], PT_STRING8), address.addressType.c_str()));
        values.push_back(mapitest::String8(CHANGE_PROP_TYPE(ids->aulPropTag[2], PT_STRING8), address.address.c_str()));
        // An empty entry id writes no fourth property for that group.
        if (!address.entryId.empty()) {
            keep.push_back(address.entryId);
            values.push_back(mapitest::Binary(CHANGE_PROP_TYPE(ids->aulPropTag[3], PT_BINARY), keep.back()));
        }
    }
    EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    // KEEP_OPEN_READWRITE keeps the message usable so PR_ENTRYID can be read after the save.
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    mapitest::Buffer<SPropValue> held(id);
    // Returns an empty vector if no entry id could be read.
    return id ? mapitest::BinaryOf(*id) : std::vector<BYTE>();
}

// Writes the message class, status, page count and kind as long properties, and the body when
// given, then returns the saved entry id in the same way as SaveContact.
std::vector<BYTE> ExtensionTest::SaveReport(const char* messageClass, const char* body, LONG status, LONG pages,
                                            LONG kind) {
    IMessage* raw = nullptr;
    EXPECT_EQ(folder_->CreateMessage(nullptr, 0, &raw), S_OK);
    Ref<IMessage> message(raw);
    std::vector<SPropValue> values = {mapitest::String8(PR_MESSAGE_CLASS_A, messageClass),
                                      mapitest::Long(PROP_TAG(PT_LONG, 0x6A00), status),
                                      mapitest::Long(PROP_TAG(PT_LONG, 0x6A01), pages),
                                      mapitest::Long(PROP_TAG(PT_LONG, 0x6A02), kind)};
    if (body != nullptr) values.push_back(mapitest::String8(PR_BODY_A, body));
    EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    mapitest::Buffer<SPropValue> held(id);
    return id ? mapitest::BinaryOf(*id) : std::vector<BYTE>();
}

// Replaces the whole selection. Every id is given the MAPI_MESSAGE type, and an empty list clears
// it.
void ExtensionTest::Select(const std::vector<std::vector<BYTE>>& entryIds) {
    host_->selection.clear();
    for (const auto& id : entryIds) host_->selection.emplace_back(id, MAPI_MESSAGE);
}

// Opens the IPM subtree, scans its hierarchy table for a direct child folder with this exact
// display name, and opens it with MAPI_MODIFY. Returns null when nothing matches or any step
// fails.
ExtensionTest::Ref<IMAPIFolder> ExtensionTest::FolderNamed(const char* name) {
    std::vector<BYTE> subtree = StoreProp(store_.get(), PR_IPM_SUBTREE_ENTRYID);
    ULONG type = 0;
    LPUNKNOWN raw = nullptr;
    if (FAILED(store_->OpenEntry(static_cast<ULONG>(subtree.size()), reinterpret_cast<LPENTRYID>(subtree.data()),
                                 nullptr, 0, &type, &raw))) {
        return nullptr;
    }
    Ref<IMAPIFolder> top(mapitest::As<IMAPIFolder>(raw));
    LPMAPITABLE table = nullptr;
    if (FAILED(top->GetHierarchyTable(0, &table))) return nullptr;
    Ref<IMAPITable> held(table);
    SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_A, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows))) {
        return nullptr;
    }
    mapitest::Rows heldRows(rows);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        // The comparison is exact and case-sensitive, and the first match wins.
        if (std::string(rows->aRow[i].lpProps[0].Value.lpszA) != name) continue;
        const SBinary& id = rows->aRow[i].lpProps[1].Value.bin;
        LPUNKNOWN folder = nullptr;
        if (FAILED(store_->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_MODIFY, &type, &folder))) {
            return nullptr;
        }
        return Ref<IMAPIFolder>(mapitest::As<IMAPIFolder>(folder));
    }
    return nullptr;
}

// Returns the entry ids of every item in the folder's contents table, or an empty list if the
// table cannot be read.
std::vector<std::vector<BYTE>> ExtensionTest::ItemsOf(IMAPIFolder* folder) {
    std::vector<std::vector<BYTE>> items;
    LPMAPITABLE table = nullptr;
    if (FAILED(folder->GetContentsTable(0, &table))) return items;
    Ref<IMAPITable> held(table);
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows))) {
        return items;
    }
    mapitest::Rows heldRows(rows);
    for (ULONG i = 0; i < rows->cRows; ++i) items.push_back(mapitest::BinaryOf(rows->aRow[i].lpProps[0]));
    return items;
}

// Gives the recorded box texts as UTF-8, in the order the boxes were shown.
std::vector<std::string> ExtensionTest::BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : ov::ShownMessageBoxes()) texts.push_back(ov::AnsiToUtf8(box.text));
    return texts;
}

}  // namespace faxtest
