// sendfax: the composed fax handed to the client gateway in one call.
#include "sendfax.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "mapigate/cgw.h"
#include "ovplatform/platform.h"
#include "password.h"
#include "profile_text.h"

namespace ovfaxapi {

namespace {

// Settings file read for the gateway path, the logon name and the scrambled password; it is passed
// by this bare name, not with a directory.
constexpr const char* kClientIni = "OVCLIENT.INI";
// Longest piece ReadBodyLines keeps as one line; a longer line is split into pieces of this size,
// so 1,030 characters become pieces of 1,023 and 7.
constexpr std::size_t kMaxBodyLine = 1023;
// Shown by Gateway::Load only when LoadLibraryA fails with ERROR_GEN_FAILURE, under the caption
// "client error".
constexpr const char* kLoadWarning =
    "Your must install either of the following:\nExplorer 3.0 or above\nMicrosoft office 97\n";

// Copies text into a fixed char array of size bytes, cutting it to size - 1 characters and always
// writing the terminating zero; size must be at least 1. A 64-byte slot would keep 63 characters
// of a longer text.
void CopySlot(char* slot, std::size_t size, const std::string& text) {
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(slot, text.data(), n);
    slot[n] = '\0';
}

// The gateway library, loaded for one sendfax and unloaded at its end.
class Gateway {
public:
    // Frees the library whenever LoadLibraryA succeeded, also when Load later failed to bind an
    // entry; no entry pointer may be called after this.
    ~Gateway() {
        if (module_) FreeLibrary(module_);
    }
    bool Load(const std::string& path, HWND owner) {
        module_ = LoadLibraryA(path.c_str());
        // Only ERROR_GEN_FAILURE brings up the warning; any other load error returns false
        // silently. The tests reach this box with a file that is not a library.
        if (module_ == nullptr) {
            if (GetLastError() == ERROR_GEN_FAILURE) {
                MessageBoxA(owner, kLoadWarning, "client error", MB_OK | MB_ICONEXCLAMATION);
            }
            return false;
        }
        // The && chain stops at the first missing export, leaving the later pointers null and
        // showing no message, so a caller must check the result before calling any entry.
        return Bind("cgwGetCaps", getCaps) && Bind("cgwGetInfo", getInfo) &&
               Bind("cgwLogon", logon) && Bind("cgwLogonEx", logonEx) &&
               Bind("cgwLogoff", logoff) && Bind("cgwAddressBook", addressBook) &&
               Bind("cgwSendMessage", sendMessage) && Bind("cgwSendMessageEx", sendMessageEx);
    }

    // Filled by Load; all eight are non-null only after Load returned true.
    PFN_cgwGetCaps getCaps = nullptr;
    PFN_cgwGetInfo getInfo = nullptr;
    PFN_cgwLogon logon = nullptr;
    PFN_cgwLogonEx logonEx = nullptr;
    PFN_cgwLogoff logoff = nullptr;
    PFN_cgwAddressBook addressBook = nullptr;
    PFN_cgwSendMessage sendMessage = nullptr;
    PFN_cgwSendMessageEx sendMessageEx = nullptr;

private:
    // Looks up one export and stores it under the function-pointer type of entry, deduced from the
    // member passed in; the result tells whether the export exists.
    template <typename F>
    bool Bind(const char* name, F& entry) {
        entry = reinterpret_cast<F>(GetProcAddress(module_, name));
        return entry != nullptr;
    }
    HMODULE module_ = nullptr;
};

// Keeps at most CGW_MAX_ATTACHMENTS of the paths, in order (40 become 32 in the tests). Each
// record points at the caller's path text and at a base name held in baseNames, so neither vector
// may change or go away before the gateway call returns.
std::vector<cgwAttachment> AttachmentEntries(const std::vector<std::string>& paths,
                                             std::vector<std::string>& baseNames) {
    std::vector<cgwAttachment> entries;
    std::size_t count = std::min<std::size_t>(paths.size(), CGW_MAX_ATTACHMENTS);
    baseNames.clear();
    // Reserving count up front keeps emplace_back from reallocating, which would move earlier
    // strings and leave their stored c_str pointers dangling.
    baseNames.reserve(count);  // the entries point into these texts
    for (std::size_t i = 0; i < count; ++i) {
        baseNames.emplace_back(ov::BaseName(paths[i]));
        entries.push_back(cgwAttachment{0, paths[i].c_str(), baseNames.back().c_str()});
    }
    return entries;
}

// Joins the body file's lines, ending every line, the last included, with CR LF. present turns
// true only when the path is non-empty and the file opened, so an empty readable file gives
// present true and an empty text.
std::string BodyText(const std::string& bodyPath, bool* present) {
    *present = false;
    if (bodyPath.empty()) return {};
    auto lines = ReadBodyLines(bodyPath);
    if (!lines) return {};
    *present = true;
    std::string text;
    for (const auto& line : *lines) text += line + "\r\n";
    return text;
}

}  // namespace

// Picks the message-box text by position in the table; codes below 0 or at or above its 17 entries
// get the fatal text, so 17 gives C-9999. The C-number is part of each string, not computed from
// the code: 4 gives the Send failed text.
const char* ClientErrorText(int code) {
    static constexpr const char* kTexts[] = {
        "No error\n\nError: C-0000",
        "Generic error\n\nError: C-0001",
        "Logon failed\n\nError: C-0002",
        "logoff failed\n\nError: C-0003",
        "Send failed\n\nError: C-0007",
        "Addressbook failed\n\nError: C-0004",
        "Callback is Null\n\nError: C-0005",
        "User Aborted\n\nError: C-0006",
        "Insuffient memory\n\nError: C-0008",
        "Failed to create attachment\n\nError: C-0009",
        "Failed to open attachment\n\nError: C-0010",
        "Failed to crate body\n\nError: C-0011",
        "Failed to open body\n\nError: C-0012",
        "Invalid recipients\n\nError: C-0013",
        "Too many files\n\nError: C-0014",
        "Too many recipients\n\nError: C-0015",
        "Unknown recipient\n\nError: C-0016",
    };
    if (code < 0 || code >= static_cast<int>(std::size(kTexts))) {
        return "Unknown error - Fatal error\n\nError: C-9999";
    }
    return kTexts[code];
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty vector. Binary
// mode lets CR and LF reach the loop untranslated.
std::optional<std::vector<std::string>> ReadBodyLines(const std::string& path) {
    std::ifstream in(ov::MapPath(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    auto flush = [&] {
        lines.push_back(line);
        line.clear();
    };
    char c;
    while (in.get(c)) {
        // A line ends at a carriage return followed by a line feed, both
        // dropped; either alone is a character of the line.
        if (c == '\r' && in.peek() == '\n') {
            // Consumes the LF of the pair. Testing for the pair before the length check lets a
            // line of exactly 1,023 characters end normally, with no empty extra piece.
            in.get(c);
            flush();
            continue;
        }
        if (line.size() == kMaxBodyLine) flush();  // long lines come in pieces
        // The flush happens before appending, so each piece holds exactly 1,023 characters and the
        // 1,024th starts the next one.
        line += c;
    }
    // A final piece without CR LF is kept, but a final CR LF adds no empty line. A lone CR at the
    // very end stays in the line, because peek finds end of file.
    if (!line.empty()) flush();
    return lines;
}

// Rejects out-of-range fields, then joins the user's short date and time with one space. A day
// past the month's end, such as 30 February, passes the range check and is refused when
// GetDateFormatA returns 0.
std::optional<std::string> FormatSchedule(int year, int month, int day, int hour, int minutes) {
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour < 0 || hour > 23 || minutes < 0 || minutes > 59) {
        return std::nullopt;
    }
    // Zero-initialised, so seconds and milliseconds are 0 in the formatted time.
    SYSTEMTIME when{};
    when.wYear = static_cast<WORD>(year);
    when.wMonth = static_cast<WORD>(month);
    when.wDay = static_cast<WORD>(day);
    when.wHour = static_cast<WORD>(hour);
    when.wMinute = static_cast<WORD>(minutes);
    char date[256];
    char time[256];
    if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &when, nullptr, date, sizeof date) == 0 ||
        GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &when, nullptr, time, sizeof time) == 0) {
        return std::nullopt;
    }
    std::string text = std::string(date) + " " + time;
    if (text.size() > 255) text.resize(255);
    return text;
}

// Text form for the plain send record: a header line with h or n for resolution, the cover page
// (written even when empty) and, only when scheduled, hour and minute without date or validation;
// a blank line; one line per recipient; a blank line; then the body.
std::string BuildPlainMessageText(const COvfaxapiDlgAutoProxy& fax) {
    std::string text = fax.highres ? ":: h" : ":: n";
    text += ", C=" + fax.coverpage;
    if (fax.schedule) {
        char clock[32];
        std::snprintf(clock, sizeof clock, "%02d:%02d", fax.hour, fax.minutes);
        text += std::string(", ") + clock;
    }
    text += "\r\n\r\n";
    for (const auto& r : fax.recipients()) {
        text += ":: ";
        // Writes the non-empty parts in this order, each followed by a comma and a space, and then
        // the fax number; extra2 is never written. Given Ann, company Acme, surname Lee, empty
        // extra1 and fax F, the line is ":: Ann, Acme, Lee, F".
        for (const std::string* part : {&r.givenName, &r.company, &r.surname, &r.extra1, &r.extra3}) {
            if (!part->empty()) text += *part + ", ";
        }
        text += r.faxNumber + "\r\n";
    }
    text += "\r\n";
    bool present = false;
    // A missing or unreadable body adds nothing; present is not consulted.
    text += BodyText(fax.body(), &present);
    return text;
}

// Returns the ClientGateway setting when it is non-empty. Otherwise it returns the smallest full
// path, by plain string comparison, among program-directory files whose name ends in .sov in any
// case. Returns empty when there is none.
std::string FindGatewayPath() {
    std::string path = ReadProfileText("Options", "ClientGateway", kClientIni, 260);
    if (!path.empty()) return path;
    std::vector<std::string> found;
    std::error_code ec;
    // Iterated with error codes throughout: a directory that changes or
    // cannot be read ends the search, it does not throw.
    for (std::filesystem::directory_iterator it(ov::ProgramDirectory(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& entry = *it;
        auto name = entry.path().filename().string();
        // size > 4 excludes a file named only ".sov".
        if (name.size() > 4 && ov::EqualsNoCase(name.substr(name.size() - 4), ".sov")) {
            found.push_back(entry.path().string());
        }
    }
    if (found.empty()) return {};
    return *std::min_element(found.begin(), found.end());
}

// Loads the gateway, logs on as its capabilities allow, sends one job, logs off, and returns TRUE
// only when the send call returned 0. The composed state is only read. A failure before the send
// returns FALSE with no message, apart from the load warning; a failed send shows ClientErrorText.
BOOL COvfaxapiDlgAutoProxy::sendfax() {
    HWND owner = dialog_ ? dialog_->window() : nullptr;
    const std::string gatewayPath = FindGatewayPath();
    if (gatewayPath.empty()) return FALSE;
    Gateway gateway;
    // Gateway frees the library on every return below, including those after a failed logon.
    if (!gateway.Load(ov::MapPath(gatewayPath), owner)) return FALSE;

    const std::string name = ReadProfileText("Options", "Name", kClientIni, 255);
    const std::string password =
        UnscramblePassword(ReadProfileText("Options", "Password", kClientIni, 255));
    // LogonEx wins when both logon capabilities are offered; its flag is 1 only when name and
    // password are both empty. Without either capability no logon happens. A refused logon returns
    // at once, with no logoff and no message.
    if (gateway.getCaps(CGW_CAP_LOGONEX)) {
        int flag = name.empty() && password.empty() ? 1 : 0;
        if (gateway.logonEx(nullptr, name.c_str(), password.c_str(), flag) != 0) return FALSE;
    } else if (gateway.getCaps(CGW_CAP_LOGON)) {
        if (gateway.logon(nullptr, name.c_str()) != 0) return FALSE;
    }

    if (dialog_) dialog_->ShowProgress();
    ov::LetMessagesRun(100);

    BOOL sent = FALSE;
    std::vector<std::string> baseNames;
    // The extended record is used whenever it is offered, even alongside the plain one. With
    // neither, nothing is sent and sent stays FALSE.
    if (gateway.getCaps(CGW_CAP_SENDMESSAGEEX)) {
        // Every pointer placed in job refers to a local of this block, to baseNames or to a
        // member, all alive until sendMessageEx returns.
        cgwJob job{};
        if (highres) job.flags |= CGW_JOB_HIGHRES;
        if (!coverpage.empty()) {
            job.coverPage = coverpage.c_str();
            job.flags |= CGW_JOB_COVERPAGE;
        }
        std::optional<std::string> when;
        // An impossible date leaves when empty, so the job goes out without the schedule flag
        // instead of failing.
        if (schedule) when = FormatSchedule(year, month, day, hour, minutes);
        if (when) {
            job.schedule = when->c_str();
            job.flags |= CGW_JOB_SCHEDULE;
        }
        std::string bodyText;
        if (!body_.empty()) {
            // With the body-file capability the gateway receives the path; otherwise the file is
            // read here and sent as CR LF text, and an unreadable file sends no body.
            if (gateway.getCaps(CGW_CAP_BODYFILE)) {
                job.body = body_.c_str();
                job.flags |= CGW_JOB_BODYFILE;
            } else {
                bool present = false;
                bodyText = BodyText(body_, &present);
                if (present) {
                    job.body = bodyText.c_str();
                    job.flags |= CGW_JOB_BODYTEXT;
                }
            }
        }
        if (!subject.empty()) {
            job.subject = subject.c_str();
            job.flags |= CGW_JOB_SUBJECT;
        }
        std::vector<cgwRecipient> records(recipients_.size());
        for (std::size_t i = 0; i < recipients_.size(); ++i) {
            cgwRecipient& rec = records[i];
            // Clears every byte, so any field not copied below, such as the reserved one, reaches
            // the gateway as 0.
            std::memset(&rec, 0, sizeof rec);
            const RecipientEntry& r = recipients_[i];
            CopySlot(rec.givenName, sizeof rec.givenName, r.givenName);
            CopySlot(rec.company, sizeof rec.company, r.company);
            CopySlot(rec.faxNumber, sizeof rec.faxNumber, r.faxNumber);
            CopySlot(rec.surname, sizeof rec.surname, r.surname);
            CopySlot(rec.extra1, sizeof rec.extra1, r.extra1);
            CopySlot(rec.extra3, sizeof rec.extra3, r.extra3);
            CopySlot(rec.extra2, sizeof rec.extra2, r.extra2);
        }
        // With no recipients, the zero-initialised job keeps count 0 and a null pointer.
        if (!records.empty()) {
            job.recipientCount = static_cast<std::uint32_t>(records.size());
            job.recipients = records.data();
        }
        std::vector<cgwAttachment> entries = AttachmentEntries(attachments_, baseNames);
        if (!entries.empty()) {
            job.attachmentCount = static_cast<std::uint32_t>(entries.size());
            job.attachments = entries.data();
        }
        int rc = gateway.sendMessageEx(owner, &job);
        if (rc == 0) {
            sent = TRUE;
        } else {
            MessageBoxA(owner, ClientErrorText(rc), kAppName, MB_OK | MB_ICONEXCLAMATION);
        }
    } else if (gateway.getCaps(CGW_CAP_SENDMESSAGE)) {
        // The plain record has no fields for schedule, cover or recipients, so they travel inside
        // the text. Subject and attachment count are always filled, with a null attachment pointer
        // when there are none.
        std::string text = BuildPlainMessageText(*this);
        cgwMessage message{};
        message.subject = subject.c_str();
        message.text = text.c_str();
        std::vector<cgwAttachment> entries = AttachmentEntries(attachments_, baseNames);
        message.attachmentCount = static_cast<std::uint32_t>(entries.size());
        message.attachments = entries.empty() ? nullptr : entries.data();
        int rc = gateway.sendMessage(owner, &message);
        if (rc == 0) {
            sent = TRUE;
        } else {
            MessageBoxA(owner, ClientErrorText(rc), kAppName, MB_OK | MB_ICONEXCLAMATION);
        }
    }

    if (dialog_) dialog_->HideProgress();
    ov::LetMessagesRun(100);
    // Called whenever the capability is present, whether or not a logon happened; its result is
    // ignored.
    if (gateway.getCaps(CGW_CAP_LOGOFF)) gateway.logoff(nullptr);
    return sent;
}

}  // namespace ovfaxapi
