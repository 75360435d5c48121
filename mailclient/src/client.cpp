// The client's model over the mail-system layer: one session on the default
// profile for the life of the client, the default store, and the form host
// set for this process, so every form the form manager opens here (the
// client's own, an extension's) is played by the client.
#include "mailclient/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "faxtiff/canvas.h"
#include "faxtiff/faxtiff.h"
#include "mailclient/extensions.h"
#include "mailclient/forms.h"
#include "mapi_ptr.h"
#include "message.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"

namespace mailclient {

// Formats a result as "0x" and eight upper-case hexadecimal digits, then adds a space and the
// layer's name for the code when ResultName knows one; otherwise the digits stand alone.
std::string ResultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    const char* name = ovmapi::ResultName(hr);
    return name ? std::string(text) + " " + name : text;
}

// Entry identifiers travel through the front ends as hexadecimal text; IdFromHex turns that text
// back into bytes.
std::string HexId(const void* bytes, std::size_t size) {
    return ovmapi::HexFromBin(static_cast<const BYTE*>(bytes), size);
}

// Refuses empty text, an odd number of digits and more than 1024 digits (512 bytes) before
// converting. For example, "0A1B" gives the two bytes 0x0A and 0x1B, while "0A1" is refused for
// its odd length.
std::optional<std::vector<unsigned char>> IdFromHex(const std::string& text) {
    std::vector<BYTE> bytes;
    if (text.empty() || text.size() % 2 != 0 || text.size() > 1024 || !ovmapi::BinFromHex(text, bytes))
        return std::nullopt;
    return bytes;
}

// Holds the session and store for the client's life. The destructor releases the store first, logs
// off and drops the session next, and uninitializes the layer last, and only if MAPIInitialize
// succeeded, so a half-finished LogOn is unwound just as far as it got.
struct Client::Handles {
    bool initialized = false;
    Ptr<IMAPISession> session;
    Ptr<IMsgStore> store;
    ~Handles() {
        store.reset();
        if (session) session->Logoff(0, 0, 0);
        session.reset();
        if (initialized) MAPIUninitialize();
    }
};

Client::Client() : handles_(std::make_unique<Handles>()) {}

Client::~Client() {
    forms_->CloseAll();
    extensions_.reset();
    ovmapi::SetFormHost(nullptr);
}

// Steps run in a fixed order: initialize the layer, log on to the default profile, open the
// default store, show the Inbox, then create the form host and register it. Each failure sets
// error and returns null, and the partly built client is destroyed on the way out.
std::unique_ptr<Client> Client::LogOn(std::string& error, OpenOptions options) {
    std::unique_ptr<Client> client(new Client());
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) {
        error = "cannot start the mail system: " + ResultText(hr);
        return nullptr;
    }
    client->handles_->initialized = true;
    IMAPISession* session = nullptr;
    hr = MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &session);
    if (FAILED(hr)) {
        error = "cannot log on to the default profile: " + ResultText(hr);
        return nullptr;
    }
    client->handles_->session.reset(session);
    // OpenDefaultStore needs the session set on the line above.
    if (auto problem = client->OpenDefaultStore()) {
        error = problem->text;
        return nullptr;
    }
    // As a mail client starts: the viewer shows the Inbox, so the commands
    // that act on the open folder (New FAX among them) have one. A store
    // without an Inbox still opens, with no folder shown.
    (void)client->OpenFolder("Inbox");
    // The form host is created only after the store is open, because forms resolve and save
    // against it.
    client->forms_ = std::make_unique<FormRuntime>(*client, options);
    // The form host is shared (not owned) by the mail-system layer; the
    // client takes it back before it goes.
    ovmapi::SetFormHost(std::shared_ptr<ovmapi::FormHost>(client->forms_.get(), [](ovmapi::FormHost*) {}));
    return client;
}

// Reads the session's store table, filtered by a bitmask restriction to rows whose
// PR_RESOURCE_FLAGS has STATUS_DEFAULT_STORE set, and opens the first such row for writing. Rows
// frees the row set on every return.
std::optional<Error> Client::OpenDefaultStore() {
    IMAPITable* raw = nullptr;
    HRESULT hr = handles_->session->GetMsgStoresTable(0, &raw);
    if (FAILED(hr)) return Error{"cannot read the stores: " + ResultText(hr)};
    Ptr<IMAPITable> table(raw);
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    SRestriction restriction{};
    restriction.rt = RES_BITMASK;
    restriction.res.resBitMask = {BMR_NEZ, PR_RESOURCE_FLAGS, STATUS_DEFAULT_STORE};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0, &rows);
    if (FAILED(hr)) return Error{"cannot read the stores: " + ResultText(hr)};
    Rows held(rows);
    // A profile whose table has no flagged row is an error rather than falling back to some other
    // store.
    if (rows->cRows == 0) return Error{"the profile has no default store"};
    const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
    IMsgStore* store = nullptr;
    hr = handles_->session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                         MDB_WRITE | MAPI_BEST_ACCESS, &store);
    if (FAILED(hr)) return Error{"cannot open the default store: " + ResultText(hr)};
    handles_->store.reset(store);
    return std::nullopt;
}

IMAPISession* Client::Session() const { return handles_->session.get(); }
IMsgStore* Client::Store() const { return handles_->store.get(); }

// --------------------------------------------------------------- viewer
std::vector<FolderInfo> Client::Folders() {
    std::vector<FolderInfo> folders;
    IUnknown* opened = nullptr;
    ULONG type = 0;
    // An empty entry identifier opens the store's root folder.
    if (FAILED(Store()->OpenEntry(0, nullptr, nullptr, 0, &type, &opened))) return folders;
    Ptr<IMAPIFolder> root(reinterpret_cast<IMAPIFolder*>(opened));
    IMAPITable* raw = nullptr;
    // CONVENIENT_DEPTH lists every level below the root with a PR_DEPTH column, which the path
    // building below depends on.
    if (FAILED(root->GetHierarchyTable(CONVENIENT_DEPTH, &raw))) return folders;
    Ptr<IMAPITable> table(raw);
    SizedSPropTagArray(5, columns) = {5, {PR_DISPLAY_NAME_A, PR_DEPTH, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
        return folders;
    Rows held(rows);
    std::vector<std::string> path;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SPropValue* v = rows->aRow[r].lpProps;
        FolderInfo folder;
        // A column the provider cannot supply comes back with another property type, so each value
        // is type-checked and given a default: an empty name, depth 1, or zero counts.
        folder.name = PROP_TYPE(v[0].ulPropTag) == PT_STRING8 ? ov::AnsiToUtf8(v[0].Value.lpszA) : "";
        folder.depth = PROP_TYPE(v[1].ulPropTag) == PT_LONG ? v[1].Value.l : 1;
        folder.messages = PROP_TYPE(v[2].ulPropTag) == PT_LONG ? v[2].Value.l : 0;
        folder.unread = PROP_TYPE(v[3].ulPropTag) == PT_LONG ? v[3].Value.l : 0;
        if (PROP_TYPE(v[4].ulPropTag) == PT_BINARY) folder.entryId = HexId(v[4].Value.bin.lpb, v[4].Value.bin.cb);
        // path holds the names of the current folder's ancestors. It is cut to depth-1 entries and
        // then gets this name. For example, "Top" at depth 1 gives "Top", and "Inbox" at depth 2
        // keeps "Top" and gives "Top/Inbox". This works only while parents come before their
        // children in the table.
        path.resize(static_cast<std::size_t>(std::max(folder.depth - 1, 0)));
        path.push_back(folder.name);
        for (const std::string& part : path) folder.path += (folder.path.empty() ? "" : "/") + part;
        folders.push_back(std::move(folder));
    }
    return folders;
}

// Matches the display name, the slash path or the hexadecimal entry identifier, ignoring case. The
// first folder in hierarchy order wins, so with two folders of the same name the later one is
// reachable only by its path or its identifier.
std::optional<std::vector<unsigned char>> Client::FolderIdByName(const std::string& name) {
    for (const FolderInfo& folder : Folders())
        if (ov::EqualsNoCase(folder.name, name) || ov::EqualsNoCase(folder.path, name) ||
            ov::EqualsNoCase(folder.entryId, name))
            return IdFromHex(folder.entryId);
    return std::nullopt;
}

// Only remembers the folder's identifier and path; the folder itself is opened anew by each later
// call. Opening a folder clears the selection, and extensions are told through SelectionChanged.
std::optional<Error> Client::OpenFolder(const std::string& folder) {
    for (const FolderInfo& info : Folders())
        if (ov::EqualsNoCase(info.name, folder) || ov::EqualsNoCase(info.path, folder) ||
            ov::EqualsNoCase(info.entryId, folder)) {
            openFolderId_ = info.entryId;
            openFolderName_ = info.path;
            selection_.clear();
            if (extensions_) extensions_->SelectionChanged();
            return std::nullopt;
        }
    return Error{"there is no folder \"" + folder + "\""};
}

namespace {

// When hex is not a valid identifier, the error text says no folder is open, because Items passes
// openFolderId_, which is empty until a folder is opened.
Ptr<IMAPIFolder> OpenFolderById(IMsgStore* store, const std::string& hex, std::string& error) {
    auto id = IdFromHex(hex);
    if (!id) {
        error = "no folder is open";
        return nullptr;
    }
    IUnknown* opened = nullptr;
    ULONG type = 0;
    HRESULT hr = store->OpenEntry(static_cast<ULONG>(id->size()), reinterpret_cast<LPENTRYID>(id->data()), nullptr,
                                  MAPI_BEST_ACCESS, &type, &opened);
    // An entry that opens but is not a folder is released and reported as not found.
    if (FAILED(hr) || type != MAPI_FOLDER) {
        if (opened) opened->Release();
        error = "cannot open the folder: " + ResultText(FAILED(hr) ? hr : MAPI_E_NOT_FOUND);
        return nullptr;
    }
    return Ptr<IMAPIFolder>(reinterpret_cast<IMAPIFolder*>(opened));
}

}  // namespace

// Returns one page of the open folder's contents. page.total is always the whole count, so a
// caller can page through the folder.
ItemPage Client::Items(std::size_t offset, std::size_t count, std::optional<Error>* error, bool oldestFirst) {
    ItemPage page;
    page.offset = offset;
    std::string problem;
    Ptr<IMAPIFolder> folder = OpenFolderById(Store(), openFolderId_, problem);
    auto fail = [&](std::string text) {
        if (error) *error = Error{std::move(text)};
        return page;
    };
    if (!folder) return fail(problem);
    IMAPITable* raw = nullptr;
    HRESULT hr = folder->GetContentsTable(0, &raw);
    if (FAILED(hr)) return fail("cannot read the folder: " + ResultText(hr));
    Ptr<IMAPITable> table(raw);
    // The order of these columns fixes the v[0] to v[9] indexes read below.
    SizedSPropTagArray(10, columns) = {10,
                                       {PR_ENTRYID, PR_MESSAGE_CLASS_A, PR_SUBJECT_A, PR_SENDER_NAME_A, PR_DISPLAY_TO_A,
                                        PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME, PR_LAST_MODIFICATION_TIME,
                                        PR_MESSAGE_FLAGS, PR_HASATTACH}};
    hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    if (FAILED(hr)) return fail("cannot read the folder: " + ResultText(hr));
    // Sorts newest first by default. A failed sort is ignored, leaving the table in the provider's
    // order.
    SSortOrderSet sort = {1, 0, 0, {{PR_LAST_MODIFICATION_TIME, oldestFirst ? TABLE_SORT_ASCEND : TABLE_SORT_DESCEND}}};
    (void)table->SortTable(&sort, 0);
    ULONG total = 0;
    hr = table->GetRowCount(0, &total);
    if (FAILED(hr)) return fail("cannot read the folder: " + ResultText(hr));
    page.total = total;
    // An offset at or past the end, or a count of zero, gives an empty page that still carries the
    // total.
    if (offset >= total || count == 0) return page;
    LONG sought = 0;
    hr = table->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(offset), &sought);
    if (FAILED(hr)) return fail("cannot read the folder: " + ResultText(hr));
    LPSRowSet rows = nullptr;
    // Asks for at most 100000 rows, so SIZE_MAX from Select also fits a LONG.
    hr = table->QueryRows(static_cast<LONG>(std::min<std::size_t>(count, 100000)), 0, &rows);
    if (FAILED(hr)) return fail("cannot read the folder: " + ResultText(hr));
    Rows held(rows);
    auto text = [](const SPropValue& v) {
        return PROP_TYPE(v.ulPropTag) == PT_STRING8 ? ov::AnsiToUtf8(v.Value.lpszA) : std::string();
    };
    page.items.reserve(rows->cRows);
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SPropValue* v = rows->aRow[r].lpProps;
        ItemSummary item;
        if (PROP_TYPE(v[0].ulPropTag) == PT_BINARY) item.entryId = HexId(v[0].Value.bin.lpb, v[0].Value.bin.cb);
        item.messageClass = text(v[1]);
        item.subject = text(v[2]);
        item.from = text(v[3]);
        item.to = text(v[4]);
        // The date is the first present of the delivery, submit and last-modification times, in
        // that order. A received item shows when it arrived; a draft falls back to when it was
        // last changed.
        for (int k = 5; k <= 7; ++k)
            if (PROP_TYPE(v[k].ulPropTag) == PT_SYSTIME) {
                item.date = ov::FileTimeText(v[k].Value.ft);
                break;
            }
        item.read = PROP_TYPE(v[8].ulPropTag) == PT_LONG && (v[8].Value.l & MSGFLAG_READ) != 0;
        item.attachments = PROP_TYPE(v[9].ulPropTag) == PT_BOOLEAN && v[9].Value.b != 0;
        page.items.push_back(std::move(item));
    }
    return page;
}

// Searches every address-book container for entries whose display name contains the query,
// stopping once limit entries are found. With a limit of zero the result is always empty.
std::vector<RecipientInfo> Client::FindAddresses(const std::string& query, std::size_t limit, Error* error) {
    std::vector<RecipientInfo> found;
    auto fail = [&](const std::string& text, HRESULT hr) {
        if (error) *error = Error{text + ": " + ResultText(hr)};
        return found;
    };
    // The query is matched in the layer's ANSI encoding, case-insensitively, at every offset. An
    // empty query matches every entry.
    const std::string sought = ov::Utf8ToAnsi(query);
    auto matches = [&](const char* name) {
        std::string_view haystack(name);
        if (sought.empty()) return true;
        for (std::size_t at = 0; at + sought.size() <= haystack.size(); ++at)
            if (ov::EqualsNoCase(haystack.substr(at, sought.size()), sought)) return true;
        return false;
    };
    IAddrBook* rawBook = nullptr;
    HRESULT hr = Session()->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &rawBook);
    if (FAILED(hr)) return fail("cannot open the address book", hr);
    Ptr<IAddrBook> book(rawBook);
    IUnknown* opened = nullptr;
    ULONG type = 0;
    // An empty entry identifier opens the address book's root container.
    if (hr = book->OpenEntry(0, nullptr, nullptr, 0, &type, &opened); FAILED(hr))
        return fail("cannot open the address book", hr);
    Ptr<IABContainer> root(reinterpret_cast<IABContainer*>(opened));
    IMAPITable* raw = nullptr;
    if (hr = root->GetHierarchyTable(CONVENIENT_DEPTH, &raw); FAILED(hr)) return fail("cannot read the address book", hr);
    Ptr<IMAPITable> hierarchy(raw);
    SizedSPropTagArray(1, containerColumns) = {1, {PR_ENTRYID}};
    LPSRowSet containers = nullptr;
    if (hr = HrQueryAllRows(hierarchy.get(), reinterpret_cast<LPSPropTagArray>(&containerColumns), nullptr, nullptr, 0,
                            &containers);
        FAILED(hr))
        return fail("cannot read the address book", hr);
    Rows heldContainers(containers);
    // A container that cannot be opened or read is skipped, so one broken provider does not hide
    // the others.
    for (ULONG c = 0; c < containers->cRows && found.size() < limit; ++c) {
        const SPropValue& id = containers->aRow[c].lpProps[0];
        if (PROP_TYPE(id.ulPropTag) != PT_BINARY) continue;
        if (FAILED(root->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), nullptr, 0, &type,
                                   &opened)))
            continue;
        Ptr<IABContainer> container(reinterpret_cast<IABContainer*>(opened));
        if (FAILED(container->GetContentsTable(0, &raw))) continue;
        Ptr<IMAPITable> contents(raw);
        SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_A, PR_ADDRTYPE_A, PR_EMAIL_ADDRESS_A}};
        LPSRowSet rows = nullptr;
        if (FAILED(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                  &rows)))
            continue;
        Rows held(rows);
        for (ULONG r = 0; r < rows->cRows && found.size() < limit; ++r) {
            const SPropValue* v = rows->aRow[r].lpProps;
            if (PROP_TYPE(v[0].ulPropTag) != PT_STRING8 || !matches(v[0].Value.lpszA)) continue;
            RecipientInfo entry;
            entry.name = ov::AnsiToUtf8(v[0].Value.lpszA);
            if (PROP_TYPE(v[1].ulPropTag) == PT_STRING8) entry.addressType = ov::AnsiToUtf8(v[1].Value.lpszA);
            if (PROP_TYPE(v[2].ulPropTag) == PT_STRING8) entry.address = ov::AnsiToUtf8(v[2].Value.lpszA);
            found.push_back(std::move(entry));
        }
    }
    return found;
}

// An empty list clears the selection, even with no folder open. Otherwise every identifier must
// name an item of the open folder. One unknown identifier fails the whole call and leaves the
// earlier selection untouched.
std::optional<Error> Client::Select(const std::vector<std::string>& entryIds) {
    if (openFolderId_.empty() && !entryIds.empty()) return Error{"open a folder before selecting items"};
    std::vector<std::string> chosen;
    if (!entryIds.empty()) {
        std::optional<Error> error;
        // Reads the folder's whole contents table, which Items caps at 100000 rows, so an item
        // beyond that count cannot be selected.
        ItemPage all = Items(0, SIZE_MAX, &error);
        if (error) return error;
        for (const std::string& id : entryIds) {
            auto found = std::find_if(all.items.begin(), all.items.end(),
                                      [&](const ItemSummary& item) { return ov::EqualsNoCase(item.entryId, id); });
            if (found == all.items.end()) return Error{"the open folder holds no item " + id};
            // Stores the folder's own spelling of the identifier, not the caller's letter case. A
            // duplicate in the list is kept twice.
            chosen.push_back(found->entryId);
        }
    }
    selection_ = std::move(chosen);
    if (extensions_) extensions_->SelectionChanged();
    return std::nullopt;
}

namespace {

// flags chooses the access: 0 opens the message for reading, and OpenItem asks for MAPI_MODIFY. An
// entry that opens but is not a message is released and reported as missing.
Ptr<IMessage> OpenMessage(IMsgStore* store, const std::string& hex, ULONG flags, std::string& error) {
    auto id = IdFromHex(hex);
    if (!id) {
        error = "\"" + hex + "\" is not an entry identifier";
        return nullptr;
    }
    IUnknown* opened = nullptr;
    ULONG type = 0;
    HRESULT hr = store->OpenEntry(static_cast<ULONG>(id->size()), reinterpret_cast<LPENTRYID>(id->data()), nullptr,
                                  flags, &type, &opened);
    if (FAILED(hr) || type != MAPI_MESSAGE) {
        if (opened) opened->Release();
        error = "there is no item " + hex + (FAILED(hr) ? " (" + ResultText(hr) + ")" : "");
        return nullptr;
    }
    return Ptr<IMessage>(reinterpret_cast<IMessage*>(opened));
}

}  // namespace

std::optional<ItemDetails> Client::ReadItem(const std::string& entryId, Error* error) {
    std::string problem;
    Ptr<IMessage> message = OpenMessage(Store(), entryId, 0, problem);
    if (!message) {
        if (error) *error = Error{problem};
        return std::nullopt;
    }
    return DescribeMessage(message.get());
}

// Draws one page of a fax attachment into a PNG file. The attachment is written to a temporary
// file for the TIFF reader, and the Remove guard deletes it on every return path.
std::optional<Error> Client::RenderFaxPage(const std::string& entryId, long attachment, int page,
                                           const std::filesystem::path& png, int width, int height) {
    std::string problem;
    Ptr<IMessage> message = OpenMessage(Store(), entryId, 0, problem);
    if (!message) return Error{problem};
    auto data = AttachmentData(message.get(), attachment);
    if (!data) return Error{"the item has no attachment " + std::to_string(attachment)};
    auto file = WriteTemporary(*data, "fax");
    if (!file) return Error{"cannot write a temporary file"};
    struct Remove {
        std::filesystem::path path;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } remove{*file};
    int pages = tiffCountPages(file->c_str());
    if (pages <= 0) return Error{"the attachment is no fax image"};
    // Pages are numbered from 1.
    if (page < 1 || page > pages) return Error{"the fax has " + std::to_string(pages) + " pages, not page " + std::to_string(page)};
    // Sizes are checked before the zero case below, so a negative or oversized side never reaches
    // the canvas.
    if (width < 0 || height < 0 || width > 8192 || height > 8192) return Error{"a picture is at most 8192 pixels a side"};
    if (width == 0 || height == 0) {
        // The page's own proportions: 1728 pixels at 204 dpi across, the
        // lines at their own resolution.
        int handle = -1;
        tagFaxPageInfo info{};
        // 864 is 1728 halved and 102 is 204 halved, so the default picture has 102 pixels per inch
        // both ways. If the file cannot be opened, the sizes stay 864 by 1100.
        int across = 864, down = 1100;
        if (tiffOpenFile(file->c_str(), &handle) == 0) {
            if (tiffFindFirstPage(handle, &info) == 0) {
                // Steps forward page-1 times. If the reader runs out first, info describes the
                // last page it reached.
                for (int n = 1; n < page && tiffFindNextPage(handle, &info) == 0; ++n) {
                }
                // Height follows the page length. For example, 2200 lines at 196 lines per inch
                // are about 11.22 inches, and 11.22 × 102 + 0.5 gives 1145 rows. Without a
                // resolution the page counts as 11 inches, giving 1122 rows.
                double inchesDown = info.yResolution > 0 ? static_cast<double>(info.length) / info.yResolution : 11.0;
                across = 864;
                down = static_cast<int>(inchesDown * 102 + 0.5);
            }
            tiffCloseFile(handle);
        }
        if (width == 0 && height == 0) {
            width = across;
            height = down;
        } else if (width == 0) {
            // Only one side given: the other keeps the page's proportions. For example, a height
            // of 550 on an 864 by 1100 page gives a width of 550 × 864 / 1100 = 432. The result is
            // at least 1.
            width = std::max(1, height * across / std::max(down, 1));
        } else {
            height = std::max(1, width * down / std::max(across, 1));
        }
    }
    FaxCanvas* canvas = faxCanvasCreate(width, height);
    if (canvas == nullptr) return Error{"cannot make a picture of that size"};
    int drawn = tiffDisplayPage(file->c_str(), page, canvas, 0, 0, width, height);
    // The PNG is written only when the page was drawn, and the canvas is freed before either error
    // is returned.
    int written = drawn ? faxCanvasWritePng(canvas, png.c_str()) : -1;
    faxCanvasDestroy(canvas);
    if (!drawn) return Error{"the page cannot be drawn"};
    if (written != 0) return Error{"cannot write " + png.string()};
    return std::nullopt;
}

// ---------------------------------------------------------------- forms
std::optional<Error> Client::InstallTemplate(const FormTemplate& form) {
    std::error_code ec;
    // A failure to create the directory is not reported here; it shows up when CreateTempName
    // cannot make a file in it.
    std::filesystem::create_directories(FormsDirectory(), ec);
    std::string upper = form.messageClass;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::filesystem::path target = FormsDirectory() / (upper + ".oft");
    auto temporary = ov::CreateTempName(FormsDirectory(), "new");
    if (!temporary) return Error{"cannot write in " + FormsDirectory().string()};
    std::string bytes = WriteTemplate(form);
    // The template is written to a temporary name in the same directory and renamed over the
    // target only after the data is written and flushed. Readers therefore see either the old file
    // or the whole new one. O_NOFOLLOW refuses a symbolic link at the temporary name.
    int fd = ::open(temporary->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // The fsync result joins ok, and the descriptor is closed either way.
    if (fd >= 0) ok = ::fsync(fd) == 0 && ok, ::close(fd);
    if (!ok || std::rename(temporary->c_str(), target.c_str()) != 0) {
        std::filesystem::remove(*temporary, ec);
        return Error{"cannot write " + target.string()};
    }
    // The form manager learns of the class only after the file is in place. A failed registration
    // leaves the written file behind.
    HRESULT hr = ovmapi::InstallForm(form.messageClass, ov::Utf8ToAnsi(form.displayName));
    if (FAILED(hr)) return Error{"cannot register the form: " + ResultText(hr)};
    return std::nullopt;
}

// Plays the file's own script for one compose of its class, and installs the template only if that
// form opened.
std::optional<Error> Client::OpenTemplate(const std::filesystem::path& path) {
    FormTemplate form;
    std::string problem;
    if (!ReadTemplateFile(path, form, problem)) return Error{problem};
    forms_->UseTemplateOnce(&form);
    std::optional<Error> error = Compose(form.messageClass);
    // pending_ points at the local form, so it is cleared before form goes out of scope, whether
    // or not Compose succeeded.
    forms_->UseTemplateOnce(nullptr);
    if (error) return error;
    return InstallTemplate(form);
}

// Creates a message of the class in Drafts, attaches the files, and opens its form as a new
// message. The class is checked first, and at most 80 of its characters are echoed in the error.
std::optional<Error> Client::Compose(const std::string& messageClass, const std::vector<std::string>& attachments) {
    if (!IsFormClass(messageClass)) return Error{"\"" + messageClass.substr(0, 80) + "\" is no message class"};
    // The Drafts folder is found by name through FolderIdByName, and its bytes are turned back
    // into hexadecimal for OpenFolderById.
    auto draftsId = FolderIdByName("Drafts");
    std::string problem;
    Ptr<IMAPIFolder> drafts = draftsId ? OpenFolderById(Store(), HexId(draftsId->data(), draftsId->size()), problem)
                                       : nullptr;
    if (!drafts) return Error{"the store has no Drafts folder"};
    LPMESSAGE raw = nullptr;
    HRESULT hr = drafts->CreateMessage(nullptr, 0, &raw);
    if (FAILED(hr)) return Error{"cannot create a message: " + ResultText(hr)};
    Ptr<IMessage> message(raw);
    if (auto e = SetText(message.get(), PR_MESSAGE_CLASS_A, messageClass)) return Error{*e};
    // Sent messages move to Sent Items, as the transport is told here.
    LPSPropValue sent = nullptr;
    // Copies the store's sent-items identifier onto the message under PR_SENTMAIL_ENTRYID. A store
    // without one leaves the property unset.
    if (SUCCEEDED(HrGetOneProp(Store(), PR_IPM_SENTMAIL_ENTRYID, &sent))) {
        Buffer<SPropValue> held(sent);
        SPropValue value = *sent;
        value.ulPropTag = PR_SENTMAIL_ENTRYID;
        HrSetOneProp(message.get(), &value);
    }
    // The first file that cannot be attached stops the compose before any form is shown.
    for (const std::string& file : attachments)
        if (auto e = AttachFile(message.get(), file)) return Error{*e};
    hr = ShowForm(message.get(), drafts.get(), true);
    if (FAILED(hr)) {
        // The script's own error, when the form runtime recorded one, is a better reason than the
        // bare result code.
        std::string why = forms_->LastError();
        return Error{why.empty() ? "the form did not open: " + ResultText(hr) : why};
    }
    return std::nullopt;
}

// Opens an existing item for modification and shows its form as an existing message; no folder is
// passed.
std::optional<Error> Client::OpenItem(const std::string& entryId) {
    std::string problem;
    Ptr<IMessage> message = OpenMessage(Store(), entryId, MAPI_MODIFY | MAPI_BEST_ACCESS, problem);
    if (!message) return Error{problem};
    HRESULT hr = ShowForm(message.get(), nullptr, false);
    if (FAILED(hr)) {
        std::string why = forms_->LastError();
        return Error{why.empty() ? "the form did not open: " + ResultText(hr) : why};
    }
    return std::nullopt;
}

// Runs the form manager's sequence in order: resolve the class to a form, create it, give it a
// message site, InitNew or Load the message, get its window interface, give it a view context, and
// DoVerb open. Each failing step returns its result at once.
HRESULT Client::ShowForm(IMessage* message, IMAPIFolder* folder, bool newMessage) {
    std::string messageClass = GetText(message, PR_MESSAGE_CLASS_A);
    // A message without a class is shown with the plain note form.
    if (messageClass.empty()) messageClass = "IPM.Note";
    LPMAPIFORMMGR rawManager = nullptr;
    HRESULT hr = MAPIOpenFormMgr(Session(), &rawManager);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIFormMgr> manager(rawManager);
    LPMAPIFORMINFO rawInfo = nullptr;
    std::string ansiClass = ov::Utf8ToAnsi(messageClass);
    // For a new message the Drafts folder takes part in resolving the class; for an existing one
    // the folder is null.
    hr = manager->ResolveMessageClass(ansiClass.c_str(), 0, folder, &rawInfo);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIFormInfo> info(rawInfo);
    void* rawForm = nullptr;
    hr = manager->CreateForm(0, 0, info.get(), IID_IPersistMessage, &rawForm);
    if (FAILED(hr)) return hr;
    Ptr<IPersistMessage> persist(static_cast<IPersistMessage*>(rawForm));
    LPMAPIMESSAGESITE rawSite = nullptr;
    hr = ovmapi::CreateMessageSite(Session(), Store(), folder, message, &rawSite);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIMessageSite> site(rawSite);
    hr = newMessage ? persist->InitNew(site.get(), message) : persist->Load(site.get(), message, 0, 0);
    if (FAILED(hr)) return hr;
    void* rawWindow = nullptr;
    hr = persist->QueryInterface(IID_IMAPIForm, &rawWindow);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIForm> window(static_cast<IMAPIForm*>(rawWindow));
    LPMAPIVIEWCONTEXT rawView = nullptr;
    hr = ovmapi::CreateViewContext(&rawView);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIViewContext> view(rawView);
    hr = window->SetViewContext(view.get());
    // DoVerb runs only when SetViewContext succeeded. The returned result is whichever of the two
    // failed, or DoVerb's.
    if (SUCCEEDED(hr)) hr = window->DoVerb(EXCHIVERB_OPEN, view.get(), 0, nullptr);
    // The client keeps the open form's message; the form objects go.
    window->ShutdownForm(SAVEOPTS_NOSAVE);
    return hr;
}

std::vector<FormView> Client::OpenForms() { return forms_->Views(); }

// The host is created on the first call only; StartViewer runs again on each call.
void Client::StartExtensions() {
    if (!extensions_) extensions_ = std::make_unique<ExtensionHost>(*this);
    extensions_->StartViewer();
}

// Form events reach the extension host only once StartExtensions has run; before that they are
// dropped.
void Client::FormOpened(int form, IMessage* message, bool newMessage) {
    if (extensions_) extensions_->OpenNote(form, message, newMessage);
}

void Client::FormClosed(int form) {
    if (extensions_) extensions_->CloseNote(form);
}

std::optional<Error> Client::SetFormField(int form, const std::string& field, const nlohmann::json& value) {
    return forms_->SetField(form, field, value);
}

std::optional<Error> Client::RemoveRecipient(int form, std::size_t index) { return forms_->RemoveRecipient(form, index); }

std::optional<Error> Client::FormCommand(int form, const std::string& command) { return forms_->Command(form, command); }

// --------------------------------------------------------------- state
namespace {

// faxPages is included only for attachments with a count of zero or more. Named properties become
// a JSON object keyed by name.
nlohmann::json ItemJson(const ItemDetails& item) {
    nlohmann::json recipients = nlohmann::json::array();
    for (const RecipientInfo& r : item.recipients)
        recipients.push_back({{"name", r.name}, {"addressType", r.addressType}, {"address", r.address}, {"type", r.type}});
    nlohmann::json attachments = nlohmann::json::array();
    for (const AttachmentInfo& a : item.attachments) {
        nlohmann::json entry = {{"number", a.number}, {"fileName", a.fileName}, {"size", a.size}};
        if (a.faxPages >= 0) entry["faxPages"] = a.faxPages;
        attachments.push_back(std::move(entry));
    }
    nlohmann::json named = nlohmann::json::object();
    for (const auto& [name, value] : item.named) named[name] = value;
    return {{"entryId", item.entryId}, {"messageClass", item.messageClass}, {"subject", item.subject},
            {"from", item.from},       {"date", item.date},                 {"body", item.body},
            {"recipients", recipients}, {"named", named},                   {"attachments", attachments}};
}

}  // namespace

nlohmann::json DetailsJson(const ItemDetails& item) { return ItemJson(item); }

namespace {

// Menus runs InitMenu first, so the enabled states here are the ones an extension sets just before
// a menu is shown. Separators carry only their flag, and status and tooltip appear only when an
// extension gave them.
nlohmann::json MenusJson(ExtensionHost& host, int form) {
    nlohmann::json menus = nlohmann::json::array();
    for (const MenuView& menu : host.Menus(form)) {
        nlohmann::json items = nlohmann::json::array();
        for (const MenuItemView& item : menu.items) {
            if (item.separator) {
                items.push_back({{"separator", true}});
                continue;
            }
            nlohmann::json entry = {{"text", item.text}, {"command", item.command}, {"enabled", item.enabled}};
            if (!item.status.empty()) entry["status"] = item.status;
            if (!item.tooltip.empty()) entry["tooltip"] = item.tooltip;
            items.push_back(std::move(entry));
        }
        menus.push_back({{"text", menu.text}, {"items", std::move(items)}});
    }
    return menus;
}

nlohmann::json ToolbarJson(ExtensionHost& host, int form) {
    nlohmann::json buttons = nlohmann::json::array();
    for (const ButtonView& b : host.Buttons(form)) {
        nlohmann::json entry = {{"command", b.command}, {"image", b.image}, {"enabled", b.enabled}};
        if (!b.description.empty()) entry["description"] = b.description;
        buttons.push_back(std::move(entry));
    }
    return buttons;
}

}  // namespace

// Builds the whole state the front ends show: folders, the open folder and one page of its items,
// the selection, the open forms, and, once extensions are started, the menus, toolbars and
// extension loads.
nlohmann::json Client::Snapshot(std::size_t itemOffset, std::size_t itemCount, bool oldestFirst) {
    nlohmann::json state;
    nlohmann::json folders = nlohmann::json::array();
    for (const FolderInfo& f : Folders())
        folders.push_back({{"name", f.name},
                           {"path", f.path},
                           {"entryId", f.entryId},
                           {"depth", f.depth},
                           {"messages", f.messages},
                           {"unread", f.unread}});
    state["folders"] = std::move(folders);
    state["openFolder"] = openFolderId_.empty() ? nlohmann::json(nullptr)
                                                : nlohmann::json{{"entryId", openFolderId_}, {"path", openFolderName_}};
    // Without an open folder the state has no "items" key at all. A failed read still gives the
    // page, with the error text added.
    if (!openFolderId_.empty()) {
        std::optional<Error> error;
        ItemPage page = Items(itemOffset, itemCount, &error, oldestFirst);
        nlohmann::json items = nlohmann::json::array();
        for (const ItemSummary& i : page.items)
            items.push_back({{"entryId", i.entryId},
                             {"messageClass", i.messageClass},
                             {"subject", i.subject},
                             {"from", i.from},
                             {"to", i.to},
                             {"date", i.date},
                             {"read", i.read},
                             {"attachments", i.attachments}});
        state["items"] = {{"offset", page.offset}, {"total", page.total}, {"items", std::move(items)}};
        if (error) state["items"]["error"] = error->text;
    }
    state["selection"] = selection_;
    nlohmann::json forms = nlohmann::json::array();
    for (const FormView& view : OpenForms())
        forms.push_back({{"id", view.id},
                         {"messageClass", view.messageClass},
                         {"displayName", view.displayName},
                         {"scripted", view.scripted},
                         {"item", ItemJson(view.item)}});
    if (extensions_) {
        // Each form's id is read back from its JSON entry to fetch that note window's menus and
        // toolbar; form 0 is the viewer.
        for (auto& form : forms) {
            form["menus"] = MenusJson(*extensions_, form["id"].get<int>());
            form["toolbar"] = ToolbarJson(*extensions_, form["id"].get<int>());
        }
        state["menus"] = MenusJson(*extensions_, 0);
        state["toolbar"] = ToolbarJson(*extensions_, 0);
        nlohmann::json loads = nlohmann::json::array();
        for (const ExtensionLoad& load : extensions_->Loads()) {
            nlohmann::json entry = {{"name", load.name},           {"library", load.library},
                                    {"entry", load.entry},         {"context", load.context},
                                    {"installed", load.installed}};
            if (!load.reason.empty()) entry["reason"] = load.reason;
            loads.push_back(std::move(entry));
        }
        state["extensions"] = std::move(loads);
    }
    state["forms"] = std::move(forms);
    return state;
}

}  // namespace mailclient
