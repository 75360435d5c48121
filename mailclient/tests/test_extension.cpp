// A client extension for the host's tests, loaded by the mail client as any
// extension is. It stays in the viewer (2) and in read-note windows (7) and
// declines every other context; it puts "Test &Item" where the host says the
// New Message command's companions go, "Test Top" at the top of that menu
// (viewer only, enabled when one item is selected) and one button with its
// bitmap 106 on the standard toolbar; "Test &Item" composes a message of
// class IPM.Note.Test through GetNewMessageSite and the form manager. Each
// call it gets is written to its log, which the tests read through
// TestExtensionLog. "NullEntry" is an entry point that returns no extension.
#include <cstring>
#include <string>

#include "ovmapi/exchext.h"
#include "ovmapi/mapiform.h"
#include "ovmapi/mapitags.h"
#include "ovmapi/mapiutil.h"

namespace {

// A function-local static is built on first use whatever the order of static initialisation. It
// lives as long as the library, so TestExtensionLog can return its buffer.
std::string& Log() {
    static std::string log;
    return log;
}
// Each note is one line ending in a newline, so tests can split the log by lines.
void Note(const std::string& line) { Log() += line + "\n"; }

// One object serves all three interfaces. QueryInterface casts this to the requested base, so the
// caller gets a pointer to that base's part of the object.
class TestExtension final : public IExchExt, public IExchExtCommands, public IExchExtUserEvents {
public:
    // A null out-pointer is refused before anything is written. The out value is cleared first, so
    // an unknown interface leaves null behind.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IUnknown maps to the IExchExt base, so any request for IUnknown yields the same pointer.
        if (iid == IID_IUnknown || iid == IID_IExchExt) *object = static_cast<IExchExt*>(this);
        else if (iid == IID_IExchExtCommands) *object = static_cast<IExchExtCommands*>(this);
        else if (iid == IID_IExchExtUserEvents) *object = static_cast<IExchExtUserEvents*>(this);
        else return E_NOINTERFACE;
        // Each successful QueryInterface adds a reference that the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    // The count is copied into left before delete, because the member is gone afterwards. The
    // context is logged first so tests can tell which installation was released.
    ULONG Release() override {
        ULONG left = --references_;
        if (left == 0) {
            Note("released " + std::to_string(context_));
            delete this;
        }
        return left;
    }

    // The context is stored because later calls depend on it: only the viewer gets "Test Top".
    // Returning S_FALSE refuses the context.
    HRESULT Install(LPEXCHEXTCALLBACK callback, ULONG context, ULONG) override {
        context_ = context;
        ULONG presented = 0, build = 0;
        // The version results are not checked; both variables start at 0, so a failed call logs
        // zeros in hex.
        callback->GetVersion(&presented, EECBGV_GETVIRTUALVERSION);
        callback->GetVersion(&build, EECBGV_GETBUILDVERSION);
        char text[64];
        std::snprintf(text, sizeof text, "install %u %08X %08X", static_cast<unsigned>(context),
                      static_cast<unsigned>(presented), static_cast<unsigned>(build));
        Note(text);
        return context == EECONTEXT_VIEWER || context == EECONTEXT_READNOTEMESSAGE ? S_OK : S_FALSE;
    }

    // *base is the next free command id. Each inserted item takes its current value and advances
    // it, so ids stay distinct from other extensions'. If an insert fails, the member id stays 0.
    HRESULT InstallCommands(LPEXCHEXTCALLBACK callback, HWND window, HMENU, UINT* base, LPTBENTRY toolbars,
                            UINT count, ULONG) override {
        HMENU menu = nullptr;
        ULONG at = 0;
        // Items are placed at the position the host reports for the compose command. If it cannot
        // report one, S_FALSE is returned with nothing added.
        if (FAILED(callback->GetMenuPos(EECMDID_ComposeNewMessage, &menu, nullptr, &at, 0))) return S_FALSE;
        // Example: with *base at 1000 in the viewer, "Test &Item" gets 1000, "Test Top" gets 1001,
        // and *base is left at 1002.
        if (InsertMenuA(menu, at, MF_BYPOSITION | MF_STRING, *base, "Test &Item")) itemId_ = (*base)++;
        if (context_ == EECONTEXT_VIEWER && InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, *base, "Test Top"))
            topId_ = (*base)++;
        DrawMenuBar(window);
        // n-- > 0 walks from count - 1 down to 0 without unsigned wrap-around, and a count of 0
        // skips the loop. Only the first standard toolbar found gets a button, and the break ends
        // the search.
        for (UINT n = count; n-- > 0;) {
            if (toolbars[n].tbid != EETBID_STANDARD) continue;
            // Advancing itbbBase reserves one button index for this extension; QueryButtonInfo
            // later answers only for that index.
            button_ = toolbars[n].itbbBase++;
            TBADDBITMAP bitmap{reinterpret_cast<HINSTANCE>(&Log), 106};
            // TB_ADDBITMAP returns the new image index, or -1 on failure. image_ keeps it, and
            // QueryButtonInfo and OnSelectionChange skip the button while it is negative.
            image_ = static_cast<int>(SendMessageA(toolbars[n].hwnd, TB_ADDBITMAP, 1, reinterpret_cast<LPARAM>(&bitmap)));
            break;
        }
        Note("commands " + std::to_string(itemId_) + " " + std::to_string(topId_) + " button " + std::to_string(button_) +
             " image " + std::to_string(image_));
        return S_OK;
    }
    // The Top item is enabled or greyed from topEnabled_, which OnSelectionChange sets. Nothing is
    // done when Top was never inserted (topId_ 0), as in read-note windows.
    void InitMenu(LPEXCHEXTCALLBACK callback) override {
        HMENU menu = nullptr;
        if (topId_ == 0 || FAILED(callback->GetMenu(&menu))) return;
        EnableMenuItem(menu, topId_, MF_BYCOMMAND | (topEnabled_ ? MF_ENABLED : MF_GRAYED));
    }
    // Foreign commands get S_FALSE so the host can pass them on. Top is only logged, while Item
    // also composes.
    HRESULT DoCommand(LPEXCHEXTCALLBACK callback, UINT command) override {
        if (command != itemId_ && command != topId_) return S_FALSE;
        Note("do " + std::to_string(command));
        if (command == itemId_) Compose(callback);
        return S_OK;
    }
    HRESULT Help(LPEXCHEXTCALLBACK, UINT command) override {
        if (command != itemId_ && command != topId_) return S_FALSE;
        MessageBoxA(nullptr, "The test extension has no further help.", "Test", MB_OK);
        return S_OK;
    }
    // The copy keeps at most size - 1 characters and always terminates them; a size of 1 gives an
    // empty string. Other help kinds return S_OK with the buffer untouched.
    HRESULT QueryHelpText(UINT command, ULONG kind, LPSTR text, UINT size) override {
        if (command != itemId_ && command != topId_) return S_FALSE;
        const char* help = kind == EECQHT_STATUS ? "Compose a test item" : kind == EECQHT_TOOLTIP ? "Test" : nullptr;
        if (help && text && size) {
            std::strncpy(text, help, size - 1);
            text[size - 1] = '\0';
        }
        return S_OK;
    }
    // The button is reported with the Item's command id, so a click arrives in DoCommand as
    // itemId_.
    HRESULT QueryButtonInfo(ULONG, UINT index, LPTBBUTTON button, LPSTR text, UINT size, ULONG) override {
        if (image_ < 0 || index != button_) return S_FALSE;
        button->iBitmap = image_;
        button->idCommand = static_cast<int>(itemId_);
        button->fsState = TBSTATE_ENABLED;
        button->fsStyle = TBSTYLE_BUTTON;
        button->dwData = 0;
        button->iString = -1;
        if (text && size) {
            std::strncpy(text, "Compose - Test Item", size - 1);
            text[size - 1] = '\0';
        }
        return S_OK;
    }
    // Every reset is logged, but only the standard toolbar is accepted.
    HRESULT ResetToolbar(ULONG id, ULONG) override {
        Note("reset " + std::to_string(id));
        return id == EETBID_STANDARD ? S_OK : S_FALSE;
    }
    // The selection count drives two things: Top is enabled only for exactly one item, and the
    // toolbar button for zero or one. For a single item the log line adds its type and message
    // class. The returned entry id is freed with MAPIFreeBuffer once used.
    void OnSelectionChange(LPEXCHEXTCALLBACK callback) override {
        ULONG count = 0;
        callback->GetSelectionCount(&count);
        topEnabled_ = count == 1;
        std::string line = "selection " + std::to_string(count);
        if (count == 1) {
            ULONG size = 0, type = 0;
            LPENTRYID id = nullptr;
            char messageClass[64] = "";
            if (SUCCEEDED(callback->GetSelectionItem(0, &size, &id, &type, messageClass, sizeof messageClass, nullptr, 0))) {
                line += " type " + std::to_string(type) + " " + messageClass;
                MAPIFreeBuffer(id);
            }
        }
        HWND toolbar = nullptr;
        if (image_ >= 0 && SUCCEEDED(callback->GetToolbar(EETBID_STANDARD, &toolbar)))
            SendMessageA(toolbar, TB_ENABLEBUTTON, itemId_, count <= 1);
        Note(line);
    }
    void OnObjectChange(LPEXCHEXTCALLBACK) override {}

private:
    // Each step runs only while hr holds success, so the first failure skips the rest and its code
    // is what "composed" logs. The release block afterwards frees whatever was obtained, in
    // reverse order, because each pointer starts as null.
    void Compose(LPEXCHEXTCALLBACK callback) {
        LPMAPISESSION session = nullptr;
        if (FAILED(callback->GetSession(&session, nullptr))) return;
        LPMESSAGE message = nullptr;
        LPMAPIMESSAGESITE site = nullptr;
        LPMAPIVIEWCONTEXT view = nullptr;
        HRESULT hr = callback->GetNewMessageSite(0, nullptr, nullptr, &message, &site, &view, 0);
        LPMAPIFORMMGR manager = nullptr;
        LPMAPIFORMINFO info = nullptr;
        void* form = nullptr;
        if (SUCCEEDED(hr)) {
            // The message class is set on the new message before the form is resolved and created,
            // so the message and form both use IPM.Note.Test.
            SPropValue cls{};
            cls.ulPropTag = PR_MESSAGE_CLASS_A;
            cls.Value.lpszA = const_cast<char*>("IPM.Note.Test");
            HrSetOneProp(message, &cls);
            hr = MAPIOpenFormMgr(session, &manager);
        }
        if (SUCCEEDED(hr)) hr = manager->ResolveMessageClass("IPM.Note.Test", 0, nullptr, &info);
        if (SUCCEEDED(hr)) hr = manager->CreateForm(0, 0, info, IID_IPersistMessage, &form);
        if (SUCCEEDED(hr)) hr = static_cast<IPersistMessage*>(form)->InitNew(site, message);
        IMAPIForm* window = nullptr;
        if (SUCCEEDED(hr)) hr = static_cast<IPersistMessage*>(form)->QueryInterface(IID_IMAPIForm, reinterpret_cast<void**>(&window));
        if (SUCCEEDED(hr)) hr = window->SetViewContext(view);
        if (SUCCEEDED(hr)) hr = window->DoVerb(EXCHIVERB_OPEN, view, 0, nullptr);
        char text[48];
        std::snprintf(text, sizeof text, "composed %08X", static_cast<unsigned>(hr));
        Note(text);
        if (window) window->Release();
        if (form) static_cast<IPersistMessage*>(form)->Release();
        if (info) info->Release();
        if (manager) manager->Release();
        if (view) view->Release();
        if (site) site->Release();
        if (message) message->Release();
        session->Release();
    }

    // The count starts at 1 for the reference that the entry point hands to the host.
    ULONG references_ = 1;
    ULONG context_ = 0;
    // These ids stay 0 until their menu item is inserted; InitMenu takes a topId_ of 0 to mean
    // that Top is absent.
    UINT itemId_ = 0;
    UINT topId_ = 0;
    UINT button_ = 0;
    // The image index stays -1 until the bitmap is added to a standard toolbar.
    int image_ = -1;
    bool topEnabled_ = false;
};

}  // namespace

// Each call makes a fresh extension carrying one reference, which the caller owns.
extern "C" __attribute__((visibility("default"))) LPEXCHEXT ExchEntryPoint() { return new TestExtension(); }
extern "C" __attribute__((visibility("default"))) LPEXCHEXT NullEntry() { return nullptr; }
// The pointer refers to the static log's buffer, so it is only valid until the next note is
// appended.
extern "C" __attribute__((visibility("default"))) const char* TestExtensionLog() { return Log().c_str(); }
