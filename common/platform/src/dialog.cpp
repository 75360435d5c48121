// Modal dialogs: templates read from a module's "DIALOG" resources, the
// dialog window with its controls, the dialog procedure's messages, and the
// presenters that stand where a person would press a button. The text format
// of a template is described in ui.h; its reader trusts nothing it reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>

#include "internal.h"
#include "ovplatform/platform.h"
#include "ovplatform/resources.h"
#include "ovplatform/ui.h"
#include "window_registry.h"

namespace {

constexpr std::size_t kMaxTemplateSize = 64u << 10;
// The count is checked before a CONTROL line is parsed, so the 257th CONTROL statement fails and
// 256 is the most a template can hold.
constexpr std::size_t kMaxControls = 256;
// Applied after escapes are turned into characters, so a quoted text of exactly 4096 bytes is
// still accepted.
constexpr std::size_t kMaxText = 4096;
// Number refuses larger values. Even a 72-point font's base width of 54 keeps 32767 * 54 =
// 1,769,418 well inside an int when DialogUnitsToPixels scales it.
constexpr int kMaxUnits = 32767;
// DialogBoxParamA stops after this many rounds when the dialog procedure never calls EndDialog,
// and returns -1 with ERROR_CANCELLED.
constexpr int kMaxPresentations = 64;

// ------------------------------------------------------------ template reader
struct StyleName {
    const char* name;
    DWORD value;
};
// Style names are matched without regard to case; a name not in this table makes the whole style
// fail.
constexpr StyleName kStyleNames[] = {
    {"WS_OVERLAPPED", WS_OVERLAPPED}, {"WS_POPUP", WS_POPUP},       {"WS_CHILD", WS_CHILD},
    {"WS_VISIBLE", WS_VISIBLE},       {"WS_DISABLED", WS_DISABLED}, {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},         {"WS_DLGFRAME", WS_DLGFRAME}, {"WS_VSCROLL", WS_VSCROLL},
    {"WS_HSCROLL", WS_HSCROLL},       {"WS_SYSMENU", WS_SYSMENU},   {"WS_THICKFRAME", WS_THICKFRAME},
    {"WS_GROUP", WS_GROUP},           {"WS_TABSTOP", WS_TABSTOP},   {"DS_MODALFRAME", DS_MODALFRAME},
    {"DS_SETFONT", DS_SETFONT},       {"DS_CENTER", DS_CENTER},     {"ES_MULTILINE", ES_MULTILINE},
    {"ES_AUTOVSCROLL", ES_AUTOVSCROLL}, {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
    {"ES_READONLY", ES_READONLY},     {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON}, {"SS_LEFT", SS_LEFT},
};

// Reads one template line from its front. Each method first skips blanks and removes what it has
// read. rest_ is a view into the caller's text, so that text must outlive the Reader.
class Reader {
public:
    explicit Reader(std::string_view line) : rest_(line) {}

    void SkipBlanks() {
        // Carriage returns count as blanks because the parser splits only on '\n', so lines ending
        // in CRLF parse like lines ending in LF.
        while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t' || rest_.front() == '\r')) {
            rest_.remove_prefix(1);
        }
    }
    // True when only blanks remain. The parser uses it to skip empty lines and to refuse text left
    // over after a statement.
    bool AtEnd() {
        SkipBlanks();
        return rest_.empty();
    }
    // Stops at a blank, a quote or '|', so "WS_CHILD|WS_VISIBLE" gives two words and a quote right
    // after a word is left for Quoted. Returns nothing, and consumes nothing, when no such
    // character is next.
    std::optional<std::string> Word() {
        SkipBlanks();
        std::size_t n = 0;
        while (n < rest_.size() && rest_[n] != ' ' && rest_[n] != '\t' && rest_[n] != '\r' && rest_[n] != '"' &&
               rest_[n] != '|') {
            ++n;
        }
        if (n == 0) return std::nullopt;
        std::string word(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return word;
    }
    // Unsigned decimal only: "-5" and "+5" fail, and so does anything above 32767, such as
    // "40000".
    std::optional<int> Number() {
        auto word = Word();
        // At most six digits, so the value is at most 999999 and the loop cannot overflow an int
        // before the range check.
        if (!word || word->size() > 6) return std::nullopt;
        int value = 0;
        for (char c : *word) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > kMaxUnits) return std::nullopt;
        return value;
    }
    std::optional<std::string> Quoted() {
        SkipBlanks();
        if (rest_.empty() || rest_.front() != '"') return std::nullopt;
        rest_.remove_prefix(1);
        std::string text;
        while (!rest_.empty()) {
            char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') return text.size() <= kMaxText ? std::optional<std::string>(text) : std::nullopt;
            if (c == '\\') {
                if (rest_.empty()) return std::nullopt;
                char e = rest_.front();
                rest_.remove_prefix(1);
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            text += c;
        }
        return std::nullopt;
    }
    // Names or numbers joined by "|".
    std::optional<DWORD> Style() {
        DWORD style = 0;
        for (;;) {
            auto word = Word();
            if (!word) return std::nullopt;
            std::optional<DWORD> value;
            if (word->size() > 2 && (*word)[0] == '0' && ((*word)[1] == 'x' || (*word)[1] == 'X')) {
                // More than eight hex digits is refused, so the value always fits a 32-bit DWORD;
                // for example "0x123456789" fails.
                if (word->size() > 10) return std::nullopt;
                DWORD number = 0;
                for (std::size_t i = 2; i < word->size(); ++i) {
                    const char c = (*word)[i];
                    const int digit = c >= '0' && c <= '9'   ? c - '0'
                                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                             : -1;
                    if (digit < 0) return std::nullopt;
                    number = number * 16 + static_cast<DWORD>(digit);
                }
                value = number;
            } else {
                // The whole table is searched with no early exit; a name that appeared twice would
                // take its last value.
                for (const auto& name : kStyleNames) {
                    if (ov::EqualsNoCase(*word, name.name)) value = name.value;
                }
            }
            if (!value) return std::nullopt;
            style |= *value;
            SkipBlanks();
            // The style ends at the first character after it that is not '|'. Whatever follows
            // stays for the caller's end-of-line check.
            if (rest_.empty() || rest_.front() != '|') return style;
            rest_.remove_prefix(1);
        }
    }

private:
    std::string_view rest_;
};

// Only ASCII letters are changed. Statements and class names are compared in upper case after
// this.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// ---------------------------------------------------------------- the dialog
struct DialogState {
    // May be null; then every message falls through to the default handling in
    // DialogWindowProcedure.
    DLGPROC procedure = nullptr;
    // Set only by EndDialog. The presentation loop in DialogBoxParamA stops once it is true.
    bool ended = false;
    // Returned by DialogBoxParamA, but only when ended is true.
    INT_PTR result = 0;
};

// Returns the state DialogWindowProcedure stored at WM_CREATE. It gives null for an unknown
// handle, for a window whose class is not "#32770", or when no state was stored. The class is read
// under WindowsMutex because extra is shared window data.
std::shared_ptr<DialogState> DialogOf(HWND handle) {
    auto window = ov::detail::LocalWindow(handle);
    if (window == nullptr) return nullptr;
    std::lock_guard lock(ov::detail::WindowsMutex());
    if (window->className != "#32770") return nullptr;
    return std::static_pointer_cast<DialogState>(window->extra);
}

// These are the controls AskColours asks about with WM_CTLCOLORSTATIC: static controls and
// read-only edits.
bool IsStaticLike(const ov::DialogControlTemplate& control) {
    return control.className == "STATIC" ||
           (control.className == "EDIT" && (control.style & ES_READONLY) != 0);
}

// ------------------------------------------------------------- presenters
int DefaultCommand(const ov::DialogRecord& dialog) {
    for (const auto& control : dialog.controls) {
        // Bits such as WS_TABSTOP lie above the low four, so a default button that also has them
        // still matches.
        if (control.className == "BUTTON" && (control.style & 0xF) == BS_DEFPUSHBUTTON) return control.id;
    }
    return IDCANCEL;
}

// Removes every '&', so "&Retry" gives "Retry"; a doubled "&&" disappears as well.
std::string ButtonLabel(const std::string& text) {
    std::string label;
    for (char c : text) {
        if (c != '&') label += c;
    }
    return label;
}

// Accepts OK or Cancel names, a plain id of up to five digits (for example "2" gives 2), or the
// label of a button without its '&' marks, all without regard to case. The first matching button
// wins. Only spaces are trimmed; tabs are not.
std::optional<int> CommandFromName(std::string_view name, const ov::DialogRecord* dialog) {
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (ov::EqualsNoCase(name, "OK") || ov::EqualsNoCase(name, "IDOK")) return IDOK;
    if (ov::EqualsNoCase(name, "CANCEL") || ov::EqualsNoCase(name, "IDCANCEL") || ov::EqualsNoCase(name, "ESC") ||
        ov::EqualsNoCase(name, "ESCAPE") || ov::EqualsNoCase(name, "CLOSE")) {
        return IDCANCEL;
    }
    // Five digits at most keep atoi within an int, with 99999 as the largest id.
    if (!name.empty() && name.size() <= 5 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::atoi(std::string(name).c_str());
    }
    // With a null dialog, only the fixed names and numbers are recognised.
    if (dialog != nullptr) {
        for (const auto& control : dialog->controls) {
            if (control.className == "BUTTON" && ov::EqualsNoCase(ButtonLabel(control.text), name)) return control.id;
        }
    }
    return std::nullopt;
}

// Guards the two values below, which count how many items of ORVANE_DIALOG_ANSWERS have been used
// and which value of the variable they were counted against.
std::mutex gEnvironmentMutex;
std::size_t gEnvironmentUsed = 0;
std::string gEnvironmentSeen;

// Each call returns the next comma-separated item; for "OK,2", the calls give IDOK, then 2, then
// nothing. An item that names no command is still used up and gives nothing, so the caller falls
// back to its default.
std::optional<int> NextEnvironmentAnswer(const ov::DialogRecord& dialog) {
    const char* list = std::getenv("ORVANE_DIALOG_ANSWERS");
    if (list == nullptr) return std::nullopt;
    std::lock_guard lock(gEnvironmentMutex);
    // The value is compared as text, so setting the variable to a new list starts again from its
    // first item.
    if (gEnvironmentSeen != list) {
        gEnvironmentSeen = list;
        gEnvironmentUsed = 0;
    }
    std::string_view rest = list;
    // Each call walks the list from its start up to the first unused item.
    for (std::size_t index = 0; !rest.empty(); ++index) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (index == gEnvironmentUsed) {
            ++gEnvironmentUsed;
            return CommandFromName(item, &dialog);
        }
    }
    return std::nullopt;
}

// Answers come first from the list given at construction, in order, then from
// ORVANE_DIALOG_ANSWERS, then from the dialog's default button. Each answer is echoed on standard
// error together with the dialog's title.
class ScriptedDialogPresenter : public ov::DialogPresenter {
public:
    explicit ScriptedDialogPresenter(std::vector<ov::DialogAnswer> answers)
        : answers_(answers.begin(), answers.end()) {}

    ov::DialogAnswer Present(const ov::DialogRecord& dialog) override {
        ov::DialogAnswer answer;
        bool fromList = false;
        {
            std::lock_guard lock(mutex_);
            // Answers from the list keep their texts. For the fallbacks below, only the command is
            // set.
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
                fromList = true;
            }
        }
        if (!fromList) {
            answer.command = NextEnvironmentAnswer(dialog).value_or(DefaultCommand(dialog));
        }
        std::fprintf(stderr, "[dialog %s] -> %d\n", ov::AnsiToUtf8(dialog.title).c_str(), answer.command);
        return answer;
    }

private:
    std::mutex mutex_;
    std::deque<ov::DialogAnswer> answers_;
};

// Prints the title and the text of every control that is not a button, then prompts with the
// button labels. An unrecognised line prompts again; an empty line chooses the default command,
// and the end of input chooses IDCANCEL.
class TerminalDialogPresenter : public ov::DialogPresenter {
public:
    ov::DialogAnswer Present(const ov::DialogRecord& dialog) override {
        std::string buttons;
        std::fprintf(stderr, "\n== %s ==\n", ov::AnsiToUtf8(dialog.title).c_str());
        for (const auto& control : dialog.controls) {
            if (control.className == "BUTTON") {
                buttons += (buttons.empty() ? "" : " / ") + ButtonLabel(control.text);
            } else if (!control.text.empty()) {
                std::fprintf(stderr, "%s\n", ov::AnsiToUtf8(control.text).c_str());
            }
        }
        ov::DialogAnswer answer;
        for (;;) {
            // With OK and Cancel buttons the prompt reads "[OK / Cancel / Esc] ".
            std::fprintf(stderr, "[%s%sEsc] ", buttons.c_str(), buttons.empty() ? "" : " / ");
            std::fflush(stderr);
            std::string line;
            if (!std::getline(std::cin, line)) {
                answer.command = IDCANCEL;
                return answer;
            }
            if (line.empty()) {
                answer.command = DefaultCommand(dialog);
                return answer;
            }
            if (auto command = CommandFromName(line, &dialog)) {
                answer.command = *command;
                return answer;
            }
        }
    }
};

// Guards gPresenter and gShown. gShown holds every presented dialog, with its answer, in order
// until ClearShownDialogs empties it.
std::mutex gPresenterMutex;
std::shared_ptr<ov::DialogPresenter> gPresenter;
std::vector<ov::DialogRecord> gShown;

// The first call picks a terminal presenter when standard input is a terminal and a scripted
// presenter with no list otherwise. That choice stays until SetDialogPresenter replaces it. The
// shared pointer keeps a presenter alive during Present even if it is replaced meanwhile.
std::shared_ptr<ov::DialogPresenter> CurrentPresenter() {
    std::lock_guard lock(gPresenterMutex);
    if (!gPresenter) {
        gPresenter = ::isatty(STDIN_FILENO) ? ov::MakeTerminalDialogPresenter() : ov::MakeScriptedDialogPresenter();
    }
    return gPresenter;
}

// Appends one JSON object per line to the file named by ORVANE_DIALOG_LOG, creating it with mode
// 0600. Nothing is written when the variable is unset or empty, or when the open fails, which
// includes a final path component that is a symbolic link (O_NOFOLLOW).
void AppendToLog(const ov::DialogRecord& dialog) {
    const char* logPath = std::getenv("ORVANE_DIALOG_LOG");
    if (logPath == nullptr || *logPath == '\0') return;
    ov::UniqueFd fd(::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    // Written as [left,top,right,bottom].
    auto rect = [](const RECT& r) {
        return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
               std::to_string(r.bottom) + "]";
    };
    // Titles and texts are turned from the system code page into UTF-8 before they are escaped as
    // JSON strings.
    std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"resource\":" +
                       std::to_string(dialog.resourceId) + ",\"title\":" +
                       ov::detail::JsonString(ov::AnsiToUtf8(dialog.title)) + ",\"rect\":" + rect(dialog.rect) +
                       ",\"controls\":[";
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        const auto& control = dialog.controls[i];
        line += std::string(i == 0 ? "" : ",") + "{\"id\":" + std::to_string(control.id) +
                ",\"class\":" + ov::detail::JsonString(control.className) +
                ",\"text\":" + ov::detail::JsonString(ov::AnsiToUtf8(control.text)) + "}";
    }
    line += "],\"answer\":" + std::to_string(dialog.answer) + "}\n";
    ov::detail::WriteAll(fd.get(), line);
}

// The colours the dialog procedure gives, as painting would ask for them.
void AskColours(HWND dialog, ov::DialogRecord& record) {
    // Sends the colour messages that painting would send, and records the brush each one returns
    // and the background colour the procedure set on the DC.
    HDC dc = GetDC(dialog);
    record.brush = reinterpret_cast<HBRUSH>(
        SendMessageA(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(dialog)));
    record.backgroundColor = ov::BackgroundColorSet(dc);
    ReleaseDC(dialog, dc);
    for (auto& control : record.controls) {
        // IsStaticLike takes a control template, so the record's class and style are copied into
        // one.
        ov::DialogControlTemplate shape;
        shape.className = control.className;
        shape.style = control.style;
        if (!IsStaticLike(shape)) continue;
        HWND item = GetDlgItem(dialog, control.id);
        HDC controlDc = GetDC(dialog);
        control.brush = reinterpret_cast<HBRUSH>(SendMessageA(
            dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(controlDc), reinterpret_cast<LPARAM>(item)));
        control.backgroundColor = ov::BackgroundColorSet(controlDc);
        ReleaseDC(dialog, controlDc);
    }
}

// Takes a fresh snapshot in every round, so text the procedure changed since the last round is
// shown. Children that DescribeWindow cannot describe are left out. Class names are upper-cased so
// that comparisons with "BUTTON" match.
ov::DialogRecord Describe(HWND dialog, HWND owner, unsigned resourceId) {
    ov::DialogRecord record;
    record.dialog = dialog;
    record.owner = owner;
    record.resourceId = resourceId;
    auto description = ov::DescribeWindow(dialog);
    if (description) {
        record.title = description->title;
        record.rect = description->rect;
    }
    for (HWND child : ov::ChildWindows(dialog)) {
        auto control = ov::DescribeWindow(child);
        if (!control) continue;
        ov::DialogControlRecord item;
        item.id = control->id;
        item.className = Upper(control->className);
        item.text = control->title;
        item.rect = control->rect;
        item.style = control->style;
        record.controls.push_back(std::move(item));
    }
    return record;
}

}  // namespace

namespace ov {

// Reads line by line. Empty lines and lines whose first word starts with '#' are skipped, and
// statements are matched without regard to case. DIALOG, STYLE, CAPTION and FONT replace any
// earlier value, while each CONTROL adds a control. Errors read "line N: what", with lines counted
// from 1.
std::optional<DialogTemplate> ParseDialogTemplate(std::string_view text, std::string* error) {
    auto fail = [&](std::size_t lineNumber, const char* what) -> std::optional<DialogTemplate> {
        if (error != nullptr) *error = "line " + std::to_string(lineNumber) + ": " + what;
        return std::nullopt;
    };
    if (text.size() > kMaxTemplateSize) return fail(0, "template too large");
    DialogTemplate result;
    bool haveDialog = false;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        Reader reader(line);
        if (reader.AtEnd()) continue;
        auto keyword = reader.Word();
        if (!keyword) return fail(lineNumber, "expected a statement");
        // '#' marks a comment only as the first word. Placed after a statement, it is leftover
        // text and the line fails.
        if ((*keyword)[0] == '#') continue;
        const std::string statement = Upper(*keyword);
        if (statement == "DIALOG") {
            auto x = reader.Number(), y = reader.Number(), w = reader.Number(), h = reader.Number();
            if (!x || !y || !w || !h) return fail(lineNumber, "DIALOG needs x y width height");
            result.x = *x;
            result.y = *y;
            result.width = *w;
            result.height = *h;
            haveDialog = true;
        } else if (statement == "STYLE") {
            auto style = reader.Style();
            if (!style) return fail(lineNumber, "bad style");
            result.style = *style;
        } else if (statement == "CAPTION") {
            auto caption = reader.Quoted();
            if (!caption) return fail(lineNumber, "CAPTION needs a quoted text");
            // Captions and control texts are written in UTF-8 and stored in the system code page;
            // a character the page lacks becomes '?'.
            result.title = Utf8ToAnsi(*caption);
        } else if (statement == "FONT") {
            auto points = reader.Number();
            auto face = reader.Quoted();
            // Point sizes from 1 to 72 are accepted. The face name is kept as written, without
            // conversion.
            if (!points || *points < 1 || *points > 72 || !face) return fail(lineNumber, "FONT needs points and a face");
            result.fontPoints = *points;
            result.fontFace = *face;
        } else if (statement == "CONTROL") {
            if (result.controls.size() >= kMaxControls) return fail(lineNumber, "too many controls");
            DialogControlTemplate control;
            auto id = reader.Number();
            auto className = reader.Word();
            auto caption = reader.Quoted();
            auto x = reader.Number(), y = reader.Number(), w = reader.Number(), h = reader.Number();
            if (!id || !className || !caption || !x || !y || !w || !h) {
                return fail(lineNumber, "CONTROL needs id class \"text\" x y width height style");
            }
            auto style = reader.Style();
            if (!style) return fail(lineNumber, "bad control style");
            control.id = *id;
            control.className = Upper(*className);
            control.text = Utf8ToAnsi(*caption);
            control.x = *x;
            control.y = *y;
            control.width = *w;
            control.height = *h;
            control.style = *style;
            result.controls.push_back(std::move(control));
        } else {
            return fail(lineNumber, "unknown statement");
        }
        // Each statement must use the whole line.
        if (!reader.AtEnd()) return fail(lineNumber, "unexpected text at the end of the line");
    }
    // With no DIALOG statement, the reported line is the count of lines read.
    if (!haveDialog) return fail(lineNumber, "no DIALOG statement");
    return result;
}

// Estimates the average character width and height in pixels, rounded to nearest: 8 points gives x
// = (48+4)/8 = 6 and y = (104+4)/8 = 13. A size of zero or less counts as 8 points.
DialogBaseUnits BaseUnitsOfFont(int points) {
    if (points <= 0) points = 8;
    return DialogBaseUnits{(6 * points + 4) / 8, (13 * points + 4) / 8};
}

// A horizontal unit is a quarter of base x and a vertical unit an eighth of base y, and each edge
// is truncated on its own. At 8 points, {10,10,60,24} becomes {15,16,90,39}.
RECT DialogUnitsToPixels(const RECT& units, int fontPoints) {
    const auto base = BaseUnitsOfFont(fontPoints);
    return RECT{units.left * base.x / 4, units.top * base.y / 8, units.right * base.x / 4,
                units.bottom * base.y / 8};
}

std::shared_ptr<DialogPresenter> MakeTerminalDialogPresenter() {
    return std::make_shared<TerminalDialogPresenter>();
}

std::shared_ptr<DialogPresenter> MakeScriptedDialogPresenter(std::vector<DialogAnswer> answers) {
    return std::make_shared<ScriptedDialogPresenter>(std::move(answers));
}

// Applies to dialogs shown from now on. A null presenter makes CurrentPresenter choose one again.
void SetDialogPresenter(std::shared_ptr<DialogPresenter> presenter) {
    std::lock_guard lock(gPresenterMutex);
    gPresenter = std::move(presenter);
}

// Returns a copy taken under the lock, so callers can read it while dialogs keep being shown.
std::vector<DialogRecord> ShownDialogs() {
    std::lock_guard lock(gPresenterMutex);
    return gShown;
}

void ClearShownDialogs() {
    std::lock_guard lock(gPresenterMutex);
    gShown.clear();
}

}  // namespace ov

namespace ov::detail {

// At WM_CREATE it copies the DialogState passed by DialogBoxParamA into the window. Every other
// message goes to the dialog procedure first. For colour messages and WM_INITDIALOG, its return
// value is passed back as it is; otherwise a nonzero return means the message was handled, and the
// result is read from DWLP_MSGRESULT.
LRESULT DialogWindowProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        auto window = LocalWindow(handle);
        if (window != nullptr && create != nullptr && create->lpCreateParams != nullptr) {
            std::lock_guard lock(WindowsMutex());
            // The copy keeps the state alive for as long as the window entry holds it.
            // lpCreateParams points to a local variable that is valid only during CreateWindowExA.
            window->extra = *static_cast<std::shared_ptr<DialogState>*>(create->lpCreateParams);
        }
        return 0;
    }
    auto state = DialogOf(handle);
    const INT_PTR handled =
        state && state->procedure != nullptr ? state->procedure(handle, message, wParam, lParam) : FALSE;
    switch (message) {
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
        case WM_INITDIALOG:
            return handled;
        default:
            break;
    }
    if (handled) return GetWindowLongPtrA(handle, DWLP_MSGRESULT);
    if (message == WM_CLOSE) {
        // The close box acts as Cancel.
        SendMessageA(handle, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(handle, IDCANCEL)));
        return 0;
    }
    if (message == WM_CLOSE || message == WM_DESTROY) return 0;
    return DefWindowProcA(handle, message, wParam, lParam);
}

}  // namespace ov::detail

extern "C" {

// Takes the template either as an integer resource id (a pointer value from 1 to 0xFFFF) or as
// "#n". Then it parses the template, builds the window and its controls, runs the presenter loop
// and destroys the window. It returns the EndDialog result, or -1 with the last error set.
INT_PTR DialogBoxParamA(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC procedure,
                        LPARAM initParam) {
    return ov::detail::NoThrow<INT_PTR>(-1, [&]() -> INT_PTR {
        const auto nameValue = reinterpret_cast<std::uintptr_t>(templateName);
        unsigned resourceId = 0;
        if (nameValue > 0 && nameValue <= 0xFFFF) {
            resourceId = static_cast<unsigned>(nameValue);
        } else if (templateName != nullptr && templateName[0] == '#') {
            // No end check is made: "#12abc" gives 12, and "#abc" gives 0, which fails as not
            // found.
            resourceId = static_cast<unsigned>(std::strtoul(templateName + 1, nullptr, 10));
        }
        // A null instance means the program's own executable.
        const std::filesystem::path module =
            instance == nullptr ? ov::ProgramPath() : std::filesystem::path(ov::detail::LoadedModulePath(instance));
        std::optional<std::string> bytes;
        if (resourceId != 0 && !module.empty()) bytes = ov::ReadModuleResource(module, "DIALOG", resourceId);
        if (!bytes) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return -1;
        }
        auto dialogTemplate = ov::ParseDialogTemplate(*bytes);
        if (!dialogTemplate) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return -1;
        }
        // The window: the client area in pixels, plus frame and caption.
        const RECT client = ov::DialogUnitsToPixels(
            RECT{dialogTemplate->x, dialogTemplate->y, dialogTemplate->width, dialogTemplate->height},
            dialogTemplate->fontPoints);
        // The dialog becomes visible only when the loop below shows it, and it is never created as
        // a child.
        const DWORD style = dialogTemplate->style & ~(WS_CHILD | WS_VISIBLE);
        // The frame is always measured as a modal frame, because DS_MODALFRAME is always added.
        const int frame = ov::detail::FrameWidth(style | DS_MODALFRAME);
        const int width = client.right + 2 * frame;
        // At 8 points, a 200 by 100 unit template gives a 300 by 162 pixel client area, to which
        // frame and caption are added.
        const int height = client.bottom + 2 * frame + ov::detail::CaptionHeight(style);
        // Without DS_CENTER, the template's position is taken from the owner's client origin when
        // an owner exists, and from the screen otherwise.
        int x = client.left;
        int y = client.top;
        if (dialogTemplate->style & DS_CENTER) {
            const auto area = ov::CurrentScreen().workArea;
            x = (area.left + area.right) / 2 - width / 2;
            y = (area.top + area.bottom) / 2 - height / 2;
        } else if (owner != nullptr && IsWindow(owner)) {
            const POINT origin = ov::detail::ClientOrigin(reinterpret_cast<std::uintptr_t>(owner));
            x += origin.x;
            y += origin.y;
        }
        // The state outlives the window here, so EndDialog's values can still be read after the
        // window is destroyed.
        auto state = std::make_shared<DialogState>();
        state->procedure = procedure;
        // The address of the local shared_ptr is the create parameter; DialogWindowProcedure
        // copies it before CreateWindowExA returns.
        HWND dialog = CreateWindowExA(0, "#32770", dialogTemplate->title.c_str(), style | DS_MODALFRAME, x, y,
                                      width, height, owner, nullptr, instance, &state);
        if (dialog == nullptr) return -1;
        HWND firstTabStop = nullptr;
        for (const auto& control : dialogTemplate->controls) {
            // Width and height come from the difference of edges converted separately, so rounding
            // matches the dialog's own edges.
            const RECT at = ov::DialogUnitsToPixels(RECT{control.x, control.y, control.x + control.width,
                                                         control.y + control.height},
                                                    dialogTemplate->fontPoints);
            // WS_CHILD is always added, and the control id travels in the menu parameter, as for
            // Windows child windows.
            HWND item = CreateWindowExA(0, control.className.c_str(), control.text.c_str(),
                                        control.style | WS_CHILD, at.left, at.top, at.right - at.left,
                                        at.bottom - at.top, dialog,
                                        reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(control.id)), instance,
                                        nullptr);
            // One control that cannot be created makes the whole call fail, with no partial dialog
            // left behind.
            if (item == nullptr) {
                DestroyWindow(dialog);
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return -1;
            }
            // The first WS_TABSTOP control in template order is passed with WM_INITDIALOG, or null
            // when there is none.
            if (firstTabStop == nullptr && (control.style & WS_TABSTOP)) firstTabStop = item;
        }
        // The owner is re-enabled at the end only if this call disabled it, so an owner the caller
        // had disabled stays disabled.
        const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
        if (ownerWasEnabled) EnableWindow(owner, FALSE);
        SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), initParam);
        bool presented = false;
        // Each round shows the dialog, describes it, asks the presenter, records and logs the
        // answer, and clicks the chosen command. The loop repeats while the procedure has not
        // called EndDialog, for instance after refusing an input.
        for (int round = 0; round < kMaxPresentations && !state->ended && IsWindow(dialog); ++round) {
            ShowWindow(dialog, SW_SHOW);
            ov::DialogRecord record = Describe(dialog, owner, resourceId);
            AskColours(dialog, record);
            const ov::DialogAnswer answer = CurrentPresenter()->Present(record);
            record.answer = answer.command;
            {
                std::lock_guard lock(gPresenterMutex);
                gShown.push_back(record);
            }
            AppendToLog(record);
            presented = true;
            // Texts are set before the click, so the procedure can read them while handling
            // WM_COMMAND.
            for (const auto& [id, text] : answer.texts) SetDlgItemTextA(dialog, id, text.c_str());
            // lParam is the control with the command's id, or null when there is none, such as
            // IDCANCEL in a dialog without a Cancel button.
            SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(answer.command, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, answer.command)));
        }
        (void)presented;
        // Read before DestroyWindow; the local shared_ptr keeps the state valid.
        const bool ended = state->ended;
        const INT_PTR result = state->result;
        if (IsWindow(dialog)) DestroyWindow(dialog);
        if (ownerWasEnabled) EnableWindow(owner, TRUE);
        // Reached when the round limit was hit or the window went away without EndDialog.
        if (!ended) {
            SetLastError(ERROR_CANCELLED);
            return -1;
        }
        return result;
    });
}

// Only marks the state; DialogBoxParamA destroys the window after the current round. A second call
// replaces the result. Handles that are not dialogs fail with ERROR_INVALID_WINDOW_HANDLE.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto state = DialogOf(dialog);
        if (!state) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        state->ended = true;
        state->result = result;
        return TRUE;
    });
}

// Searches the whole window table under WindowsMutex for a direct child with this id. When ids
// repeat, the one the table yields first is returned.
HWND GetDlgItem(HWND dialog, int id) {
    return ov::detail::NoThrow<HWND>(nullptr, [&]() -> HWND {
        std::lock_guard lock(ov::detail::WindowsMutex());
        const auto parent = reinterpret_cast<std::uintptr_t>(dialog);
        for (const auto& [hwnd, window] : ov::detail::WindowTable()) {
            if (window->parent == parent && window->id == id) return reinterpret_cast<HWND>(hwnd);
        }
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    });
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char* text) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        HWND item = GetDlgItem(dialog, id);
        return item != nullptr ? SetWindowTextA(item, text) : FALSE;
    });
}

// When there is no such control, the buffer is made empty if it has room and 0 is returned.
UINT GetDlgItemTextA(HWND dialog, int id, char* buffer, int size) {
    return ov::detail::NoThrow<UINT>(0, [&]() -> UINT {
        HWND item = GetDlgItem(dialog, id);
        if (item == nullptr) {
            if (buffer != nullptr && size > 0) buffer[0] = '\0';
            return 0;
        }
        return static_cast<UINT>(GetWindowTextA(item, buffer, size));
    });
}

}  // extern "C"
