// A client gateway for the tests: it answers the capabilities named in
// TEST_GATEWAY_CAPS (comma-separated numbers), returns TEST_GATEWAY_RESULT
// from the send entries, and appends what it received, as one JSON line per
// entry called, to the file named by TEST_GATEWAY_LOG. With TEST_GATEWAY_KEEP
// naming a directory it copies each attachment there as N-BASENAME, since
// the automation server deletes its temporary files when it ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mapigate/cgw.h"

using nlohmann::json;

namespace {

// Parses the variable anew on every query, so it can change between runs. Empty items, as in
// "4,,6", are skipped; an unset variable gives no capabilities.
std::set<int> Capabilities() {
    std::set<int> caps;
    const char* text = std::getenv("TEST_GATEWAY_CAPS");
    std::stringstream in(text ? text : "");
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) caps.insert(std::stoi(item));
    }
    return caps;
}

void Log(const json& entry) {
    if (const char* path = std::getenv("TEST_GATEWAY_LOG")) {
        // Opens, appends one line and closes for each entry, so the log stays readable line by
        // line across several processes. Invalid UTF-8 in a received text is replaced instead of
        // making the dump throw.
        std::ofstream(path, std::ios::app) << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
}

int Result() {
    const char* text = std::getenv("TEST_GATEWAY_RESULT");
    // Unset means 0, success. A text that is not a number also gives 0 through atoi.
    return text ? std::atoi(text) : 0;
}

// Writes a null pointer as "<null>" so the log tells it apart from an empty text.
std::string Text(const char* p) { return p ? std::string(p) : std::string("<null>"); }

json Attachments(std::uint32_t count, const cgwAttachment* entries) {
    json list = json::array();
    // A null array is logged as empty whatever the count says, which is why the callers log the
    // count separately.
    for (std::uint32_t i = 0; entries && i < count; ++i) {
        list.push_back({{"reserved", entries[i].reserved},
                        {"path", Text(entries[i].path)},
                        {"base", Text(entries[i].baseName)}});
        const char* keep = std::getenv("TEST_GATEWAY_KEEP");
        // The copy keeps only the file-name part of the base name, prefixed with the index, so two
        // attachments with the same name do not overwrite each other. Copy errors are swallowed
        // through the error code.
        if (keep && entries[i].path && entries[i].baseName) {
            std::error_code ec;
            std::filesystem::copy_file(entries[i].path,
                                       std::filesystem::path(keep) /
                                           (std::to_string(i) + "-" + std::filesystem::path(entries[i].baseName).filename().string()),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    return list;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int cgwGetCaps(int capability) {
    Log({{"call", "cgwGetCaps"}, {"capability", capability}});
    // Every query is logged, including those answered 0, so a test can see which capabilities were
    // asked for.
    return Capabilities().count(capability) ? 1 : 0;
}
__attribute__((visibility("default"))) int cgwGetInfo(cgwInfo*) { return 0; }
__attribute__((visibility("default"))) int cgwLogon(HWND, const char* user) {
    Log({{"call", "cgwLogon"}, {"user", Text(user)}});
    // Any value of TEST_GATEWAY_REFUSE_LOGON, even an empty one, refuses the logon with 2.
    return std::getenv("TEST_GATEWAY_REFUSE_LOGON") ? 2 : 0;
}
__attribute__((visibility("default"))) int cgwLogonEx(HWND, const char* user, const char* password,
                                                      int flag) {
    Log({{"call", "cgwLogonEx"}, {"user", Text(user)}, {"password", Text(password)}, {"flag", flag}});
    return std::getenv("TEST_GATEWAY_REFUSE_LOGON") ? 2 : 0;
}
__attribute__((visibility("default"))) int cgwLogoff(HWND) {
    Log({{"call", "cgwLogoff"}});
    return 0;
}
__attribute__((visibility("default"))) int cgwAddressBook(std::uint32_t, std::uint32_t, std::uint32_t) {
    return 0;
}
__attribute__((visibility("default"))) int cgwSendMessage(HWND, cgwMessage* message) {
    Log({{"call", "cgwSendMessage"},
         {"reserved", message->reserved},
         {"subject", Text(message->subject)},
         {"text", Text(message->text)},
         {"attachments", Attachments(message->attachmentCount, message->attachments)},
         {"attachmentCount", message->attachmentCount}});
    return Result();
}
__attribute__((visibility("default"))) int cgwSendMessageEx(HWND, cgwJob* job) {
    json recipients = json::array();
    // Recipients are read only up to recipientCount, and not at all when the array is null.
    for (std::uint32_t i = 0; job->recipients && i < job->recipientCount; ++i) {
        const cgwRecipient& r = job->recipients[i];
        recipients.push_back({{"reserved", r.reserved}, {"given", r.givenName}, {"company", r.company},
                              {"fax", r.faxNumber}, {"surname", r.surname}, {"extra1", r.extra1},
                              {"extra3", r.extra3}, {"extra2", r.extra2}});
    }
    Log({{"call", "cgwSendMessageEx"},
         {"flags", job->flags},
         {"billing", job->billing != nullptr},
         {"subject", Text(job->subject)},
         {"body", Text(job->body)},
         {"cover", Text(job->coverPage)},
         {"schedule", Text(job->schedule)},
         {"reserved", job->reserved},
         {"recipientCount", job->recipientCount},
         {"recipients", recipients},
         {"attachmentCount", job->attachmentCount},
         {"attachments", Attachments(job->attachmentCount, job->attachments)}});
    // Reads the same TEST_GATEWAY_RESULT as cgwSendMessage, so one variable decides the outcome of
    // either send entry.
    return Result();
}

}  // extern "C"
