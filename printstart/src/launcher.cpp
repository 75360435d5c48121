// The print launcher's road for one printed file. Three ways out, tried in
// order: a configured start program takes everything; a registered form
// opener (our mail client) composes a message of the configured class with
// the file attached; otherwise Simple MAPI composes one. The launcher never
// waits for the mail client to be done with the file; it gives it three
// minutes and then removes it.
#include "printstart/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovmapi/mapi.h"

namespace printstart {
namespace {

// Strings keyed by language and id. Ids 1 to 8 are the values ShowString and StringForSendResult
// use; entries 1 and 2 carry one "%s" for a path.
constexpr ov::LanguageString kEntries[] = {
    {ov::kLangEnglish, 1, "FAILED : On launching startup application: '%s'."},
    {ov::kLangEnglish, 2, "FAILED : On launching Outlook : '%s'."},
    {ov::kLangEnglish, 3, "FAILED : Unable to access mapi32.dll."},
    {ov::kLangEnglish, 4, "FAILED : One or more Attachments could not be located."},
    {ov::kLangEnglish, 5, "FAILED : An attachment could not be written to a temporary file."},
    {ov::kLangEnglish, 6,
     "FAILED : One or more unspecified errors occurred while sending the message. It is not known if the "
     "message was sent."},
    {ov::kLangEnglish, 7, "FAILED : Unsufficient memory to proceed."},
    {ov::kLangEnglish, 8, "FAILED : On logging on a MAPI session."},
    {ov::kLangGerman, 1, "FEHLER : Beim Start der Startanwendung: '%s'."},
    {ov::kLangGerman, 2, "FEHLER : Beim Start von Outlook : '%s'."},
    {ov::kLangGerman, 3, "FEHLER : Kann nicht auf mapi32.dll zugreifen."},
    {ov::kLangGerman, 4, "FEHLER : Eine oder mehrere ANlagen wurden nicht gefunden."},
    {ov::kLangGerman, 5, "FEHLER : Eine Anlage konnte nicht in eine temporäre Datei geschrieben werden."},
    {ov::kLangGerman, 6,
     "FEHLER : Beim Senden der Nachricht ist ein oder mehrere unbestimmte Fehler aufgetreten. Es ist "
     "unbekannt, ob die Nachricht gesendet wurde."},
    {ov::kLangGerman, 7, "FEHLER : Nicht genügend Arbeitsspeicher, um fortzufahren."},
    {ov::kLangGerman, 8, "FEHLER : Beim einloggen in eine MAPI-Session."},
};

// The raw argument is cut at 1024 characters and a usable file path holds at most 260. The
// settings and registry reads use buffers of the sizes given, in bytes, including the terminating
// zero.
constexpr std::size_t kArgumentRoom = 1024;
constexpr std::size_t kPathRoom = 260;
constexpr DWORD kRegistryRoom = 512;
constexpr DWORD kClassRoom = 256;
constexpr DWORD kStartProgramRoom = 512;
constexpr DWORD kWait = 180000;

// Uses the loaded text as a format only when a path is given; otherwise it is printed through
// "%s", so a percent sign in it is shown as it is. The message is cut at 511 characters.
void ShowString(LANGID language, UINT id, const char* path = nullptr) {
    char text[257];
    ov::LoadLanguageString(kStrings, language, id, text, sizeof text);
    char message[512];
    if (path != nullptr) {
        std::snprintf(message, sizeof message, text, path);
    } else {
        std::snprintf(message, sizeof message, "%s", text);
    }
    MessageBoxA(nullptr, message, "Orvane", MB_OK | MB_ICONWARNING);
}

// Reads one "ovprog.ini" value into a zeroed buffer of the given room and returns the text up to
// its first zero byte, or the fallback when the key is missing.
std::string ReadSetting(const char* section, const char* key, const char* fallback, DWORD room) {
    std::vector<char> buffer(room, '\0');
    GetPrivateProfileStringA(section, key, fallback, buffer.data(), room, "ovprog.ini");
    return buffer.data();
}

// ShellExecuteA reports success with a value above 32; values up to 32 are error codes.
bool ShellStarted(HINSTANCE result) { return reinterpret_cast<std::uintptr_t>(result) > 32; }

// Simple MAPI through the library the system calls "MAPI32.DLL".
void SendThroughSimpleMapi(LANGID language, std::string rawArgument) {
    // The library is loaded for this one call and freed on each path, also when the entry point is
    // missing.
    HMODULE library = LoadLibraryA("MAPI32.DLL");
    auto send = library != nullptr
                    ? reinterpret_cast<LPMAPISENDDOCUMENTS>(GetProcAddress(library, "MAPISendDocuments"))
                    : nullptr;
    if (send == nullptr) {
        ShowString(language, kNoMapi);
    } else {
        // MAPISendDocuments takes non-constant strings, hence the writable arrays and the argument
        // copied by value. The whole raw argument is passed as the file list, with "|" as
        // separator.
        char delimiter[] = "|";
        char names[] = "";
        // Results without a string, such as success, show no message box.
        const UINT id = StringForSendResult(send(0, delimiter, rawArgument.data(), names, 0));
        if (id != 0) ShowString(language, id);
    }
    if (library != nullptr) FreeLibrary(library);
}

}  // namespace

const ov::StringTable kStrings{kEntries, sizeof kEntries / sizeof kEntries[0]};

std::optional<std::string> TakeFileArgument(std::string_view raw) {
    // For example, "  /tmp/a.ovk" gives "/tmp/a.ovk". 1024 blanks followed by a path give nothing,
    // since the path lies past the cut and only blanks remain.
    const std::string_view file = ov::TrimBlanks(raw.substr(0, kArgumentRoom));
    if (file.empty() || file.find_first_of("*?") != std::string_view::npos || file.size() > kPathRoom) {
        return std::nullopt;
    }
    return std::string(file);
}

std::optional<std::string> FormOpenerFromCommand(std::string_view command) {
    std::string_view text = ov::TrimBlanks(command);
    const auto dot = text.rfind('.');
    // Example: in "\"C:\\mail\\client.EXE\" /f \"%1\"" the last dot starts ".EXE", so the text is
    // cut there and then loses its opening quote. When the last dot starts anything else, as in
    // "... /c ipm.note", the whole command is kept.
    if (dot != std::string_view::npos && ov::EqualsNoCase(text.substr(dot, 4), ".exe")) {
        text = ov::TrimBlanks(text.substr(0, dot));
    }
    // Each leading quote goes, along with the blanks after it, so "\"\" \"\"" ends empty and
    // yields nothing. Closing quotes are left in place.
    while (!text.empty() && text.front() == '"') {
        text = ov::TrimBlanks(text.substr(1));
    }
    if (text.empty() || text.size() > kPathRoom) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> FindFormOpener() {
    auto command = ov::ReadOpenCommand(".oft", kRegistryRoom);
    if (!command) return std::nullopt;
    return FormOpenerFromCommand(*command);
}

bool NormalizeMessageClass(std::string& text) {
    static constexpr char kPrefix[] = "IPM.";
    std::size_t matched = 0;
    std::size_t restStart = 0;
    // Only the first 256 characters are checked, and a zero byte ends the walk early.
    const std::size_t walk = std::min<std::size_t>(text.size(), kClassRoom);
    for (std::size_t i = 0; i < walk; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        if (c < 0x20 || c > 0x7F) return false;
        // Once "IPM." has matched, later characters are only range-checked. Before that, blanks
        // are skipped and letters compared in upper case, so " i p m .X" matches with restStart
        // just after the dot.
        if (matched == 4) continue;
        if (c == ' ') continue;
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
        if (upper != kPrefix[matched]) return false;
        if (++matched == 4) restStart = i + 1;
    }
    // A text that ends before all four prefix characters matched, such as "" or "IP", is accepted
    // unchanged.
    if (matched < 4) return true;
    // The prefix is written in upper case, while the rest keeps its case and is cut at 1000
    // characters: "ipm.note.fax " becomes "IPM.note.fax".
    std::string result = "IPM." + text.substr(restStart, std::min<std::size_t>(text.size() - restStart, 1000));
    while (!result.empty() && (result.back() == ' ' || result.back() == '\t' || result.back() == '\n')) {
        result.pop_back();
    }
    // The result starts with "IPM.", so it is never empty here. A class that is only the prefix,
    // or that ends in "." once trimmed, is refused and left as it was.
    if (result.back() == '.') return false;
    text = std::move(result);
    return true;
}

// Only these five results have texts; every other result gives 0 and no message box.
UINT StringForSendResult(ULONG result) {
    switch (result) {
        case MAPI_E_FAILURE: return 6;
        case MAPI_E_LOGIN_FAILURE: return 8;
        case MAPI_E_INSUFFICIENT_MEMORY: return 7;
        case MAPI_E_ATTACHMENT_OPEN_FAILURE: return 4;
        case MAPI_E_ATTACHMENT_WRITE_FAILURE: return 5;
        default: return 0;
    }
}

DWORD HandOverWait() {
    const char* text = std::getenv("ORVANE_PRINTSTART_WAIT_MS");
    // An empty value, a value with anything after the digits, or one above 180000 falls back to
    // 180000. So "500" waits 500 ms, and "500ms" the full three minutes.
    if (text == nullptr || *text == '\0') return kWait;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value > kWait) return kWait;
    return static_cast<DWORD>(value);
}

int Run(std::string_view rawArgument) {
    const LANGID language = ov::UserInterfaceLanguage();
    const std::string raw(rawArgument);

    // A configured start program gets the raw argument unchanged, and the run ends there; nothing
    // is checked or deleted on this road.
    const std::string startProgram = ReadSetting("OnPrint", "StartProgram", "", kStartProgramRoom);
    if (!startProgram.empty()) {
        if (!ShellStarted(ShellExecuteA(nullptr, nullptr, startProgram.c_str(), raw.c_str(), nullptr, SW_SHOWNORMAL))) {
            ShowString(language, kStartProgramFailed, startProgram.c_str());
        }
        return 0;
    }

    // An unusable argument still lets the form opener start, with an empty file part; it is just
    // never deleted afterwards.
    const std::optional<std::string> file = TakeFileArgument(raw);
    if (const auto opener = FindFormOpener()) {
        std::string messageClass = ReadSetting("General", "MessageClass", "IPM.Note", kClassRoom);
        // A refused class falls back to "IPM.Note". A short text accepted unchanged, such as "IP",
        // is passed on as read.
        if (!NormalizeMessageClass(messageClass)) messageClass = "IPM.Note";
        // Example: class "IPM.Note" and file /tmp/a.ovk give "/c IPM.Note /tmp/a.ovk".
        const std::string parameters = "/c " + messageClass + " " + file.value_or("");
        if (!ShellStarted(ShellExecuteA(nullptr, nullptr, opener->c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL))) {
            ShowString(language, kFormOpenerFailed, opener->c_str());
        }
    } else {
        SendThroughSimpleMapi(language, raw);
    }

    // Only a file that still exists is deleted, after the wait. The launcher blocks for that whole
    // time and then returns 0 whatever happened.
    if (file && GetFileAttributesA(file->c_str()) != INVALID_FILE_ATTRIBUTES) {
        Sleep(HandOverWait());
        DeleteFileA(file->c_str());
    }
    return 0;
}

}  // namespace printstart
