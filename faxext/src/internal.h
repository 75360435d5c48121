// What the parts of the extension share: the library-wide state (instance,
// language, message-box caption, version warning), the string lookup, the
// message boxes, the selection tests and the commands.
#pragma once

#include <functional>
#include <memory>

#include "faxext/faxext.h"
#include "ovmapi/mapiutil.h"
#include "ovplatform/platform.h"

namespace faxext {

// String ids of the library's string tables.
enum StringId : UINT {
    kStrButtonDescription = 15,
    kStrNewFaxStatus = 18,
    kStrNewFaxTooltip = 19,
    kStrCaption = 20,
    kStrUnknownError = 21,
    kStrNoErrorText = 22,
    kStrUnsupportedVersion = 23,
    kStrNewFaxMenu = 25,
    kStrInitializingContext = 26,
    kStrInitializingFailed = 27,
    kStrNoHelp = 28,
    kStrLaunchingContext = 29,
    kStrLaunchingFailed = 30,
    kStrNoElementaryInfo = 31,
    kStrNoSession = 32,
    kStrReportMenu = 33,
    kStrReportStatus = 34,
    kStrReportTooltip = 35,
    kStrContactMenu = 36,
    kStrContactStatus = 37,
    kStrContactTooltip = 38,
    kStrContactNoFax = 39,
};

inline constexpr UINT kBitmapNewFax = 106;
inline constexpr UINT kDialogReportEnglish = 110;
inline constexpr UINT kDialogReportFrench = 112;
inline constexpr UINT kDialogReportGerman = 113;
inline constexpr int kReportTextField = 1018;

// One per loaded library; set when the library is loaded.
struct ModuleState {
    HINSTANCE instance = nullptr;
    LANGID language = ov::kLangEnglish;
    char caption[128] = {};
    bool versionWarningShown = false;
};
ModuleState& Module();
// Chooses the language ("ovclient.ini" [Options] "Language") and loads the
// caption.
void InitializeModule(HINSTANCE instance);

const ov::StringTable& Strings();
// The string in the user-interface language, else the default table's; at
// most size - 1 bytes, terminated.
int LoadLanguageString(UINT id, char* buffer, int size);

// Who owns message boxes: the host's window, else the desktop.
struct Owner {
    HWND window = nullptr;
    bool hasWindow = false;
    HWND Window() const { return hasWindow ? window : GetDesktopWindow(); }
};
Owner OwnerOf(LPEXCHEXTCALLBACK callback);

void ShowStringMessage(const Owner& owner, UINT id);
// The MAPI error box for a failed call; getLastError asks the failing object
// for its MAPI error record.
using LastErrorQuery = std::function<HRESULT(HRESULT, LPMAPIERROR*)>;
void ShowMapiError(const Owner& owner, const LastErrorQuery& getLastError, HRESULT result, UINT contextId);
template <class Object>
void ShowMapiError(const Owner& owner, Object* object, HRESULT result, UINT contextId) {
    ShowMapiError(
        owner,
        [object](HRESULT hr, LPMAPIERROR* error) {
            return object != nullptr ? object->GetLastError(hr, 0, error) : E_POINTER;
        },
        result, contextId);
}
// The text of the MAPI error box: context line, error line, code line.
std::string MapiErrorText(const char* contextText, const MAPIERROR* error, HRESULT result);

// ----------------------------------------------------------------- helpers
struct Releaser {
    void operator()(IUnknown* object) const {
        if (object != nullptr) object->Release();
    }
};
template <class T>
using Ref = std::unique_ptr<T, Releaser>;
struct BufferFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
template <class T>
using Buffer = std::unique_ptr<T, BufferFree>;

// The single selected item of the viewer opened as a message, with the store
// it was opened from and its entry id.
struct SelectedMessage {
    Ref<IMessage> message;
    Ref<IMsgStore> store;
    Buffer<ENTRYID> entryId;
};
bool OpenSelectedMessage(LPEXCHEXTCALLBACK callback, SelectedMessage& selected);
bool IsContactItem(IMessage* message);
bool IsFaxReport(IMessage* message);

// A new SendFaxExtension with one reference (ExchEntryPoint).
LPEXCHEXT CreateExtension();

// ----------------------------------------------------------------- commands
void NewFax(const Owner& owner, LPEXCHEXTCALLBACK callback, ULONG context);
void NewFaxToContact(const Owner& owner, LPEXCHEXTCALLBACK callback);
// Returns the dialog's result (-1 when it was not shown).
INT_PTR OpenFaxReport(const Owner& owner, LPEXCHEXTCALLBACK callback, ULONG context);

struct FormLaunch {
    Owner owner;
    IMAPIProp* focus = nullptr;  // referenced by the caller for the launch
    std::string messageClass = "IPM.Note.OVFAX.SUBMIT";
};
HRESULT LaunchFaxForm(FormLaunch& launch, IMAPISession* session, LPEXCHEXTCALLBACK callback,
                      LPADRLIST addresses);
HRESULT StampFaxMessage(IMAPIProp* focus, IMessage* message, const std::string& messageClass);
// Appends a recipient row to the list (creating it when it is null).
// Optional values that are null or empty are left out.
HRESULT BuildFaxRecipient(const char* displayName, const char* addressType, const char* emailAddress,
                          const SBinary& entryId, const char* givenName, const char* surname,
                          const char* department, const char* company, const char* businessTelephone,
                          ULONG recipientType, LPADRLIST* addresses);

// ------------------------------------------------------------ geometry rules
// Where the fax form opens: the owner's rectangle moved right and down by a
// caption height, its width and height capped at three quarters of a
// maximized window's.
RECT FormRectangle(const RECT& ownerRect, int captionHeight, int maximizedWidth, int maximizedHeight);
// The report dialog's top-left corner centred on the work area, kept inside
// it (the left and top edges win).
POINT CentreOnWorkArea(const RECT& dialog, const RECT& workArea);

}  // namespace faxext
