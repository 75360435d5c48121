// Client extensions and the windows they live in. Each window keeps its own
// callback object, which is what an extension holds of the host: it answers
// for that window (its context, menu, toolbar, the object in focus) and for
// the client (session, store, selection, new messages for forms).
#include "mailclient/extensions.h"

#include <cstring>
#include <iostream>

#include "mailclient/forms.h"
#include "mailclient/registration.h"
#include "mapi_ptr.h"
#include "message.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"

namespace mailclient {

namespace {

// The host's menu bar: what a mail client's menus hold, by host command id.
struct HostItem {
    UINT command;  // 0: a separator
    const char* text;
};
// One top-level popup of the menu bar: its caption, where '&' marks the access key, and its items
// in order. BuildWindow appends popups and items in this order, so table positions are menu
// positions.
struct HostMenu {
    const char* text;
    std::vector<HostItem> items;
};
// Built on the first call and shared by BuildWindow and IsHostCommand. Every nonzero id listed
// here counts as a host command, so Invoke sends it to HostCommand rather than to extensions.
// HostCommand's default case answers "not available" for any id it has no case for.
const std::vector<HostMenu>& HostMenus() {
    static const std::vector<HostMenu> menus = {
        {"&File",
         {{EECMDID_FileOpen, "&Open"},
          {EECMDID_FileSend, "Sen&d"},
          {EECMDID_FileSave, "&Save"},
          {EECMDID_FileSaveAs, "Save &As..."},
          {EECMDID_FileMove, "Mo&ve..."},
          {EECMDID_FileCopy, "&Copy..."},
          {EECMDID_FilePrint, "&Print..."},
          {0, ""},
          {EECMDID_FileNewFolder, "New &Folder..."},
          {EECMDID_FileDelete, "De&lete"},
          {EECMDID_FileProperties, "P&roperties"},
          {0, ""},
          {EECMDID_FileClose, "&Close"},
          {EECMDID_FileExit, "E&xit"}}},
        {"&Edit", {{EECMDID_EditSelectAll, "Select &All"}}},
        {"&View", {{EECMDID_ViewFolders, "&Folders"}}},
        {"&Compose",
         {{EECMDID_ComposeNewMessage, "New &Message"},
          {0, ""},
          {EECMDID_ComposeReplyToSender, "&Reply to Sender"},
          {EECMDID_ComposeReplyToAll, "Reply to &All"},
          {EECMDID_ComposeForward, "&Forward"}}},
        {"&Tools", {{EECMDID_ToolsAddressBook, "&Address Book..."}, {EECMDID_ToolsOptions, "&Options..."}}},
        {"&Help", {{EECMDID_HelpAbout, "&About Orvane Mail Client..."}}},
    };
    return menus;
}

// The standard toolbar's own buttons.
constexpr UINT kHostButtons[] = {EECMDID_ComposeNewMessage, EECMDID_FilePrint, EECMDID_FileDelete,
                                 EECMDID_ComposeReplyToSender, EECMDID_ComposeForward, EECMDID_ToolsAddressBook};

// BuildWindow creates windows of this class and the constructor registers it. If the names
// differed, CreateWindowExA would fail and the frame would have a null window.
constexpr const char* kWindowClass = "OrvaneMailClient";

// Removes every '&' so access-key markers don't affect text matching, e.g. "Sen&d" becomes "Send".
// A doubled "&&" is removed entirely as well.
std::string Plain(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '&') out += c;
    return out;
}

// Linear scan of HostMenus. Separator entries are skipped, so command 0 is never treated as a host
// command.
bool IsHostCommand(UINT command) {
    for (const HostMenu& menu : HostMenus())
        for (const HostItem& item : menu.items)
            if (item.command != 0 && item.command == command) return true;
    return false;
}

// Deleter that lets a unique_ptr own a module handle from LoadLibraryA. Destroying the pointer
// calls FreeLibrary, so every interface obtained from that library has to be released first.
struct LibraryFree {
    void operator()(void* module) const {
        if (module) FreeLibrary(static_cast<HMODULE>(module));
    }
};

}  // namespace

// Declared ahead so Frame can hold a ComPtr to it before the class body appears.
class HostCallback;

// One host window, either the viewer (form 0) or a note form, with its menu, toolbar, callback and
// installed extensions. StartViewer and OpenNote check Find first, so each form number has at most
// one frame.
struct ExtensionHost::Frame {
    int form = 0;  // 0: the viewer
    // Handed to every extension's Install and checked by the selection calls. It is viewer, send
    // note or read note.
    ULONG context = EECONTEXT_VIEWER;
    HWND window = nullptr;
    HMENU menu = nullptr;
    HWND toolbar = nullptr;
    Ptr<IMessage> message;  // a note window's message
    // Created in LoadExtensions before any Install. HostCallback keeps a reference to this Frame,
    // which works because frames live behind unique_ptr in windows_ and never move while the
    // vector grows.
    ov::com::ComPtr<HostCallback> callback;
    // One installed extension. Command ids [firstCommand, endCommand) and toolbar indexes
    // [firstButton, endButton) are half-open ranges. Menus and Buttons use them to ask help text
    // and button info of the extension that owns an id or index.
    struct Loaded {
        std::string name;
        // Declared before the interface pointers, so when a Loaded is destroyed the interfaces are
        // released before the library is freed.
        std::unique_ptr<void, LibraryFree> module;
        Ptr<IExchExt> extension;
        Ptr<IExchExtCommands> commands;
        Ptr<IExchExtUserEvents> events;
        UINT firstCommand = 0;
        UINT endCommand = 0;
        UINT firstButton = 0;
        UINT endButton = 0;
    };
    std::vector<Loaded> loaded;  // released before the window goes
    // Next unused command id, handed to the next extension's InstallCommands. Each frame counts
    // separately from kFirstExtensionCommand.
    UINT nextCommand = kFirstExtensionCommand;
    ~Frame() {
        // Extensions first: they hold the callback and may hold menus.
        for (auto& l : loaded) {
            // Each extension's secondary interfaces are dropped before the main one.
            l.events.reset();
            l.commands.reset();
            l.extension.reset();
        }
        // Destroying each Loaded now frees its library, after every interface above was released.
        loaded.clear();
        // Destroys the toolbar child along with the window, and the menu attached by SetMenu. The
        // callback member is released after this body runs.
        if (window) DestroyWindow(window);
    }
};

// The IExchExtCallback every extension of one Frame receives. It answers from window_ and client_,
// which are held by reference, not owned. It must therefore not be used after its Frame is gone.
class HostCallback final : public ov::com::RefCounted<IExchExtCallback> {
public:
    HostCallback(Client& client, ExtensionHost::Frame& window) : client_(client), window_(window) {}

    // Only IUnknown and IExchExtCallback are answered. A successful answer carries a reference the
    // caller must Release.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IExchExtCallback) {
            AddRef();
            *object = static_cast<IExchExtCallback*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    // The build flag is tested first, so a request with both build and virtual bits gets the build
    // version. A request with neither bit is rejected.
    HRESULT GetVersion(ULONG* version, ULONG flags) override {
        if (version == nullptr) return E_POINTER;
        if (flags & EECBGV_GETBUILDVERSION) *version = kHostBuildVersion;
        else if (flags & (EECBGV_GETVIRTUALVERSION | EECBGV_GETACTUALVERSION)) *version = kHostPresentedVersion;
        else return E_INVALIDARG;
        return S_OK;
    }
    HRESULT GetWindow(HWND* window) override {
        if (window == nullptr) return E_POINTER;
        *window = window_.window;
        return S_OK;
    }
    // The handle is written even when null, and then E_FAIL is reported.
    HRESULT GetMenu(HMENU* menu) override {
        if (menu == nullptr) return E_POINTER;
        *menu = window_.menu;
        return window_.menu ? S_OK : E_FAIL;
    }
    // Only the standard toolbar id is served. The output is cleared first, so a failing call
    // leaves the caller with null.
    HRESULT GetToolbar(ULONG id, HWND* toolbar) override {
        if (toolbar == nullptr) return E_POINTER;
        *toolbar = nullptr;
        if (id != EETBID_STANDARD || window_.toolbar == nullptr) return E_FAIL;
        *toolbar = window_.toolbar;
        return S_OK;
    }
    // Either pointer may be null, but not both. If opening the address book fails, the session
    // reference already handed out is released and cleared, so a failure hands out nothing.
    HRESULT GetSession(LPMAPISESSION* session, LPADRBOOK* book) override {
        if (session == nullptr && book == nullptr) return E_INVALIDARG;
        if (session) {
            *session = client_.Session();
            (*session)->AddRef();
        }
        if (book) {
            HRESULT hr = client_.Session()->OpenAddressBook(0, nullptr, 0, book);
            if (FAILED(hr)) {
                if (session) {
                    (*session)->Release();
                    *session = nullptr;
                }
                return hr;
            }
        }
        return S_OK;
    }
    // The object is the note's message when there is one, otherwise the folder the client has
    // open, opened from its hex entry id. It is resolved before the store, so MAPI_E_NOT_FOUND
    // leaves *store unwritten. Each returned interface carries a reference for the caller.
    HRESULT GetObject(LPMDB* store, LPMAPIPROP* object) override {
        if (store == nullptr && object == nullptr) return E_INVALIDARG;
        if (object) {
            *object = nullptr;
            if (window_.message) {
                window_.message->AddRef();
                *object = window_.message.get();
            } else if (auto id = IdFromHex(client_.OpenFolderId())) {
                ULONG type = 0;
                IUnknown* opened = nullptr;
                if (SUCCEEDED(client_.Store()->OpenEntry(static_cast<ULONG>(id->size()),
                                                         reinterpret_cast<LPENTRYID>(id->data()), nullptr,
                                                         MAPI_BEST_ACCESS, &type, &opened)))
                    *object = reinterpret_cast<LPMAPIPROP>(opened);
            }
            if (*object == nullptr) return MAPI_E_NOT_FOUND;
        }
        if (store) {
            *store = client_.Store();
            (*store)->AddRef();
        }
        return S_OK;
    }
    // Only the viewer has a selection; note windows always report 0.
    HRESULT GetSelectionCount(ULONG* count) override {
        if (count == nullptr) return E_POINTER;
        *count = window_.context == EECONTEXT_VIEWER ? static_cast<ULONG>(client_.Selection().size()) : 0;
        return S_OK;
    }
    // The entry id is copied into a MAPIAllocateBuffer block, which the caller frees with
    // MAPIFreeBuffer. The item itself is read only when a class or flags are asked for. An
    // unreadable item yields an empty class.
    HRESULT GetSelectionItem(ULONG index, ULONG* size, LPENTRYID* entryId, ULONG* type, LPSTR messageClass,
                             ULONG classSize, ULONG* messageFlags, ULONG) override {
        if (window_.context != EECONTEXT_VIEWER || index >= client_.Selection().size()) return MAPI_E_NOT_FOUND;
        auto id = IdFromHex(client_.Selection()[index]);
        if (!id) return MAPI_E_NOT_FOUND;
        if (size) *size = static_cast<ULONG>(id->size());
        if (entryId) {
            void* block = nullptr;
            if (MAPIAllocateBuffer(static_cast<ULONG>(id->size()), &block) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
            std::memcpy(block, id->data(), id->size());
            *entryId = static_cast<LPENTRYID>(block);
        }
        if (type) *type = MAPI_MESSAGE;
        if ((messageClass && classSize) || messageFlags) {
            auto item = client_.ReadItem(client_.Selection()[index]);
            if (messageClass && classSize) {
                std::string text = item ? ov::Utf8ToAnsi(item->messageClass) : std::string();
                // Truncates to fit and always terminates. With classSize 5 and class "IPM.Note", n
                // = 4 and "IPM." is written.
                std::size_t n = std::min<std::size_t>(text.size(), classSize - 1);
                std::memcpy(messageClass, text.data(), n);
                messageClass[n] = '\0';
            }
            if (messageFlags) *messageFlags = 0;
        }
        return S_OK;
    }
    // Searches one level deep: each popup of the window's menu, item by item. For a command at
    // position 2 it reports that popup, first 2 and insertAt 3, so an extension inserting there
    // lands just after it.
    HRESULT GetMenuPos(ULONG command, HMENU* menu, ULONG* first, ULONG* insertAt, ULONG) override {
        if (window_.menu == nullptr) return E_FAIL;
        int menus = GetMenuItemCount(window_.menu);
        for (int m = 0; m < menus; ++m) {
            HMENU sub = GetSubMenu(window_.menu, m);
            if (sub == nullptr) continue;
            int items = GetMenuItemCount(sub);
            for (int i = 0; i < items; ++i)
                if (GetMenuItemID(sub, i) == command) {
                    if (menu) *menu = sub;
                    if (first) *first = static_cast<ULONG>(i);
                    if (insertAt) *insertAt = static_cast<ULONG>(i + 1);
                    return S_OK;
                }
        }
        return E_FAIL;
    }
    // Converts the program directory to ANSI. Nothing is copied unless the buffer holds the text
    // plus its terminator.
    HRESULT GetSharedExtsDir(LPSTR directory, ULONG size, ULONG) override {
        if (directory == nullptr || size == 0) return E_INVALIDARG;
        std::string text = ov::Utf8ToAnsi(ov::ProgramDirectory().string());
        if (text.size() + 1 > size) return MAPI_E_NOT_ENOUGH_MEMORY;
        std::memcpy(directory, text.c_str(), text.size() + 1);
        return S_OK;
    }
    // The host keeps a note's recipients in its form, not in the window.
    HRESULT GetRecipients(LPADRLIST*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetRecipients(LPADRLIST) override { return MAPI_E_NO_SUPPORT; }
    // Creates a message in focus when composeInFolder is set and focus is given, otherwise in the
    // client's folder named "Drafts". The message is held by `held` until the end, so any failure
    // below releases it. It is handed out only after the site and view exist.
    HRESULT GetNewMessageSite(ULONG composeInFolder, LPMAPIFOLDER focus, LPPERSISTMESSAGE, LPMESSAGE* message,
                              LPMAPIMESSAGESITE* site, LPMAPIVIEWCONTEXT* view, ULONG flags) override {
        if (message == nullptr || site == nullptr || view == nullptr) return E_INVALIDARG;
        if (flags > 1) return E_INVALIDARG;
        *message = nullptr;
        *site = nullptr;
        *view = nullptr;
        Ptr<IMAPIFolder> drafts;
        IMAPIFolder* folder = composeInFolder && focus ? focus : nullptr;
        if (folder == nullptr) {
            // There is no break, so if several folders are named "Drafts", the last one that opens
            // is kept; reset releases any earlier one.
            for (const FolderInfo& f : client_.Folders())
                if (f.name == "Drafts")
                    if (auto id = IdFromHex(f.entryId)) {
                        ULONG type = 0;
                        IUnknown* opened = nullptr;
                        if (SUCCEEDED(client_.Store()->OpenEntry(static_cast<ULONG>(id->size()),
                                                                 reinterpret_cast<LPENTRYID>(id->data()), nullptr,
                                                                 MAPI_BEST_ACCESS, &type, &opened)))
                            drafts.reset(reinterpret_cast<IMAPIFolder*>(opened));
                    }
            folder = drafts.get();
        }
        if (folder == nullptr) return MAPI_E_NOT_FOUND;
        LPMESSAGE created = nullptr;
        HRESULT hr = folder->CreateMessage(nullptr, 0, &created);
        if (FAILED(hr)) return hr;
        Ptr<IMessage> held(created);
        LPSPropValue sent = nullptr;
        // Copies the store's sent-items folder id onto the new message as PR_SENTMAIL_ENTRYID. A
        // failed lookup just leaves the property unset.
        if (SUCCEEDED(HrGetOneProp(client_.Store(), PR_IPM_SENTMAIL_ENTRYID, &sent))) {
            // A shallow copy whose binary data still points into `sent`, so the set must come
            // before MAPIFreeBuffer.
            SPropValue value = *sent;
            value.ulPropTag = PR_SENTMAIL_ENTRYID;
            HrSetOneProp(created, &value);
            MAPIFreeBuffer(sent);
        }
        hr = ovmapi::CreateMessageSite(client_.Session(), client_.Store(), folder, created, site);
        if (FAILED(hr)) return hr;
        hr = ovmapi::CreateViewContext(view);
        if (FAILED(hr)) {
            (*site)->Release();
            *site = nullptr;
            return hr;
        }
        *message = held.release();
        return S_OK;
    }
    // Modeless windows are accepted but not tracked; both calls always succeed.
    HRESULT RegisterModeless(LPEXCHEXTMODELESS, HWND) override { return S_OK; }
    HRESULT UnregisterModeless(LPEXCHEXTMODELESS) override { return S_OK; }
    HRESULT ChooseFolder(LPMDB*, LPMAPIFOLDER*, ULONG) override { return MAPI_E_NO_SUPPORT; }

private:
    Client& client_;
    ExtensionHost::Frame& window_;
};

// The class uses DefWindowProcA, so host windows get only default message handling.
ExtensionHost::ExtensionHost(Client& client) : client_(client) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassA(&windowClass);  // a second host in the process finds it there
}

// Frames are destroyed newest first, each running Frame's destructor: extensions released,
// libraries freed, window destroyed.
ExtensionHost::~ExtensionHost() {
    while (!windows_.empty()) windows_.pop_back();
}

// Linear search by form number. The pointer stays valid until CloseNote erases that frame or the
// host is destroyed.
ExtensionHost::Frame* ExtensionHost::Find(int form) const {
    for (const auto& w : windows_)
        if (w->form == form) return w.get();
    return nullptr;
}

// These accessors return null for a form with no window.
HWND ExtensionHost::Window(int form) const {
    auto* w = Find(form);
    return w ? w->window : nullptr;
}
HMENU ExtensionHost::Menu(int form) const {
    auto* w = Find(form);
    return w ? w->menu : nullptr;
}
HWND ExtensionHost::Toolbar(int form) const {
    auto* w = Find(form);
    return w ? w->toolbar : nullptr;
}

namespace {

// Creates a top-level window, a menu bar from HostMenus and a standard toolbar child whose control
// id is EETBID_STANDARD. The menu is built even if the window fails, so GetMenu can still hand it
// out.
void BuildWindow(ExtensionHost::Frame& w, const char* title) {
    w.window = CreateWindowExA(0, kWindowClass, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    w.menu = CreateMenu();
    for (const HostMenu& menu : HostMenus()) {
        HMENU popup = CreatePopupMenu();
        for (const HostItem& item : menu.items) {
            if (item.command == 0) AppendMenuA(popup, MF_SEPARATOR, 0, nullptr);
            else AppendMenuA(popup, MF_STRING, item.command, item.text);
        }
        AppendMenuA(w.menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), menu.text);
    }
    // Attaching the menu makes DestroyWindow destroy it with the window.
    if (w.window) SetMenu(w.window, w.menu);
    w.toolbar = CreateWindowExA(0, TOOLBARCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, w.window,
                                reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(EETBID_STANDARD)), nullptr,
                                nullptr);
    if (w.toolbar) {
        std::vector<TBBUTTON> buttons;
        for (UINT command : kHostButtons) {
            TBBUTTON button{};
            button.iBitmap = -1;  // the host's own buttons carry their text only
            button.idCommand = static_cast<int>(command);
            button.fsState = TBSTATE_ENABLED;
            button.fsStyle = TBSTYLE_BUTTON;
            button.iString = -1;
            buttons.push_back(button);
        }
        // The host buttons are added in one message, so they take indexes 0 to 5. LoadExtensions
        // counts them to place extension buttons after them.
        SendMessageA(w.toolbar, TB_ADDBUTTONSA, buttons.size(), reinterpret_cast<LPARAM>(buttons.data()));
    }
}

// "Name" = "4.0;<library path>;<entry name>": the path may hold ";" too, so
// the first and the last separator split it.
bool SplitRegistration(const std::string& data, std::string& library, std::string& entry) {
    // Example: "4.0;C:\a;b\x.dll;Entry" splits into library "C:\a;b\x.dll" and entry "Entry". A
    // single ';' fails, as does "4.0;;Entry" with its empty library. Text before the first ';' is
    // not checked.
    std::size_t first = data.find(';'), last = data.rfind(';');
    if (first == std::string::npos || last == first) return false;
    library = data.substr(first + 1, last - first - 1);
    entry = data.substr(last + 1);
    return !library.empty() && !entry.empty();
}

}  // namespace

// At most one viewer. The frame is placed in windows_ before LoadExtensions, so the Find(0) in
// SelectionChanged sees it. `window` stays valid after the move because only the pointer moves.
void ExtensionHost::StartViewer() {
    if (Find(0)) return;
    auto w = std::make_unique<Frame>();
    w->context = EECONTEXT_VIEWER;
    BuildWindow(*w, "Orvane Mail Client");
    Frame& window = *w;
    windows_.push_back(std::move(w));
    LoadExtensions(window);
}

// Form 0 belongs to the viewer. The reference taken on message is dropped when the frame is
// destroyed.
void ExtensionHost::OpenNote(int form, IMessage* message, bool newMessage) {
    if (Find(form) || form == 0) return;
    auto w = std::make_unique<Frame>();
    w->form = form;
    w->context = newMessage ? EECONTEXT_SENDNOTEMESSAGE : EECONTEXT_READNOTEMESSAGE;
    if (message) {
        message->AddRef();
        w->message.reset(message);
    }
    BuildWindow(*w, newMessage ? "Untitled - Message" : "Message");
    Frame& window = *w;
    windows_.push_back(std::move(w));
    LoadExtensions(window);
}

// Erasing the frame runs its destructor, so the note's extensions are released and its window
// destroyed. The viewer cannot be closed here.
void ExtensionHost::CloseNote(int form) {
    if (form == 0) return;
    std::erase_if(windows_, [&](const auto& w) { return w->form == form; });
}

// Makes one callback shared by every extension of this frame. Each value under kExtensionsKey is
// one attempt, recorded in loads_ as installed or with a reason. If the key can't be opened,
// nothing is recorded and no selection event is sent.
void ExtensionHost::LoadExtensions(Frame& window) {
    window.callback = ov::com::ComPtr<HostCallback>(new HostCallback(client_, window));
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        // Values with a name over 256 bytes or data over 4096 bytes fail to read and are recorded
        // as unreadable. The sizes are reset each pass because RegEnumValueA overwrites them.
        char name[256];
        DWORD nameSize = sizeof name, type = 0;
        std::vector<BYTE> data(4096);
        DWORD dataSize = static_cast<DWORD>(data.size());
        LONG rc = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data.data(), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ExtensionLoad load;
        load.context = window.context;
        if (rc != ERROR_SUCCESS) {
            // This path records no name and writes nothing to cerr, unlike passOver.
            load.reason = "the registry value cannot be read (error " + std::to_string(rc) + ")";
            loads_.push_back(load);
            continue;
        }
        load.name = std::string(name, nameSize);
        // Cuts at the first NUL within dataSize, so the string's terminator and anything after it
        // are dropped.
        std::string text(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), dataSize));
        auto passOver = [&](std::string reason) {
            load.reason = std::move(reason);
            std::cerr << "mailclient: extension \"" << load.name << "\" passed over: " << load.reason << "\n";
            loads_.push_back(load);
        };
        if (type != REG_SZ || !SplitRegistration(text, load.library, load.entry)) {
            passOver("its registration is not \"4.0;<library>;<entry>\"");
            continue;
        }
        // Owned from here, so every `continue` below frees the library.
        std::unique_ptr<void, LibraryFree> module(LoadLibraryA(load.library.c_str()));
        if (!module) {
            passOver(GetLastError() == ERROR_MOD_NOT_FOUND ? "the library " + load.library + " is missing"
                                                           : "the library " + load.library + " does not load");
            continue;
        }
        auto entry = reinterpret_cast<LPFNEXCHEXTENTRY>(GetProcAddress(static_cast<HMODULE>(module.get()), load.entry.c_str()));
        if (entry == nullptr) {
            passOver("the library has no entry point " + load.entry);
            continue;
        }
        Ptr<IExchExt> extension(entry());
        if (!extension) {
            passOver("its entry point " + load.entry + " returned no extension");
            continue;
        }
        // Only exactly S_OK counts as accepted; S_FALSE is a decline. `extension` is declared
        // after `module`, so at scope exit it is released before the library is freed.
        HRESULT hr = extension->Install(window.callback.get(), window.context, 0);
        if (hr != S_OK) {
            load.reason = "Install declined context " + std::to_string(window.context);
            loads_.push_back(load);
            continue;  // released and unloaded here
        }
        Frame::Loaded loaded;
        loaded.name = load.name;
        // Both interfaces are optional; an extension without them is still installed.
        void* commands = nullptr;
        if (SUCCEEDED(extension->QueryInterface(IID_IExchExtCommands, &commands)))
            loaded.commands.reset(static_cast<IExchExtCommands*>(commands));
        void* events = nullptr;
        if (SUCCEEDED(extension->QueryInterface(IID_IExchExtUserEvents, &events)))
            loaded.events.reset(static_cast<IExchExtUserEvents*>(events));
        // base starts at the next free id and InstallCommands advances it past the ids it takes.
        // itbbBase starts at the current button count and is advanced past the buttons it will
        // add. With the six host buttons and an extension taking two, firstButton is 6 and
        // endButton is 8.
        loaded.firstCommand = window.nextCommand;
        UINT base = window.nextCommand;
        int before = window.toolbar ? static_cast<int>(SendMessageA(window.toolbar, TB_BUTTONCOUNT, 0, 0)) : 0;
        TBENTRY toolbars[1] = {{window.toolbar, EETBID_STANDARD, 0, static_cast<UINT>(before)}};
        if (loaded.commands) {
            loaded.commands->InstallCommands(window.callback.get(), window.window, window.menu, &base, toolbars,
                                             window.toolbar ? 1 : 0, 0);
            // The buttons it took: asked for one by one and added.
            loaded.firstButton = static_cast<UINT>(before);
            loaded.endButton = toolbars[0].itbbBase;
            // Only indexes the extension answers with S_OK are added.
            if (window.toolbar) loaded.commands->ResetToolbar(EETBID_STANDARD, 0);
            for (UINT b = loaded.firstButton; window.toolbar && b < loaded.endButton; ++b) {
                TBBUTTON button{};
                char description[256] = "";
                if (loaded.commands->QueryButtonInfo(EETBID_STANDARD, b, &button, description, sizeof description, 0) ==
                    S_OK)
                    SendMessageA(window.toolbar, TB_ADDBUTTONSA, 1, reinterpret_cast<LPARAM>(&button));
            }
        }
        // max keeps the range empty if base was left alone or moved back, so ranges of different
        // extensions never overlap. If nextCommand was 1000 and base came back 1003, the extension
        // owns 1000 to 1002 and the next extension starts at 1003.
        loaded.endCommand = std::max(base, window.nextCommand);
        window.nextCommand = loaded.endCommand;
        loaded.extension = std::move(extension);
        loaded.module = std::move(module);
        load.installed = true;
        loads_.push_back(load);
        window.loaded.push_back(std::move(loaded));
    }
    RegCloseKey(key);
    // Viewer extensions get one selection event once all are installed.
    if (window.context == EECONTEXT_VIEWER) SelectionChanged();
}

// InitMenu runs on every extension first so their enabled and checked states are current. Then the
// live menu is read by position, one level deep. Status and tooltip text come only from the
// extension whose command range holds the item's id, so host items have neither.
std::vector<MenuView> ExtensionHost::Menus(int form) {
    std::vector<MenuView> menus;
    Frame* w = Find(form);
    if (w == nullptr || w->menu == nullptr) return menus;
    for (auto& l : w->loaded)
        if (l.commands) l.commands->InitMenu(w->callback.get());
    int count = GetMenuItemCount(w->menu);
    for (int m = 0; m < count; ++m) {
        MenuView view;
        char text[256] = "";
        GetMenuStringA(w->menu, static_cast<UINT>(m), text, sizeof text, MF_BYPOSITION);
        view.text = ov::AnsiToUtf8(text);
        HMENU sub = GetSubMenu(w->menu, m);
        int items = sub ? GetMenuItemCount(sub) : 0;
        for (int i = 0; i < items; ++i) {
            MenuItemView item;
            UINT state = GetMenuState(sub, static_cast<UINT>(i), MF_BYPOSITION);
            item.separator = (state & MF_SEPARATOR) != 0;
            item.command = GetMenuItemID(sub, i);
            item.enabled = (state & (MF_GRAYED | MF_DISABLED)) == 0;
            char itemText[256] = "";
            GetMenuStringA(sub, static_cast<UINT>(i), itemText, sizeof itemText, MF_BYPOSITION);
            item.text = ov::AnsiToUtf8(itemText);
            for (auto& l : w->loaded) {
                if (!l.commands || item.command < l.firstCommand || item.command >= l.endCommand) continue;
                char help[256] = "";
                if (l.commands->QueryHelpText(item.command, EECQHT_STATUS, help, sizeof help) == S_OK)
                    item.status = ov::AnsiToUtf8(help);
                // Cleared so a failed tooltip query doesn't reuse the status text.
                help[0] = '\0';
                if (l.commands->QueryHelpText(item.command, EECQHT_TOOLTIP, help, sizeof help) == S_OK)
                    item.tooltip = ov::AnsiToUtf8(help);
            }
            view.items.push_back(std::move(item));
        }
        menus.push_back(std::move(view));
    }
    return menus;
}

// Lists every toolbar button by index. The description comes from the extension whose index range,
// fixed at install, contains that index.
std::vector<ButtonView> ExtensionHost::Buttons(int form) {
    std::vector<ButtonView> buttons;
    Frame* w = Find(form);
    if (w == nullptr || w->toolbar == nullptr) return buttons;
    int count = static_cast<int>(SendMessageA(w->toolbar, TB_BUTTONCOUNT, 0, 0));
    for (int b = 0; b < count; ++b) {
        TBBUTTON button{};
        // An index the toolbar can't return is skipped.
        if (!SendMessageA(w->toolbar, TB_GETBUTTON, static_cast<WPARAM>(b), reinterpret_cast<LPARAM>(&button))) continue;
        ButtonView view;
        view.command = static_cast<UINT>(button.idCommand);
        view.image = button.iBitmap;
        view.enabled = (button.fsState & TBSTATE_ENABLED) != 0;
        for (auto& l : w->loaded) {
            if (!l.commands || static_cast<UINT>(b) < l.firstButton || static_cast<UINT>(b) >= l.endButton) continue;
            TBBUTTON info{};
            char description[256] = "";
            if (l.commands->QueryButtonInfo(EETBID_STANDARD, static_cast<UINT>(b), &info, description,
                                            sizeof description, 0) == S_OK)
                view.description = ov::AnsiToUtf8(description);
        }
        buttons.push_back(std::move(view));
    }
    return buttons;
}

// Accepts "Menu/Item" or just "Item", matched ignoring case and '&'. "file/save as..." finds "Save
// &As..." under "&File". Only the first '/' splits, so "A/B/C" means item "B/C" in menu "A".
// Without a menu part, the first match in menu order wins. Menus runs InitMenu each time.
std::optional<UINT> ExtensionHost::CommandByText(Frame& w, const std::string& wanted) {
    std::string menuPart, itemPart = wanted;
    if (auto slash = wanted.find('/'); slash != std::string::npos) {
        menuPart = wanted.substr(0, slash);
        itemPart = wanted.substr(slash + 1);
    }
    for (const MenuView& menu : Menus(w.form)) {
        if (!menuPart.empty() && !ov::EqualsNoCase(Plain(menu.text), Plain(menuPart))) continue;
        for (const MenuItemView& item : menu.items)
            if (!item.separator && ov::EqualsNoCase(Plain(item.text), Plain(itemPart))) return item.command;
    }
    return std::nullopt;
}

std::optional<Error> ExtensionHost::Invoke(const std::string& command, int form) {
    Frame* w = Find(form);
    if (w == nullptr) return Error{"there is no window " + std::to_string(form)};
    std::optional<UINT> id = CommandByText(*w, command);
    if (!id) {
        // Fewer than ten digits keeps stoul from throwing and the value within UINT; 999999999 is
        // the largest. "40001" with no matching text becomes id 40001.
        bool digits = !command.empty() && command.size() < 10 &&
                      command.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return Error{"no menu holds \"" + command + "\""};
        id = static_cast<UINT>(std::stoul(command));
    }
    return Invoke(*id, form);
}

// InitMenu first so the greyed check reflects the extensions' current state. GetMenuState gives -1
// for ids not in the menu, and those are treated as enabled. Host ids go to HostCommand and never
// reach DoCommand. Otherwise the first extension, in load order, answering S_OK handles the
// command.
std::optional<Error> ExtensionHost::Invoke(UINT command, int form) {
    Frame* w = Find(form);
    if (w == nullptr) return Error{"there is no window " + std::to_string(form)};
    for (auto& l : w->loaded)
        if (l.commands) l.commands->InitMenu(w->callback.get());
    UINT state = w->menu ? GetMenuState(w->menu, command, MF_BYCOMMAND) : static_cast<UINT>(-1);
    if (state != static_cast<UINT>(-1) && (state & (MF_GRAYED | MF_DISABLED)) != 0)
        return Error{"the command " + std::to_string(command) + " is greyed"};
    if (IsHostCommand(command)) return HostCommand(*w, command);
    for (auto& l : w->loaded)
        if (l.commands && l.commands->DoCommand(w->callback.get(), command) == S_OK) return std::nullopt;
    return Error{"no one carries out the command " + std::to_string(command)};
}

// Only menu text is accepted, with no numeric fallback. The first extension answering S_OK gives
// the help.
std::optional<Error> ExtensionHost::Help(const std::string& command, int form) {
    Frame* w = Find(form);
    if (w == nullptr) return Error{"there is no window " + std::to_string(form)};
    std::optional<UINT> id = CommandByText(*w, command);
    if (!id) return Error{"no menu holds \"" + command + "\""};
    for (auto& l : w->loaded)
        if (l.commands && l.commands->Help(w->callback.get(), *id) == S_OK) return std::nullopt;
    return Error{"there is no help for \"" + command + "\""};
}

// Only the viewer's extensions are told; note windows never get this event.
void ExtensionHost::SelectionChanged() {
    Frame* w = Find(0);
    if (w == nullptr) return;
    for (auto& l : w->loaded)
        if (l.events) l.events->OnSelectionChange(w->callback.get());
}

// Handles a few host commands and answers the rest with an error. Open works only from the viewer
// with exactly one item selected. Send, save and close pass their verb to the note's form.
std::optional<Error> ExtensionHost::HostCommand(Frame& w, UINT command) {
    switch (command) {
        case EECMDID_ComposeNewMessage: return client_.Compose("IPM.Note");
        case EECMDID_FileOpen:
            if (w.form != 0) return Error{"the message is open already"};
            if (client_.Selection().size() != 1) return Error{"select one item to open"};
            return client_.OpenItem(client_.Selection()[0]);
        case EECMDID_FileSend:
        case EECMDID_FileSave:
        case EECMDID_FileClose: {
            const char* verb = command == EECMDID_FileSend ? "send" : command == EECMDID_FileSave ? "save" : "close";
            if (w.form == 0) return Error{std::string("the viewer has no message to ") + verb};
            return client_.FormCommand(w.form, verb);
        }
        case EECMDID_HelpAbout:
            MessageBoxA(w.window, "Orvane Mail Client", "About Orvane Mail Client", MB_OK | MB_ICONINFORMATION);
            return std::nullopt;
        default: return Error{"the command " + std::to_string(command) + " is not available in this client"};
    }
}

}  // namespace mailclient
