// The library's state, its string tables in English, German and French (the
// French table carries the English texts), and its message boxes: a string
// box and the box that explains a failed mail-system call.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "ovmapi/mapicode.h"

namespace faxext {

namespace {

// Expands to three table entries for one id: English, German, and French carrying the English
// text.
#define OV_STRING_ROW(id, english, german) \
    {ov::kLangEnglish, id, english}, {ov::kLangGerman, id, german}, {ov::kLangFrench, id, english}

// Rows are listed by ascending id with gaps. There are 22 rows, so 66 entries. Lookups go by
// language and id through ov::LoadLanguageString.
constexpr ov::LanguageString kStrings[] = {
    OV_STRING_ROW(15, "Compose - New FAX", "Zusammenstellen - Neues FAX"),
    OV_STRING_ROW(18, "Send a new FAX", "Neues FAX senden"),
    OV_STRING_ROW(19, "Send FAX", "FAX senden"),
    OV_STRING_ROW(20, "Send FAX", "Send FAX"),
    OV_STRING_ROW(21, "(Unknown error.)", "(Unbekannter Fehler.)"),
    OV_STRING_ROW(22, "(No further information on the error is available.)",
                  "(Keine wieteren Information über den Fehler verfügbar.)"),
    OV_STRING_ROW(23,
                  "You are loading Orvane Send FAX into a version of Exchange that it cannot support.  "
                  "The extension will unload..",
                  "Sie laden Orvane Send FAX in eine nicht unterstützte Exchange-Version.  "
                  "Die Erweiterung wird geschlossen."),
    OV_STRING_ROW(25, "New FA&X", "Neues FA&X"),
    OV_STRING_ROW(26, "While initializing new message", "Neue Nachricht wird initialisiert"),
    OV_STRING_ROW(27, "An error took place while initializing the new message.",
                  "Fehler beim Initialisieren der neuen Nachricht."),
    OV_STRING_ROW(28, "The Orvane Send FAX extension has no further help available.",
                  "Die Orvane Send FAX-Erweiterung enthält keine weiterführende Hilfe."),
    OV_STRING_ROW(29, "While locating and launching the FAX note form.",
                  "Suchen und Starten des Fax-Anmerkungs-Formulars."),
    OV_STRING_ROW(30, "An error took place while locating and launching the FAX note form.",
                  "Fehler beim Suchen und Starten des Fax-Anmerkungs-Formulars."),
    OV_STRING_ROW(31, "The extension failed to obtain some elementary information from Exchange.",
                  "Die Erweiterung kann einige wichtige Informationen nicht von Exchange erhalten."),
    OV_STRING_ROW(32, "The extension could not obtain a reference to the current Exchange session.",
                  "Die Erweiterung kann keine Referenz zur aktuellen Exchange-Session erhalten."),
    OV_STRING_ROW(33, "Open FAX Report", "FAX-Bericht öffnen"),
    OV_STRING_ROW(34, "Open Orvane FAX report.", "Orvane FAX-Bericht öffnen."),
    OV_STRING_ROW(35, "FAX Report", "FAX-Bericht"),
    OV_STRING_ROW(36, "New FAX To Contact", "Neues FAX an Kontakt"),
    OV_STRING_ROW(37, "Send a new FAX to contact", "Neues FAX an Kontakt senden"),
    OV_STRING_ROW(38, "Send FAX", "FAX senden"),
    OV_STRING_ROW(39, "The contact selected has no fax number configured. Please edit the contact and retry.",
                  "Für den ausgewählten Kontakt ist keine Faxnummer eingerichtet. Bearbeiten Sie den Kontakt, "
                  "und versuchen Sie es erneut."),
};

#undef OV_STRING_ROW

// The style shared by both kinds of box. MB_TASKMODAL disables the thread's top-level windows even
// when the owner window is null.
constexpr UINT kBoxStyle = MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND;

// The help file of the failing component, for the Help button's callback
// (one box at a time on the host's thread).
std::string gHelpFile;

// The message-box Help callback. It opens the file that ShowMapiError stored in gHelpFile just
// before showing the box, at the box's context id. A null HELPINFO is ignored.
void OpenHelp(HELPINFO* help) {
    if (help != nullptr) WinHelpA(nullptr, gHelpFile.c_str(), HELP_CONTEXT, help->dwContextId);
}

}  // namespace

// A function-local static, created on the first call, so every caller shares the same ModuleState.
ModuleState& Module() {
    static ModuleState state;
    return state;
}

// The language is read from [Options] Language in ovclient.ini, defaulting to "English". It must
// be set before the caption is loaded, because LoadLanguageString looks up strings in
// Module().language.
void InitializeModule(HINSTANCE instance) {
    ModuleState& state = Module();
    state.instance = instance;
    char name[128] = {};
    // A value longer than 127 characters is cut off by GetPrivateProfileStringA to fit the
    // 128-byte buffer.
    GetPrivateProfileStringA("Options", "Language", "English", name, sizeof name, "ovclient.ini");
    state.language = ov::LanguageFromName(name);
    LoadLanguageString(kStrCaption, state.caption, sizeof state.caption);
}

// Built once. Its count is the size of the array divided by the size of one entry.
const ov::StringTable& Strings() {
    static const ov::StringTable table{kStrings, sizeof kStrings / sizeof kStrings[0]};
    return table;
}

// Uses the module language at the time of the call, so strings follow whatever InitializeModule
// chose.
int LoadLanguageString(UINT id, char* buffer, int size) {
    return ov::LoadLanguageString(Strings(), Module().language, id, buffer, size);
}

// The owner stays without a window, with hasWindow false, when the callback is null, when
// GetWindow fails, or when it yields a null handle.
Owner OwnerOf(LPEXCHEXTCALLBACK callback) {
    Owner owner;
    HWND window = nullptr;
    if (callback != nullptr && SUCCEEDED(callback->GetWindow(&window)) && window != nullptr) {
        owner.window = window;
        owner.hasWindow = true;
    }
    return owner;
}

// The loaded text is limited to 255 characters by its buffer.
void ShowStringMessage(const Owner& owner, UINT id) {
    char text[256] = {};
    LoadLanguageString(id, text, sizeof text);
    MessageBoxA(owner.Window(), text, Module().caption, kBoxStyle);
}

// Builds three lines joined by CRLF. The first is the context text, or "(Unknown error.)" when the
// context is null or empty. The second is the record's error text, or the no-information string.
// The third identifies the component, the low-level code and the HRESULT.
std::string MapiErrorText(const char* contextText, const MAPIERROR* error, HRESULT result) {
    char line1[256] = {};
    char line2[256] = {};
    if (contextText != nullptr && *contextText != '\0') {
        std::snprintf(line1, sizeof line1, "%s", contextText);
    } else {
        LoadLanguageString(kStrUnknownError, line1, 128);
    }
    if (error != nullptr && error->lpszError != nullptr && *error->lpszError != '\0') {
        std::snprintf(line2, sizeof line2, "%s", error->lpszError);
    } else {
        LoadLanguageString(kStrNoErrorText, line2, 128);
    }
    char line3[512] = {};
    // The HRESULT is converted to unsigned so %08X prints, for example, 0x8004010F as 8004010F.
    const auto code = static_cast<unsigned>(result);
    const bool hasComponent = error != nullptr && error->lpszComponent != nullptr && *error->lpszComponent != '\0';
    const unsigned lowLevel = error != nullptr ? static_cast<unsigned>(error->ulLowLevelError) : 0;
    // The form of the third line depends on whether the component is non-empty and whether the
    // low-level code is non-zero. The four results look like "MAPI - 5 - [8004010F]", "MAPI -
    // [8004010F]", "5 - [8004010F]" and "[8004010F]".
    if (hasComponent && lowLevel != 0) {
        // %50.200s right-aligns the component in 50 columns and cuts it at 200 characters, so
        // "MAPI" gets 46 leading spaces.
        std::snprintf(line3, sizeof line3, "%50.200s - %u - [%08X]", error->lpszComponent, lowLevel, code);
    } else if (hasComponent) {
        std::snprintf(line3, sizeof line3, "%.200s - [%08X]", error->lpszComponent, code);
    } else if (lowLevel != 0) {
        std::snprintf(line3, sizeof line3, "%u - [%08X]", lowLevel, code);
    } else {
        std::snprintf(line3, sizeof line3, "[%08X]", code);
    }
    return std::string(line1) + "\r\n" + line2 + "\r\n" + line3;
}

// Shows nothing for S_OK, S_FALSE or a user cancel. Otherwise it loads the context string and asks
// getLastError for an error record; a failed query is treated as having no record.
void ShowMapiError(const Owner& owner, const LastErrorQuery& getLastError, HRESULT result, UINT contextId) {
    if (result == S_OK || result == S_FALSE || result == MAPI_E_USER_CANCEL) return;
    char context[256] = {};
    LoadLanguageString(contextId, context, sizeof context);
    LPMAPIERROR error = nullptr;
    if (getLastError && FAILED(getLastError(result, &error))) error = nullptr;
    Buffer<MAPIERROR> errorRecord(error);
    const std::string text = MapiErrorText(context, error, result);

    char helpFile[MAX_PATH + 1] = {};
    // A help file is looked up only when the record names a non-empty component and a non-zero
    // help context. The component name is the key in the [Help File Mappings] section of
    // mapisvc.inf.
    if (error != nullptr && error->lpszComponent != nullptr && *error->lpszComponent != '\0' && error->ulContext != 0) {
        GetPrivateProfileStringA("Help File Mappings", error->lpszComponent, "", helpFile, MAX_PATH, "mapisvc.inf");
    }
    // With a help file, an indirect box adds a Help button whose callback, OpenHelp, reads
    // gHelpFile, so gHelpFile is assigned first. Without a help file, a plain box is shown.
    if (helpFile[0] != '\0') {
        gHelpFile = helpFile;
        MSGBOXPARAMSA params{};
        params.cbSize = sizeof params;
        params.hwndOwner = owner.Window();
        params.hInstance = Module().instance;
        params.lpszText = text.c_str();
        params.lpszCaption = Module().caption;
        params.dwStyle = kBoxStyle | MB_HELP;
        params.dwContextHelpId = error->ulContext;
        params.lpfnMsgBoxCallback = OpenHelp;
        // Passes the module language so the box's button texts follow it.
        params.dwLanguageId = Module().language;
        MessageBoxIndirectA(&params);
    } else {
        MessageBoxA(owner.Window(), text.c_str(), Module().caption, kBoxStyle);
    }
}

}  // namespace faxext
