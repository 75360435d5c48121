// Client extensions: the interfaces a mail client and the extensions it loads
// speak, with their slots in the order mail clients publish them, the
// interface ids, the host contexts, the host command ids an extension places
// its menu items beside, and the entry point every extension library exports.
// The mail client includes this header as the host, an extension as the
// guest; both sides build against the same vtable layout.
#pragma once

#include "ovmapi/mapiform.h"
#include "ovmapi/mapix.h"
#include "ovplatform/win32.h"

// {00020D1x-0000-0000-C000-000000000046}
inline constexpr IID IID_IExchExtCallback = {0x00020D10, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExt = {0x00020D11, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtCommands = {0x00020D12, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtUserEvents = {0x00020D13, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtSessionEvents = {0x00020D14, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtMessageEvents = {0x00020D15, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtAttachedFileEvents = {0x00020D16, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtPropertySheets = {0x00020D17, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtAdvancedCriteria = {0x00020D18, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtModeless = {0x00020D19, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtModelessCallback = {0x00020D1A, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Where the host is when it calls an extension (Install's context).
constexpr ULONG EECONTEXT_SESSION = 0x01;
constexpr ULONG EECONTEXT_VIEWER = 0x02;
constexpr ULONG EECONTEXT_REMOTEVIEWER = 0x03;
constexpr ULONG EECONTEXT_SEARCHVIEWER = 0x04;
constexpr ULONG EECONTEXT_ADDRBOOK = 0x05;
constexpr ULONG EECONTEXT_SENDNOTEMESSAGE = 0x06;
constexpr ULONG EECONTEXT_READNOTEMESSAGE = 0x07;
constexpr ULONG EECONTEXT_SENDPOSTMESSAGE = 0x08;
constexpr ULONG EECONTEXT_READPOSTMESSAGE = 0x09;
constexpr ULONG EECONTEXT_READREPORTMESSAGE = 0x0A;
constexpr ULONG EECONTEXT_SENDRESENDMESSAGE = 0x0B;
constexpr ULONG EECONTEXT_PROPERTYSHEETS = 0x0C;
constexpr ULONG EECONTEXT_ADVANCEDCRITERIA = 0x0D;
constexpr ULONG EECONTEXT_TASK = 0x0E;

constexpr ULONG EE_MODAL = 0x00000001;
constexpr ULONG EXCHEXT_UNICODE = 0x80000000;
inline constexpr HRESULT EXCHEXT_S_NOCRITERIA = static_cast<HRESULT>(0x00040001);
inline constexpr HRESULT EXCHEXT_S_NOCHANGE = static_cast<HRESULT>(0x00040002);

// GetVersion: which version to report.
constexpr ULONG EECBGV_GETBUILDVERSION = 0x00000001;    // build: major in the top 16 bits
constexpr ULONG EECBGV_GETACTUALVERSION = 0x00000002;   // the version the host really is
constexpr ULONG EECBGV_GETVIRTUALVERSION = 0x00000004;  // the version it presents: product in the top byte
constexpr ULONG EECBGV_BUILDVERSION_MAJOR = 0x000D0000;
constexpr ULONG EECBGV_BUILDVERSION_MAJOR_MASK = 0xFFFF0000;
constexpr ULONG EECBGV_BUILDVERSION_MINOR_MASK = 0x0000FFFF;
constexpr ULONG EECBGV_MSEXCHANGE_WIN31 = 0x01000001;
constexpr ULONG EECBGV_MSEXCHANGE_WIN95 = 0x01000002;
constexpr ULONG EECBGV_MSEXCHANGE_NT = 0x01000003;
constexpr ULONG EECBGV_VERSION_PRODUCT_MASK = 0xFF000000;
constexpr ULONG EECBGV_VERSION_PLATFORM_MASK = 0x00FF0000;
constexpr ULONG EECBGV_VERSION_MAJOR_MASK = 0x0000FF00;
constexpr ULONG EECBGV_VERSION_MINOR_MASK = 0x000000FF;

// QueryHelpText kinds.
constexpr ULONG EECQHT_STATUS = 0x00000001;
constexpr ULONG EECQHT_TOOLTIP = 0x00000002;

// The host's standard toolbar.
constexpr ULONG EETBID_STANDARD = 0x00000001;

// GetObject's object type for a selected message (GetSelectionItem's type).
constexpr ULONG EE_MESSAGE_OBJECT = 5;  // MAPI_MESSAGE

// Host command ids. An extension asks GetMenuPos for one of them to find the
// menu that holds it; File Open (11) and Compose New Message (151) are the
// ones extensions look for, the others complete the host's menu bar.
constexpr UINT EECMDID_File = 10;
constexpr UINT EECMDID_FileOpen = 11;
constexpr UINT EECMDID_FileSend = 12;
constexpr UINT EECMDID_FileSave = 13;
constexpr UINT EECMDID_FileSaveAs = 14;
constexpr UINT EECMDID_FileMove = 15;
constexpr UINT EECMDID_FileCopy = 16;
constexpr UINT EECMDID_FilePrint = 17;
constexpr UINT EECMDID_FileNewFolder = 19;
constexpr UINT EECMDID_FileDelete = 21;
constexpr UINT EECMDID_FileProperties = 24;
constexpr UINT EECMDID_FileClose = 25;
constexpr UINT EECMDID_FileExit = 26;
constexpr UINT EECMDID_Edit = 30;
constexpr UINT EECMDID_EditSelectAll = 38;
constexpr UINT EECMDID_View = 50;
constexpr UINT EECMDID_ViewFolders = 51;
constexpr UINT EECMDID_Tools = 90;
constexpr UINT EECMDID_ToolsAddressBook = 93;
constexpr UINT EECMDID_ToolsOptions = 97;
constexpr UINT EECMDID_Compose = 150;
constexpr UINT EECMDID_ComposeNewMessage = 151;
constexpr UINT EECMDID_ComposeReplyToSender = 154;
constexpr UINT EECMDID_ComposeReplyToAll = 155;
constexpr UINT EECMDID_ComposeForward = 156;
constexpr UINT EECMDID_Help = 160;
constexpr UINT EECMDID_HelpAbout = 163;

// One toolbar offered to InstallCommands: its window, its id (1 for the
// standard toolbar), flags, and the index at which the extension's buttons
// start (the extension increments it for each button it adds).
struct TBENTRY {
    HWND hwnd;
    ULONG tbid;
    ULONG ulFlags;
    UINT itbbBase;
};
using LPTBENTRY = TBENTRY*;

struct IExchExtCallback;
struct IExchExtModeless;
using LPEXCHEXTCALLBACK = IExchExtCallback*;
using LPEXCHEXTMODELESS = IExchExtModeless*;

// What the host offers an extension during every call.
struct IExchExtCallback : public IUnknown {
    virtual HRESULT GetVersion(ULONG* lpulVersion, ULONG ulFlags) = 0;
    virtual HRESULT GetWindow(HWND* lphwnd) = 0;
    virtual HRESULT GetMenu(HMENU* lphmenu) = 0;
    virtual HRESULT GetToolbar(ULONG tbid, HWND* lphwndTb) = 0;
    // The session and, when asked for, the address book; the caller releases
    // what it receives.
    virtual HRESULT GetSession(LPMAPISESSION* lppses, LPADRBOOK* lppab) = 0;
    // The store and the object in focus (the open folder in the viewer, the
    // message in a note window); either pointer may be null.
    virtual HRESULT GetObject(LPMDB* lppmdb, LPMAPIPROP* lppmp) = 0;
    virtual HRESULT GetSelectionCount(ULONG* lpceid) = 0;
    // The entry id is allocated with MAPIAllocateBuffer; the caller frees it.
    virtual HRESULT GetSelectionItem(ULONG ieid, ULONG* lpcbEid, LPENTRYID* lppeid, ULONG* lpulType,
                                     LPSTR lpszMsgClass, ULONG cbMsgClass, ULONG* lpulMsgFlags,
                                     ULONG ulFlags) = 0;
    // The menu that holds the host command cmdid; *lpmposMin (optional) its
    // position in that menu, *lpmposMax the position at which an extension
    // inserts an item that goes with it.
    virtual HRESULT GetMenuPos(ULONG cmdid, HMENU* lphmenu, ULONG* lpmposMin, ULONG* lpmposMax,
                               ULONG ulFlags) = 0;
    virtual HRESULT GetSharedExtsDir(LPSTR lpszDir, ULONG cchDir, ULONG ulFlags) = 0;
    virtual HRESULT GetRecipients(LPADRLIST* lppal) = 0;
    virtual HRESULT SetRecipients(LPADRLIST lpal) = 0;
    // A new message for a form, with its site and view context. Flags 0 or 1;
    // a host that does not take flags 0 answers E_INVALIDARG.
    virtual HRESULT GetNewMessageSite(ULONG fComposeInFolder, LPMAPIFOLDER pfldFocus,
                                      LPPERSISTMESSAGE ppermsg, LPMESSAGE* ppmsg,
                                      LPMAPIMESSAGESITE* ppmms, LPMAPIVIEWCONTEXT* ppmvc,
                                      ULONG ulFlags) = 0;
    virtual HRESULT RegisterModeless(LPEXCHEXTMODELESS peem, HWND hwnd) = 0;
    virtual HRESULT UnregisterModeless(LPEXCHEXTMODELESS peem) = 0;
    virtual HRESULT ChooseFolder(LPMDB* lppmdb, LPMAPIFOLDER* lppfld, ULONG ulFlags) = 0;

protected:
    ~IExchExtCallback() = default;
};

// The face every extension gives ExchEntryPoint's caller. Install: S_OK to
// stay in this context, S_FALSE to be unloaded from it.
struct IExchExt : public IUnknown {
    virtual HRESULT Install(LPEXCHEXTCALLBACK lpeecb, ULONG mecontext, ULONG ulFlags) = 0;

protected:
    ~IExchExt() = default;
};
using LPEXCHEXT = IExchExt*;

struct IExchExtCommands : public IUnknown {
    // Adds menu items with ids from *lpcmdidBase on (incrementing it) and
    // toolbar buttons on the listed toolbars.
    virtual HRESULT InstallCommands(LPEXCHEXTCALLBACK lpeecb, HWND hwnd, HMENU hmenu, UINT* lpcmdidBase,
                                    LPTBENTRY lptbeArray, UINT ctbe, ULONG ulFlags) = 0;
    virtual void InitMenu(LPEXCHEXTCALLBACK lpeecb) = 0;
    // S_FALSE: not one of this extension's commands.
    virtual HRESULT DoCommand(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) = 0;
    virtual HRESULT Help(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) = 0;
    virtual HRESULT QueryHelpText(UINT cmdid, ULONG ulFlags, LPSTR lpsz, UINT cch) = 0;
    virtual HRESULT QueryButtonInfo(ULONG tbid, UINT itbb, LPTBBUTTON ptbb, LPSTR lpsz, UINT cch,
                                    ULONG ulFlags) = 0;
    virtual HRESULT ResetToolbar(ULONG tbid, ULONG ulFlags) = 0;

protected:
    ~IExchExtCommands() = default;
};
using LPEXCHEXTCOMMANDS = IExchExtCommands*;

struct IExchExtUserEvents : public IUnknown {
    virtual void OnSelectionChange(LPEXCHEXTCALLBACK lpeecb) = 0;
    virtual void OnObjectChange(LPEXCHEXTCALLBACK lpeecb) = 0;

protected:
    ~IExchExtUserEvents() = default;
};
using LPEXCHEXTUSEREVENTS = IExchExtUserEvents*;

// An extension library exports "ExchEntryPoint" of this type: a new
// extension object with one reference, or null.
using LPFNEXCHEXTENTRY = LPEXCHEXT (*)();
