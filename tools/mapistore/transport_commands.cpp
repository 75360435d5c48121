// mapistore transport / queue / fetch: the SMTP transport's settings, its
// queue and the inbound road from a Maildir.
#include "transport_commands.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ovmapi/smtp.h"

namespace mapistore {

namespace {

using nlohmann::ordered_json;

// Prints the problem and a pointer to the help to standard error, then returns exit status 2.
// Every argument error in this file goes through here, while a failed library call goes through
// Failed and returns 1.
int Usage(const std::string& problem) {
    std::cerr << "mapistore: " << problem << "\nTry 'mapistore --help'.\n";
    return 2;
}

// Shows the library's own error text when it gave one, and otherwise the HRESULT as eight
// upper-case hex digits, for example 0x80004005. Always returns exit status 1.
int Failed(const std::string& what, HRESULT hr, const std::string& error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    std::cerr << "mapistore: " << what << ": " << (error.empty() ? code : error) << "\n";
    return 1;
}

// Turns each byte into two upper-case hex digits, high nibble first, so {0x0A, 0xFF} gives "0AFF".
// An empty vector gives an empty string.
std::string Hex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Accepts only a decimal number from 1 to 65535 with nothing after it. "80x", "" and "0" are
// refused. On refusal, port is left as it was.
bool ParsePort(const std::string& text, int& port) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// The ordered_json keeps its insertion order, so the JSON output and the text output list the keys
// in the same order.
int Show(bool json) {
    ovmapi::TransportSettings s;
    std::string error;
    if (HRESULT hr = ovmapi::LoadTransportSettings(s, error); FAILED(hr)) return Failed("reading the settings", hr, error);
    // The password itself is never shown, only whether there is one.
    ordered_json out = {{"kind", s.kind},       {"server", s.server},   {"port", s.port},
                        {"starttls", s.requireTls ? "required" : "optional"},
                        {"ca_file", s.caFile},  {"user", s.user},       {"password", s.password.empty() ? "none" : "set"},
                        {"sender", s.sender},   {"gateway", s.gateway}, {"retry_seconds", s.retrySeconds}};
    // JSON mode prints the whole object indented by two spaces. Text mode prints one "key: value"
    // line per key, with strings bare and numbers in their JSON form.
    if (json) {
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    for (const auto& [key, value] : out.items())
        std::cout << key << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    return 0;
}

// Loads the stored settings, applies the options from left to right and saves only when every
// option was accepted. Any bad option returns before SaveTransportSettings, so the stored settings
// stay as they were. Later options win over earlier ones: "--user a --no-auth" ends with no user.
int Set(const std::vector<std::string>& a) {
    ovmapi::TransportSettings s;
    std::string error;
    if (HRESULT hr = ovmapi::LoadTransportSettings(s, error); FAILED(hr)) return Failed("reading the settings", hr, error);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& o = a[i];
        // Advances i past the value it hands out, so the loop's own ++i moves on to the next
        // option. Returns null when the option is the last word.
        auto value = [&]() -> const std::string* { return i + 1 < a.size() ? &a[++i] : nullptr; };
        if (o == "--no-auth") {
            s.user.clear();
            s.password.clear();
            continue;
        }
        // Reads exactly one line from standard input and drops a trailing carriage return, so a
        // CRLF line gives the same password. An empty line clears the password.
        if (o == "--password-stdin") {
            std::string line;
            std::getline(std::cin, line);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            s.password = line;
            continue;
        }
        // Every word other than the two flags above takes the next word as its value before its
        // name is checked. A lone unknown option at the end is therefore reported as needing a
        // value.
        const std::string* v = value();
        if (!v) return Usage(o + " needs a value");
        if (o == "--kind") s.kind = *v;
        else if (o == "--server") s.server = *v;
        else if (o == "--port") {
            if (!ParsePort(*v, s.port)) return Usage("--port takes a number from 1 to 65535");
        } else if (o == "--starttls") {
            if (*v != "required" && *v != "optional") return Usage("--starttls takes required or optional");
            // The text "required" or "optional" is stored only as the boolean requireTls, which
            // Show turns back into the same words.
            s.requireTls = *v == "required";
        } else if (o == "--ca-file") s.caFile = *v;
        else if (o == "--user") s.user = *v;
        else if (o == "--sender") s.sender = *v;
        else if (o == "--gateway") s.gateway = *v;
        else if (o == "--retry") {
            int seconds = 0;
            // --retry uses the port parser, so only 1 to 65535 seconds are accepted.
            if (!ParsePort(*v, seconds)) return Usage("--retry takes a number of seconds");
            s.retrySeconds = seconds;
        } else {
            return Usage("unknown option " + o);
        }
    }
    if (HRESULT hr = ovmapi::SaveTransportSettings(s, error); FAILED(hr)) return Failed("saving the settings", hr, error);
    // The server and port appear in the confirmation only when the kind is "smtp". Any other kind
    // prints just its name.
    std::cout << "transport: " << s.kind << (s.kind == "smtp" ? " via " + s.server + ":" + std::to_string(s.port) : "")
              << "\n";
    return 0;
}

// Zero stands for no scheduled time and prints "now". Any other value is taken as seconds since
// the Unix epoch and shown in UTC, so 86400 gives "1970-01-02 00:00:00".
std::string When(std::int64_t seconds) {
    if (seconds == 0) return "now";
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Builds the JSON array first, and text mode reads its fields back from it. Both formats therefore
// show the same hex entry ID and the same formatted next-attempt time.
int List(bool json) {
    std::vector<ovmapi::QueueEntry> entries;
    std::string error;
    if (HRESULT hr = ovmapi::ListQueue(entries, error); FAILED(hr)) return Failed("reading the queue", hr, error);
    ordered_json out = ordered_json::array();
    for (const auto& e : entries)
        out.push_back({{"message", e.message},
                       {"entryid", Hex(e.entryId)},
                       {"subject", e.subject},
                       {"state", e.state},
                       {"attempts", e.attempts},
                       {"next_attempt", When(e.nextAttempt)},
                       {"message_id", e.messageIdHeader},
                       {"last_error", e.lastError}});
    if (json) {
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    if (entries.empty()) std::cout << "the queue is empty\n";
    // The message field is streamed as JSON, so a number prints bare. The other fields follow,
    // separated by tabs. A non-empty last error goes on its own indented line under the entry.
    for (const auto& e : out)
        std::cout << e["message"] << "\t" << e["state"].get<std::string>() << "\tattempts " << e["attempts"]
                  << "\tnext " << e["next_attempt"].get<std::string>() << "\t" << e["subject"].get<std::string>()
                  << (e["last_error"].get<std::string>().empty() ? "" : "\n\t" + e["last_error"].get<std::string>())
                  << "\n";
    return 0;
}

// Makes one delivery pass, or with --until-empty repeats passes until one reports nothing waiting.
// --timeout is in seconds measured on a steady clock. A value of 0, or text that atof cannot read,
// means no limit.
int Run(const std::vector<std::string>& a) {
    ovmapi::DeliveryOptions options;
    bool untilEmpty = false;
    double timeout = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--now") options.ignoreBackoff = true;
        else if (a[i] == "--until-empty") untilEmpty = true;
        else if (a[i] == "--timeout" && i + 1 < a.size()) timeout = std::atof(a[++i].c_str());
        else return Usage("unknown option " + a[i]);
    }
    auto start = std::chrono::steady_clock::now();
    ovmapi::DeliveryReport total;
    while (true) {
        ovmapi::DeliveryReport report;
        std::string error;
        if (HRESULT hr = ovmapi::DeliverQueue(options, report, error); FAILED(hr))
            return Failed("working the queue", hr, error);
        total.sent += report.sent;
        total.deferred += report.deferred;
        total.failed += report.failed;
        // Sent, deferred and failed add up across passes. Waiting is a current count, so it is
        // taken only from the latest pass.
        total.waiting = report.waiting;
        // Progress goes to standard error only for passes that did something, so idle passes stay
        // quiet.
        if (report.sent + report.deferred + report.failed > 0)
            std::cerr << "mapistore: sent " << total.sent << ", deferred " << total.deferred << ", failed "
                      << total.failed << ", waiting " << total.waiting << "\n";
        if (!untilEmpty || report.waiting == 0) break;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Running out of time returns 1, and the summary names only the sent and failed counts and
        // what is still queued.
        if (timeout > 0 && elapsed >= timeout) {
            std::cout << "sent " << total.sent << ", failed " << total.failed << ", " << total.waiting
                      << " still queued\n";
            return 1;
        }
        // Sleeps only after a pass that did nothing. Busy passes follow each other at once, and an
        // idle wait does not spin.
        if (report.sent + report.deferred + report.failed == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cout << "sent " << total.sent << ", deferred " << total.deferred << ", failed " << total.failed << ", "
              << total.waiting << " still queued\n";
    return 0;
}

// The number must be a positive decimal with nothing after it, as shown by "mapistore queue". "0",
// "-3" and "7a" get the usage message.
int Retry(const std::string& which) {
    char* end = nullptr;
    long long number = std::strtoll(which.c_str(), &end, 10);
    if (which.empty() || *end != '\0' || number <= 0) return Usage("queue retry takes a message number from 'mapistore queue'");
    std::string error;
    if (HRESULT hr = ovmapi::RetryQueued(number, error); FAILED(hr)) return Failed("retrying", hr, error);
    std::cout << "message " << number << " queued again\n";
    return 0;
}

// --maildir is required and is the only option. Skipped names are printed to standard error in
// both modes, and JSON mode also lists them in its output.
int Fetch(const std::vector<std::string>& a, bool json) {
    std::string maildir;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--maildir" && i + 1 < a.size()) maildir = a[++i];
        else return Usage("unknown option " + a[i]);
    }
    if (maildir.empty()) return Usage("fetch needs --maildir DIR");
    ovmapi::FetchReport report;
    std::string error;
    if (HRESULT hr = ovmapi::FetchMaildir(maildir, report, error); FAILED(hr)) return Failed("fetching", hr, error);
    for (const std::string& skipped : report.skipped) std::cerr << "mapistore: skipped " << skipped << "\n";
    if (json) {
        std::cout << ordered_json{{"filed", report.filed}, {"with_tnef", report.withTnef}, {"skipped", report.skipped}}.dump(2)
                  << "\n";
    } else {
        std::cout << "filed " << report.filed << " messages into the Inbox (" << report.withTnef << " with TNEF)\n";
    }
    return 0;
}

}  // namespace

// These are the three command words that TransportCommand dispatches on.
bool IsTransportCommand(const std::string& command) {
    return command == "transport" || command == "queue" || command == "fetch";
}

// words must not be empty, since words[0] is read as the command. --json is removed wherever it
// appears after the command, and the first remaining word picks the subcommand. "transport"
// defaults to show and "queue" defaults to list. Any other command word is handled as fetch.
int TransportCommand(const std::vector<std::string>& words) {
    std::vector<std::string> rest;
    bool json = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--json") json = true;
        else rest.push_back(words[i]);
    }
    const std::string& command = words[0];
    if (command == "transport") {
        if (rest.empty() || rest[0] == "show") return Show(json);
        // Set and Run receive the words after their subcommand, with --json already taken out.
        if (rest[0] == "set") return Set({rest.begin() + 1, rest.end()});
        return Usage("transport takes show or set");
    }
    if (command == "queue") {
        if (rest.empty() || rest[0] == "list") return List(json);
        if (rest[0] == "run") return Run({rest.begin() + 1, rest.end()});
        // retry needs exactly one number after it. "queue retry" alone, or with extra words, gets
        // the usage message.
        if (rest[0] == "retry" && rest.size() == 2) return Retry(rest[1]);
        return Usage("queue takes list, run or retry NUMBER");
    }
    return Fetch(rest, json);
}

}  // namespace mapistore
