// The web front end's requests, without a socket: the access checks, the
// static page, and the API that turns requests into work on the model's
// thread. The API speaks the scripted front end's requests (one JSON object
// with "op") through the same dispatcher, limited to what a person at the
// page may do: operations that name files on this machine (render into a
// file, open a template, attach a path) are not offered; attachments come as
// uploads instead, stored under names of our own in the prefix's temporary
// directory.
#include "mailclient/web.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mailclient/client.h"
#include "mailclient/protocol.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"
#include "web_files.h"

namespace mailclient {

namespace {

using nlohmann::json;

// Serializes without indentation. error_handler_t::replace turns invalid UTF-8 in strings into
// U+FFFD instead of throwing, so a malformed text from the store still yields a body.
WebResponse Json(int status, const json& body) {
    WebResponse response;
    response.status = status;
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

// Every error reply has the same shape, {"ok": false, "error": text}, so the page can show the
// text as it is.
WebResponse Problem(int status, const std::string& text) {
    return Json(status, {{"ok", false}, {"error", text}});
}

// Looks names up by exact key, so it relies on header names having been lowercased by the caller.
// The server does this in toRequest. A missing header reads as an empty string.
std::string Header(const WebRequest& request, const char* name) {
    auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

// Splits the Cookie header at ';', strips leading spaces from each pair and returns the value of
// the first pair whose name matches exactly. For "a=1; tok=xy" and name "tok" it yields "xy". A
// pair without '=' is skipped, and values are neither unquoted nor decoded.
std::optional<std::string> Cookie(const WebRequest& request, std::string_view name) {
    std::string cookies = Header(request, "cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::string_view pair(cookies.data() + at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return std::string(pair.substr(equals + 1));
        // end + 1 steps past the ';'. After the last pair it is size()+1, which ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string& given, const std::string& secret) {
    // Unequal lengths return at once. Equal lengths always walk the whole secret, OR-ing each
    // byte's XOR into difference, so any mismatch leaves it non-zero.
    if (given.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t n = 0; n < secret.size(); ++n)
        difference |= static_cast<unsigned char>(given[n] ^ secret[n]);
    return difference == 0;
}

// Accepts only 1 to 12 decimal digits: no sign, no spaces. Twelve digits stay below 10^12, far
// inside long long, so the accumulation cannot overflow. "007" with low 1 gives 7. "-1", an empty
// value, a missing name or a value outside low..high gives nullopt.
std::optional<long long> QueryNumber(const WebRequest& request, const char* name, long long low,
                                     long long high) {
    auto found = request.query.find(name);
    if (found == request.query.end() || found->second.empty() || found->second.size() > 12)
        return std::nullopt;
    long long value = 0;
    for (char c : found->second) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// What a person at the page may ask of the model.
bool OfferedToThePage(const Request& request, std::string& why) {
    // The list allows only the ops it names: any other op is refused before it reaches the
    // dispatcher. This keeps the page away from operations that name local files.
    static const char* const kOps[] = {
        "state",     "folders",  "open-folder",           "items", "select", "read", "compose",
        "open-item", "form-set", "form-remove-recipient", "form",  "menu",   "help", "addresses"};
    if (std::none_of(std::begin(kOps), std::end(kOps),
                     [&](const char* op) { return request.op == op; })) {
        // The echoed op is cut to 60 characters, so an oversized name cannot swell the error
        // reply.
        why = "the page offers no operation \"" + request.op.substr(0, 60) + "\"";
        return false;
    }
    // Even an offered op can carry a path. Compose with an "attach" argument, and form-set on the
    // "attach" field, are both turned away, so attachments must come through the upload route.
    if (request.op == "compose" && request.args.contains("attach")) {
        why = "attachments are uploaded (POST /api/upload)";
        return false;
    }
    if (request.op == "form-set") {
        auto field = request.args.find("field");
        if (field != request.args.end() && field->is_string() &&
            field->get<std::string>() == "attach") {
            why = "attachments are uploaded (POST /api/upload)";
            return false;
        }
    }
    return true;
}

// An upload's extension, when the client's file name has a plain one: the
// fax server picks its converter by it. Everything else of the name stays
// out of the file system.
std::string UploadExtension(const std::string& name) {
    // Takes the text after the last dot and lowercases it: "Scan.PDF" gives "pdf". "report", "a.",
    // "x.tar-gz" and an extension longer than 8 characters all give "bin", because only letters
    // and digits pass.
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return "bin";
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 8) return "bin";
    for (char& c : extension) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return "bin";
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension;
}

std::optional<std::filesystem::path> WriteUpload(const std::string& bytes,
                                                 const std::string& extension, std::string& error) {
    // A name already taken (EEXIST) just draws another random name. Eight attempts bound the loop,
    // and any other error ends it with errno's text.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::filesystem::path path =
            ov::TempDirectory() / ("web-" + NewWebToken().substr(0, 16) + "." + extension);
        // Mode 0600 makes the stored file readable and writable by this user only.
        int fd = ov::CreateFileExclusive(path, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = "cannot store the upload in " + ov::TempDirectory().string() + ": " +
                    std::strerror(errno);
            return std::nullopt;
        }
        std::size_t done = 0;
        // write may store fewer bytes than asked, so it loops. An error or a zero return stops the
        // loop, and the size check below reports it.
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // close can report a write that failed late, so its result counts as much as a short
        // write.
        bool closed = ::close(fd) == 0;
        if (done != bytes.size() || !closed) {
            std::error_code ec;
            // The partial file is removed, ignoring any error, so no truncated upload stays in the
            // temporary directory.
            std::filesystem::remove(path, ec);
            error = "cannot store the upload: the disk refused it";
            return std::nullopt;
        }
        return path;
    }
    error = "cannot find a free name for the upload";
    return std::nullopt;
}

// Deletes its file when it leaves scope, on every return path of the handler that holds it. An
// empty path means there is nothing to delete.
struct RemoveFile {
    std::filesystem::path path;
    ~RemoveFile() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};

// The low four bits of the style pick the button set by its index in the table above: style 4
// gives Yes and No. A value past the table, 6 to 15, falls back to OK alone. The raw style and the
// default button are sent too, so the page can mark the default.
json BoxPrompt(const ov::MessageBoxRecord& box) {
    static const std::vector<std::pair<int, const char*>> kSets[] = {
        {{IDOK, "OK"}},
        {{IDOK, "OK"}, {IDCANCEL, "Cancel"}},
        {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}},
        {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}},
        {{IDYES, "Yes"}, {IDNO, "No"}},
        {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}},
    };
    std::size_t set = box.style & 0x0F;
    if (set >= std::size(kSets)) set = 0;
    json buttons = json::array();
    for (const auto& [id, text] : kSets[set]) buttons.push_back({{"id", id}, {"text", text}});
    return {{"kind", "messageBox"},
            {"caption", ov::AnsiToUtf8(box.caption)},
            {"text", ov::AnsiToUtf8(box.text)},
            {"style", box.style},
            {"default", ov::DefaultButton(box.style)},
            {"buttons", std::move(buttons)}};
}

// Control rectangles are made relative to the dialog's top-left corner. A dialog at (100,50) with
// a control at (110,60)-(210,80) sends [10,10,110,30], and the dialog's own extent goes out as
// width and height.
json DialogPrompt(const ov::DialogRecord& dialog) {
    json controls = json::array();
    for (const auto& c : dialog.controls)
        controls.push_back({{"id", c.id},
                            {"class", c.className},
                            {"text", ov::AnsiToUtf8(c.text)},
                            {"style", c.style},
                            {"rect",
                             {c.rect.left - dialog.rect.left, c.rect.top - dialog.rect.top,
                              c.rect.right - dialog.rect.left, c.rect.bottom - dialog.rect.top}}});
    return {{"kind", "dialog"},
            {"resource", dialog.resourceId},
            {"caption", ov::AnsiToUtf8(dialog.title)},
            {"width", dialog.rect.right - dialog.rect.left},
            {"height", dialog.rect.bottom - dialog.rect.top},
            {"controls", std::move(controls)}};
}

}  // namespace

// ------------------------------------------------------------------ events
void WebEvents::Post(const std::string& name, const json& data) {
    {
        std::lock_guard lock(mutex_);
        // Event numbers start at 1 and grow by one per event, so a reader that remembers the last
        // number it saw can ask for only newer ones.
        ++last_;
        // Each event is stored already framed as server-sent-events text (an event line, a data
        // line, then a blank line), so streams write it unchanged. Only the newest 64 are kept, so
        // a reader that falls further behind silently loses the older ones.
        recent_.push_back({last_, "event: " + name + "\ndata: " +
                                      data.dump(-1, ' ', false, json::error_handler_t::replace) +
                                      "\n\n"});
        while (recent_.size() > 64) recent_.pop_front();
    }
    // Waiters are notified after the lock is released, so they do not wake only to block on it.
    changed_.notify_all();
}

std::uint64_t WebEvents::Last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

std::vector<WebEvents::Event> WebEvents::Wait(std::uint64_t after,
                                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns on a new event, on Close, or at the timeout, and an empty list means the timeout
    // passed. After Close the list is always empty, whatever is still stored.
    changed_.wait_for(lock, timeout, [&] { return closed_ || last_ > after; });
    std::vector<Event> events;
    if (closed_) return events;
    for (const Event& event : recent_)
        if (event.number > after) events.push_back(event);
    return events;
}

void WebEvents::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool WebEvents::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ----------------------------------------------------------------- prompts
struct WebPrompts::Presenters : ov::MessageBoxPresenter, ov::DialogPresenter {
    explicit Presenters(WebPrompts& prompts) : prompts_(prompts) {}
    // Blocks the model's thread until the page answers, times out or is cancelled. The returned
    // value is the chosen button's id.
    int Present(const ov::MessageBoxRecord& box) override {
        return prompts_.Ask(BoxPrompt(box)).command;
    }
    ov::DialogAnswer Present(const ov::DialogRecord& dialog) override {
        Reply reply = prompts_.Ask(DialogPrompt(dialog));
        return ov::DialogAnswer{reply.command, std::move(reply.texts)};
    }
    WebPrompts& prompts_;
};

WebPrompts::WebPrompts(WebEvents& events, std::chrono::milliseconds timeout)
    : events_(events),
      timeout_(timeout),
      pending_(nullptr),
      presenters_(std::make_shared<Presenters>(*this)) {}

WebPrompts::~WebPrompts() = default;

// The aliasing shared_ptr constructor gives each presenter interface a pointer into the same
// Presenters object while sharing ownership of the whole. The platform layer keeps it alive as
// long as it holds either pointer.
void WebPrompts::Install() {
    ov::SetMessageBoxPresenter(
        std::shared_ptr<ov::MessageBoxPresenter>(presenters_, presenters_.get()));
    ov::SetDialogPresenter(std::shared_ptr<ov::DialogPresenter>(presenters_, presenters_.get()));
}

// Runs on the model's thread. It stamps the prompt with a fresh id, publishes it as pending and as
// a "prompt" event, then waits up to timeout_ for Answer or CancelAll.
WebPrompts::Reply WebPrompts::Ask(json prompt) {
    std::unique_lock lock(mutex_);
    // Once CancelAll has run, every later Ask returns IDCANCEL at once, without showing anything.
    if (cancelled_) return Reply{IDCANCEL, {}};
    prompt["id"] = nextId_++;
    pending_ = prompt;
    reply_.reset();
    // The lock is released around Post, because WebEvents takes its own mutex and Answer may need
    // this one in the meantime.
    lock.unlock();
    events_.Post("prompt", prompt);
    lock.lock();
    bool answered =
        answered_.wait_for(lock, timeout_, [&] { return reply_.has_value() || cancelled_; });
    // A timeout or a cancellation answers IDCANCEL with no texts, as if Cancel had been pressed.
    Reply reply = answered && reply_ ? *reply_ : Reply{IDCANCEL, {}};
    pending_ = nullptr;
    reply_.reset();
    lock.unlock();
    // A null "prompt" event tells the page the prompt is gone, whether it was answered, timed out
    // or cancelled.
    events_.Post("prompt", nullptr);
    return reply;
}

// Lets a page that loaded or reconnected after the prompt event still find the prompt waiting. It
// is null when no prompt waits.
json WebPrompts::Pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// The whole answer is checked before the lock is taken. The command must be 0 to 65535, and texts
// must be at most 256 pairs of [integer id, string of up to 65536 bytes]. Each text is converted
// to the ANSI code page.
bool WebPrompts::Answer(const json& answer, std::string& error) {
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer() ||
        !answer.contains("command") || !answer["command"].is_number_integer()) {
        error = "an answer is {\"id\": the prompt's id, \"command\": a button's id}";
        return false;
    }
    long long command = answer["command"].get<long long>();
    if (command < 0 || command > 65535) {
        error = "a button's id is 0 to 65535";
        return false;
    }
    Reply reply{static_cast<int>(command), {}};
    if (answer.contains("texts")) {
        const json& texts = answer["texts"];
        if (!texts.is_array() || texts.size() > 256) {
            error = "\"texts\" is a list of [control id, text]";
            return false;
        }
        for (const json& entry : texts) {
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer() ||
                !entry[1].is_string() || entry[1].get<std::string>().size() > 65536) {
                error = "\"texts\" is a list of [control id, text]";
                return false;
            }
            reply.texts.emplace_back(entry[0].get<int>(),
                                     ov::Utf8ToAnsi(entry[1].get<std::string>()));
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The id must match the prompt waiting now. An answer to a prompt that already ended is
        // refused rather than applied to the current one.
        if (pending_.is_null() || pending_["id"] != answer["id"]) {
            error = "no such prompt is waiting";
            return false;
        }
        reply_ = std::move(reply);
    }
    answered_.notify_all();
    return true;
}

// Cancellation is permanent: it ends the present wait and makes every later Ask return IDCANCEL at
// once.
void WebPrompts::CancelAll() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    answered_.notify_all();
}

// --------------------------------------------------------------------- app
std::string NewWebToken() {
    // 32 random bytes become 64 lowercase hex characters, high nibble first: byte 0xA7 gives "a7".
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may fill fewer bytes than asked or fail with EINTR. Both cases continue until
        // all 32 bytes are filled.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness: no token that could be trusted
        }
        got += static_cast<std::size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(kDigits[b >> 4]);
        token.push_back(kDigits[b & 15]);
    }
    return token;
}

bool IsLoopbackAddress(const std::string& address) {
    if (address == "::1" || address == "localhost") return true;
    unsigned parts[4];
    char rest = 0;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &rest) != 4)
        return false;
    return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

WebApp::WebApp(std::string token, int port, ModelRunner run, WebPrompts& prompts)
    : token_(std::move(token)), port_(port), run_(std::move(run)), prompts_(prompts) {}

// The policy lets the page load scripts, styles, images and connections only from its own origin,
// and forbids framing through frame-ancestors and X-Frame-Options. no-store keeps responses,
// including those answering a token-bearing address, out of caches.
void WebApp::AddSecurityHeaders(WebResponse& response) {
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
        "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
        "frame-ancestors 'none'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Frame-Options", "DENY");
}

std::optional<WebResponse> WebApp::Refuse(const WebRequest& request) const {
    const std::string port = std::to_string(port_);
    const std::string host = Header(request, "host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port)
        return Problem(403,
                       "this server answers only as 127.0.0.1:" + port + " or localhost:" + port);
    auto origin = request.headers.find("origin");
    if (origin != request.headers.end() && origin->second != "http://127.0.0.1:" + port &&
        origin->second != "http://localhost:" + port)
        return Problem(403, "requests from other sites are refused");
    auto query = request.query.find("token");
    // The query token is tried first. If it is absent or wrong, the cookie is still tried, so a
    // stale address does not block a valid cookie.
    bool allowed = (query != request.query.end() && SameSecret(query->second, token_));
    if (!allowed) {
        auto cookie = Cookie(request, kTokenCookie);
        allowed = cookie && SameSecret(*cookie, token_);
    }
    if (!allowed)
        return Problem(403, "open the address the client printed (it carries the access token)");
    return std::nullopt;
}

// Every response, whether refused, from the API or a file, gets the same headers from
// AddSecurityHeaders at the end.
WebResponse WebApp::Handle(const WebRequest& request) {
    WebResponse response;
    if (auto refusal = Refuse(request)) {
        response = std::move(*refusal);
    } else if (request.path.rfind("/api/", 0) == 0) {
        response = Api(request);
    } else if (request.method != "GET" && request.method != "HEAD") {
        response = Problem(405, "the page's files are only read");
    } else {
        // "/" serves index.html. The leading slash is dropped because embedded files are named
        // without it.
        std::string name = request.path == "/" ? "/index.html" : request.path;
        const WebFile* file = FindWebFile(name.substr(1));
        // With no embedded icon, /favicon.ico gets an empty 204 instead of the JSON 404.
        if (file == nullptr && name == "/favicon.ico") {
            response.status = 204;  // the page has no icon of its own
            response.contentType = "image/x-icon";
        } else if (file == nullptr) {
            response = Problem(404, "no such page");
        } else {
            response.contentType = file->type;
            response.body.assign(reinterpret_cast<const char*>(file->data), file->size);
            // Opening the page with ?token= stores the token in an HttpOnly, SameSite=Strict
            // cookie. The page's later requests then pass Refuse without the token in the address,
            // and page scripts cannot read it.
            if (request.query.count("token"))
                response.headers.emplace_back("Set-Cookie",
                                              std::string(kTokenCookie) + "=" + token_ +
                                                  "; Path=/; HttpOnly; SameSite=Strict");
        }
    }
    AddSecurityHeaders(response);
    return response;
}

WebResponse WebApp::Api(const WebRequest& request) {
    const std::string& path = request.path;
    // The body goes through the scripted front end's parser, then OfferedToThePage, then runs on
    // the model's thread. run_ returning false means the model stopped before the job ran.
    if (path == "/api/request") {
        if (request.method != "POST") return Problem(405, "POST a request");
        Request parsed;
        std::string error;
        if (!ParseRequest(request.body, parsed, error)) return Problem(400, error);
        if (!OfferedToThePage(parsed, error)) return Problem(400, error);
        json answer;
        if (!run_([&](Client& client) { answer = HandleRequest(client, parsed, nullptr); }))
            return Problem(503, "the client is closing");
        // The caller's id is echoed, so the page can match replies to its requests.
        if (!parsed.id.is_null()) answer["id"] = parsed.id;
        return Json(200, answer);
    }
    if (path == "/api/prompt") {
        if (request.method == "GET")
            return Json(200, {{"ok", true}, {"prompt", prompts_.Pending()}});
        if (request.method != "POST") return Problem(405, "GET the prompt or POST an answer");
        Request parsed;
        std::string error;
        // The same limits as any request: {"op": "answer", "id": N, "command": ID}.
        if (!ParseRequest(request.body, parsed, error)) return Problem(400, error);
        // A malformed answer, or one for a prompt that is no longer waiting, is reported as a
        // conflict (409).
        if (!prompts_.Answer(parsed.args, error)) return Problem(409, error);
        return Json(200, {{"ok", true}});
    }
    if (path == "/api/upload") {
        if (request.method != "POST") return Problem(405, "POST the file's bytes");
        return Upload(request);
    }
    if (path == "/api/page") {
        if (request.method != "GET") return Problem(405, "GET a page");
        return Page(request);
    }
    return Problem(404, "no such request");
}

// Stores the body under a fresh name and attaches it to form N through SetFormField on the model's
// thread.
WebResponse WebApp::Upload(const WebRequest& request) {
    // Repeats the server's payload bound for any body that reaches here. The message rounds the
    // limit down to whole MiB.
    if (request.body.size() > kMaxUploadBytes)
        return Problem(
            413, "an attachment is at most " + std::to_string(kMaxUploadBytes >> 20) + " MiB");
    auto form = QueryNumber(request, "form", 1, 1 << 30);
    if (!form) return Problem(400, "an upload names its form (?form=N)");
    auto name = request.query.find("name");
    // The client's name is only cut to 255 characters and passed to the form as display text. Only
    // its extension reaches the file system.
    std::string shown = name == request.query.end() ? std::string() : name->second.substr(0, 255);
    std::string error;
    auto stored = WriteUpload(request.body, UploadExtension(shown), error);
    if (!stored) return Problem(500, error);
    // The stored file is removed on every return after this point, whether SetFormField succeeded
    // or failed.
    RemoveFile remove{*stored};  // the store keeps the bytes once attached
    std::optional<Error> problem;
    json value = {{"file", stored->string()}, {"name", shown}};
    if (!run_([&](Client& client) {
            problem = client.SetFormField(static_cast<int>(*form), "attach", value);
        }))
        return Problem(503, "the client is closing");
    if (problem) return Problem(400, problem->text);
    return Json(200, {{"ok", true}});
}

// Renders one page of an item's attachment into a temporary PNG on the model's thread. The file is
// read back into the body and deleted on return.
WebResponse WebApp::Page(const WebRequest& request) {
    auto item = request.query.find("item");
    auto attachment = QueryNumber(request, "attachment", 0, 1 << 30);
    auto page = QueryNumber(request, "page", 1, 1 << 20);
    // A missing or invalid width becomes 0 rather than a refusal, unlike the other parameters.
    auto width = QueryNumber(request, "width", 0, 8192).value_or(0);
    if (item == request.query.end() || item->second.size() > 1024 || !attachment || !page)
        return Problem(400, "a page is ?item=ENTRYID&attachment=N&page=N[&width=PIXELS]");
    auto png = ov::CreateTempName(ov::TempDirectory(), "png");
    if (!png) return Problem(500, "cannot make a temporary file");
    RemoveFile remove{*png};
    std::optional<Error> problem;
    if (!run_([&](Client& client) {
            problem =
                client.RenderFaxPage(item->second, static_cast<long>(*attachment),
                                     static_cast<int>(*page), *png, static_cast<int>(width), 0);
        }))
        return Problem(503, "the client is closing");
    // Any rendering error becomes a 404 carrying the client's text.
    if (problem) return Problem(404, problem->text);
    std::ifstream in(*png, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    WebResponse response;
    response.contentType = "image/png";
    response.body = std::move(bytes).str();
    return response;
}

}  // namespace mailclient
