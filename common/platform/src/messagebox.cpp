// Message boxes and the file-open dialog, through presenters: the terminal
// when a person is there, scripted answers otherwise. Every box shown is kept
// so tests can look at it, and logged as a JSON line when asked.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal.h"
#include "ovplatform/platform.h"
#include "window_registry.h"

namespace ov {
namespace {

// Buttons in the order they are offered, picked by the low four bits of the style; any type not
// listed, MB_OK among them, gives one OK button. MB_HELP adds Help last, so MB_YESNO | MB_HELP
// yields IDYES, IDNO, IDHELP. DefaultButton indexes into this order and TerminalPresenter prompts
// in it.
std::vector<int> Buttons(UINT style) {
    std::vector<int> buttons;
    switch (style & 0xF) {
        case MB_OKCANCEL: buttons = {IDOK, IDCANCEL}; break;
        case MB_ABORTRETRYIGNORE: buttons = {IDABORT, IDRETRY, IDIGNORE}; break;
        case MB_YESNOCANCEL: buttons = {IDYES, IDNO, IDCANCEL}; break;
        case MB_YESNO: buttons = {IDYES, IDNO}; break;
        case MB_RETRYCANCEL: buttons = {IDRETRY, IDCANCEL}; break;
        default: buttons = {IDOK}; break;
    }
    if (style & MB_HELP) buttons.push_back(IDHELP);
    return buttons;
}

// The constant's own spelling, used in the stderr echo and the log's answerName; any other id, 0
// included, is "?".
const char* ButtonName(int id) {
    switch (id) {
        case IDOK: return "IDOK";
        case IDCANCEL: return "IDCANCEL";
        case IDABORT: return "IDABORT";
        case IDRETRY: return "IDRETRY";
        case IDIGNORE: return "IDIGNORE";
        case IDYES: return "IDYES";
        case IDNO: return "IDNO";
        case IDCLOSE: return "IDCLOSE";
        case IDHELP: return "IDHELP";
        default: return "?";
    }
}

// The name people type and read: "OK" for IDOK ("?" stays "?").
const char* ShortButtonName(int id) {
    const char* name = ButtonName(id);
    return name[0] == 'I' && name[1] == 'D' ? name + 2 : name;
}

// Accepts either spelling in any case with surrounding spaces ignored, so " yes ", "IDYES" and
// "Yes" all give IDYES. Each id from IDOK through IDHELP is tried in turn; 0 means the name
// matched none, and callers then fall back to another answer.
int ButtonFromName(std::string_view name) {
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    for (int id = IDOK; id <= IDHELP; ++id) {
        if (EqualsNoCase(name, ButtonName(id)) || EqualsNoCase(name, ShortButtonName(id))) {
            return id;
        }
    }
    return 0;
}

// Answers taken from ORVANE_MSGBOX_ANSWERS are consumed across the process.
std::mutex gEnvironmentAnswersMutex;
// How many items of the list held in gEnvironmentAnswersSeen have been handed out so far.
std::size_t gEnvironmentAnswersUsed = 0;
std::string gEnvironmentAnswersSeen;  // a new list starts from its first answer

// Hands out the next item of the comma-separated ORVANE_MSGBOX_ANSWERS list, one per call,
// starting over whenever the variable's value differs from the one last seen. With "yes, no" the
// first call gives IDYES, the second IDNO, and every later call nullopt. An item naming no button,
// such as an empty one between two commas, is still used up but yields nullopt, so that box takes
// its default button.
std::optional<int> NextEnvironmentAnswer() {
    const char* list = std::getenv("ORVANE_MSGBOX_ANSWERS");
    if (list == nullptr) {
        return std::nullopt;
    }
    std::lock_guard lock(gEnvironmentAnswersMutex);
    if (gEnvironmentAnswersSeen != list) {
        gEnvironmentAnswersSeen = list;
        gEnvironmentAnswersUsed = 0;
    }
    std::string_view rest = list;
    // The list is split afresh on each call and walked up to the first unused item; a trailing
    // comma adds no item because the loop stops once nothing is left.
    for (std::size_t index = 0; !rest.empty(); ++index) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (index == gEnvironmentAnswersUsed) {
            ++gEnvironmentAnswersUsed;
            int id = ButtonFromName(item);
            if (id != 0) {
                return id;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Answers boxes without input: first from the list given at construction, in order, then from the
// environment list, then with the box's default button. Each decision is echoed to stderr, such as
// "[caption] text -> IDYES".
class ScriptedPresenter : public MessageBoxPresenter {
public:
    explicit ScriptedPresenter(std::vector<int> answers) : answers_(answers.begin(), answers.end()) {}

    int Present(const MessageBoxRecord& box) override {
        int answer = 0;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        // A 0 in the given list counts as no answer and falls through to the environment as well.
        if (answer == 0) {
            answer = NextEnvironmentAnswer().value_or(DefaultButton(box.style));
        }
        std::fprintf(stderr, "[%s] %s -> %s\n", AnsiToUtf8(box.caption).c_str(),
                     AnsiToUtf8(box.text).c_str(), ButtonName(answer));
        return answer;
    }

private:
    std::mutex mutex_;
    std::deque<int> answers_;
};

// Prompts on stderr and reads stdin lines until one names an offered button. For MB_YESNOCANCEL
// the prompt is "[YES / NO / CANCEL] ", and "no", "No" or "n" all pick IDNO. An empty line takes
// the default button; any other text prints the prompt again and waits for another line.
class TerminalPresenter : public MessageBoxPresenter {
public:
    int Present(const MessageBoxRecord& box) override {
        const auto buttons = Buttons(box.style);
        std::string prompt;
        for (int id : buttons) {
            prompt += std::string(prompt.empty() ? "" : " / ") + ShortButtonName(id);
        }
        std::fprintf(stderr, "\n== %s ==\n%s\n[%s] ", AnsiToUtf8(box.caption).c_str(),
                     AnsiToUtf8(box.text).c_str(), prompt.c_str());
        std::fflush(stderr);
        for (;;) {
            std::string line;
            if (!std::getline(std::cin, line)) {
                // No more input: the box is dismissed the way Escape would.
                for (int id : buttons) {
                    if (id == IDCANCEL) return IDCANCEL;
                }
                // A box without Cancel gets its default button instead.
                return DefaultButton(box.style);
            }
            if (line.empty()) {
                return DefaultButton(box.style);
            }
            for (int id : buttons) {
                std::string name = ShortButtonName(id);
                // A single character matches the first letter of a button's short name; buttons
                // are tried in offered order, so the first one with that letter wins.
                if (EqualsNoCase(line, name) ||
                    (line.size() == 1 && EqualsNoCase(line, name.substr(0, 1)))) {
                    return id;
                }
            }
            std::fprintf(stderr, "[%s] ", prompt.c_str());
            std::fflush(stderr);
        }
    }
};

// Guards both the presenter and the list of shown boxes.
std::mutex gPresenterMutex;
std::shared_ptr<MessageBoxPresenter> gPresenter;
// Every box shown, in order, with its answer filled in; ShownMessageBoxes copies it out and
// ClearShownMessageBoxes empties it.
std::vector<MessageBoxRecord> gShown;

// Chooses a presenter on first use when none is set: the terminal if stdin is a terminal, the
// scripted one otherwise. A copy of the shared_ptr is returned, so a presenter replaced by
// SetMessageBoxPresenter during a Present call stays alive until that call ends.
std::shared_ptr<MessageBoxPresenter> CurrentPresenter() {
    std::lock_guard lock(gPresenterMutex);
    if (!gPresenter) {
        gPresenter = ::isatty(STDIN_FILENO) ? MakeTerminalPresenter() : MakeScriptedPresenter();
    }
    return gPresenter;
}

// Appends one JSON line per box to the file named by ORVANE_MSGBOX_LOG, such as
// {"pid":42,"caption":"Error","text":"Disk full","style":0,"answer":1,"answerName":"IDOK"}. An
// unset or empty variable, or a failed open, means nothing is logged and the answer is unaffected.
void AppendToLog(const MessageBoxRecord& box) {
    const char* logPath = std::getenv("ORVANE_MSGBOX_LOG");
    if (logPath == nullptr || *logPath == '\0') {
        return;
    }
    // Opened afresh for each box. O_NOFOLLOW makes the open fail when the path is a symbolic link,
    // and a file that does not exist yet is created readable and writable by its owner only.
    ov::UniqueFd fd(::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return;
    }
    std::string line = "{\"pid\":" + std::to_string(::getpid()) +
                       ",\"caption\":" + ov::detail::JsonString(AnsiToUtf8(box.caption)) +
                       ",\"text\":" + ov::detail::JsonString(AnsiToUtf8(box.text)) +
                       ",\"style\":" + std::to_string(box.style) +
                       ",\"answer\":" + std::to_string(box.answer) + ",\"answerName\":\"" +
                       ButtonName(box.answer) + "\"}\n";
    detail::WriteAll(fd.get(), line);
}

// The file chooser's scripted answers.
std::mutex gChooserMutex;
// Answers queued by SetFileChooserAnswers, used before the environment; an empty optional stands
// for a cancelled dialog.
std::deque<std::optional<std::string>> gChooserAnswers;
// Counts ORVANE_FILE_CHOOSER lines used, with the same restart rule as the message box answers: it
// resets when the variable's value changes.
std::size_t gChooserEnvironmentUsed = 0;
std::string gChooserEnvironmentSeen;

}  // namespace

// The MB_DEFBUTTONn bits at 0xF00 are taken as a zero-based index into Buttons: MB_YESNOCANCEL |
// MB_DEFBUTTON2 gives index 1, IDNO. An index past the last button, such as MB_DEFBUTTON3 on a
// plain MB_OK box, falls back to the first button.
int DefaultButton(UINT style) {
    const auto buttons = Buttons(style);
    const std::size_t index = (style & 0xF00) >> 8;
    return index < buttons.size() ? buttons[index] : buttons.front();
}

std::shared_ptr<MessageBoxPresenter> MakeTerminalPresenter() {
    return std::make_shared<TerminalPresenter>();
}

std::shared_ptr<MessageBoxPresenter> MakeScriptedPresenter(std::vector<int> answers) {
    return std::make_shared<ScriptedPresenter>(std::move(answers));
}

// Replaces the presenter for later boxes; a null presenter makes CurrentPresenter choose again by
// whether stdin is a terminal.
void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter) {
    std::lock_guard lock(gPresenterMutex);
    gPresenter = std::move(presenter);
}

std::vector<MessageBoxRecord> ShownMessageBoxes() {
    std::lock_guard lock(gPresenterMutex);
    return gShown;
}

void ClearShownMessageBoxes() {
    std::lock_guard lock(gPresenterMutex);
    gShown.clear();
}

// Splits one answer at kChosenPathSeparator and drops empty pieces, so a leading, trailing or
// doubled separator adds nothing. An answer with no non-empty piece, the empty string included,
// counts as a cancel and gives nullopt.
std::optional<std::vector<std::string>> SplitChosenPaths(std::string_view answer) {
    std::vector<std::string> paths;
    while (!answer.empty()) {
        const std::size_t bar = answer.find(kChosenPathSeparator);
        const std::string_view path = answer.substr(0, bar);
        if (!path.empty()) paths.emplace_back(path);
        answer.remove_prefix(bar == std::string_view::npos ? answer.size() : bar + 1);
    }
    if (paths.empty()) return std::nullopt;
    return paths;
}

// Reads one path per line until an empty line or the end of input, dropping a trailing carriage
// return so CRLF input works. An empty first line, or no input at all, gives nullopt, which is a
// cancel.
std::optional<std::vector<std::string>> ReadChosenPaths(std::istream& in) {
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        paths.push_back(std::move(line));
    }
    if (paths.empty()) return std::nullopt;
    return paths;
}

// Answers come from the queued list first, then from ORVANE_FILE_CHOOSER, one newline-separated
// line per call, then from the terminal. Once the variable is set, a call past its last line is a
// cancel rather than a prompt; without a terminal every call left unanswered is a cancel.
std::optional<std::vector<std::string>> ChooseFilesToOpen(const std::string& title,
                                                          const std::string& filter) {
    {
        std::lock_guard lock(gChooserMutex);
        if (!gChooserAnswers.empty()) {
            auto answer = gChooserAnswers.front();
            gChooserAnswers.pop_front();
            if (!answer) return std::nullopt;
            return SplitChosenPaths(*answer);
        }
        if (const char* list = std::getenv("ORVANE_FILE_CHOOSER"); list != nullptr) {
            if (gChooserEnvironmentSeen != list) {
                gChooserEnvironmentSeen = list;
                gChooserEnvironmentUsed = 0;
            }
            std::string_view rest = list;
            for (std::size_t index = 0; !rest.empty(); ++index) {
                auto newline = rest.find('\n');
                std::string_view item = rest.substr(0, newline);
                rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
                if (index == gChooserEnvironmentUsed) {
                    ++gChooserEnvironmentUsed;
                    return SplitChosenPaths(item);  // an empty line cancels
                }
            }
            return std::nullopt;
        }
    }
    // Reached with the chooser lock released, so waiting on a person does not hold up
    // SetFileChooserAnswers or other scripted calls.
    if (!::isatty(STDIN_FILENO)) {
        return std::nullopt;
    }
    std::fprintf(stderr,
                 "\n== %s ==\nFiles (%s), one per line, an empty line ends the choice "
                 "(at once: cancel):\n",
                 title.c_str(), filter.c_str());
    std::fflush(stderr);
    return ReadChosenPaths(std::cin);
}

// Asks the current presenter, then records and logs the box with its answer filled in. A presenter
// that throws makes this return 0 with ERROR_GEN_FAILURE, and that box is neither recorded nor
// logged.
int ShowBox(MessageBoxRecord& box) {
    try {
        box.answer = CurrentPresenter()->Present(box);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    {
        std::lock_guard lock(gPresenterMutex);
        gShown.push_back(box);
    }
    AppendToLog(box);
    return box.answer;
}

// Replaces any answers still queued rather than adding to them.
void SetFileChooserAnswers(std::vector<std::optional<std::string>> answers) {
    std::lock_guard lock(gChooserMutex);
    gChooserAnswers.assign(answers.begin(), answers.end());
}

}  // namespace ov

namespace ov::detail {

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace ov::detail

extern "C" {

// Null text shows as empty and a null caption as "Error". MB_HELP is cleared, so a box from here
// never offers Help; only MessageBoxIndirectA, which can run a help callback, keeps it. Any
// exception gives 0.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        ov::MessageBoxRecord box;
        box.text = text != nullptr ? text : "";
        box.caption = caption != nullptr ? caption : "Error";
        box.style = style & ~MB_HELP;
        box.owner = owner;
        return ov::ShowBox(box);
    });
}

int MessageBoxIndirectA(const MSGBOXPARAMSA* params) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        if (params == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ov::MessageBoxRecord box;
        box.text = params->lpszText != nullptr ? params->lpszText : "";
        box.caption = params->lpszCaption != nullptr ? params->lpszCaption : "Error";
        box.style = params->dwStyle;
        box.owner = params->hwndOwner;
        box.contextHelpId = params->dwContextHelpId;
        box.language = static_cast<LANGID>(params->dwLanguageId);
        // Help does not close the box: it calls back and the box stays.
        constexpr int kMaxHelpPresses = 16;
        // Each Help press with MB_HELP set runs lpfnMsgBoxCallback when given, else sends WM_HELP
        // to the owner, else does nothing, and then shows the box again, recording and logging it
        // once more. The seventeenth Help answer in a row is returned as IDHELP, so a scripted
        // presenter that always answers Help cannot loop forever.
        for (int press = 0;; ++press) {
            const int answer = ov::ShowBox(box);
            if (answer != IDHELP || !(box.style & MB_HELP) || press >= kMaxHelpPresses) return answer;
            // HELPINFO lives in this stack frame, so the callback and the owner's window procedure
            // may use the pointer only during their call.
            HELPINFO help{};
            help.cbSize = sizeof help;
            help.iContextType = HELPINFO_WINDOW;
            help.iCtrlId = IDHELP;
            help.dwContextId = params->dwContextHelpId;
            if (params->lpfnMsgBoxCallback != nullptr) {
                params->lpfnMsgBoxCallback(&help);
            } else if (params->hwndOwner != nullptr) {
                SendMessageA(params->hwndOwner, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
            }
        }
    });
}

}  // extern "C"
