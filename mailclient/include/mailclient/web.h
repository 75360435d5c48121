// The web front end: the mail client served to a browser on the loopback
// address. The model is single-threaded, as a mail client's window thread
// is: it runs on the thread that calls WebServer::Run, and the HTTP threads
// hand it work through a queue and wait for the answer. Message boxes and
// dialogs the model shows while it works are held as the pending prompt
// until the browser answers them.
//
// Access: a per-run random token, given in the printed URL, then kept by the
// browser in an HttpOnly, SameSite=Strict cookie; every request without it is
// refused, and so is every request whose Host or Origin is not this server
// on 127.0.0.1 or localhost (which also defeats DNS rebinding).
//
// WebApp::Handle is the whole request handling without a socket (the fuzz
// target and the tests drive it directly); WebServer puts it behind the HTTP
// library and adds the event stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mailclient {

class Client;

// An uploaded attachment is at most this big; a larger request gets 413.
constexpr std::size_t kMaxUploadBytes = 64u << 20;
constexpr const char* kTokenCookie = "ovtoken";

struct WebRequest {
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // without the query
    std::map<std::string, std::string> query;    // the first value of each name
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct WebResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The event stream: numbered events, the last few kept for late readers.
class WebEvents {
public:
    struct Event {
        std::uint64_t number = 0;
        std::string text;  // "event: NAME\ndata: JSON\n\n"
    };
    void Post(const std::string& name, const nlohmann::json& data);
    std::uint64_t Last() const;
    // Events after `after`; empty when none came within the timeout or the
    // stream is closed.
    std::vector<Event> Wait(std::uint64_t after, std::chrono::milliseconds timeout);
    void Close();
    bool Closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> recent_;
    std::uint64_t last_ = 0;
    bool closed_ = false;
};

// The message boxes and dialogs of the model, shown in the browser. The
// model's thread waits in Present until the browser answers, the prompt
// times out (IDCANCEL) or the server stops (IDCANCEL).
class WebPrompts {
public:
    explicit WebPrompts(WebEvents& events,
                        std::chrono::milliseconds timeout = std::chrono::minutes(30));
    ~WebPrompts();
    WebPrompts(const WebPrompts&) = delete;
    WebPrompts& operator=(const WebPrompts&) = delete;

    // Becomes the platform's message-box and dialog presenter.
    void Install();
    // The pending prompt, or null.
    nlohmann::json Pending() const;
    // An answer from the browser: {"id": N, "command": ID, "texts": [[id, "text"], ...]}.
    bool Answer(const nlohmann::json& answer, std::string& error);
    // Answers every prompt, now and later, with IDCANCEL.
    void CancelAll();

    struct Presenters;

private:
    friend struct Presenters;
    struct Reply {
        int command = 0;
        std::vector<std::pair<int, std::string>> texts;
    };
    Reply Ask(nlohmann::json prompt);

    WebEvents& events_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    nlohmann::json pending_;
    std::optional<Reply> reply_;
    int nextId_ = 1;
    bool cancelled_ = false;
    std::shared_ptr<Presenters> presenters_;
};

// Runs work on the model's thread and waits for it; false when the model
// no longer takes work (the server is stopping).
using ModelRunner = std::function<bool(const std::function<void(Client&)>&)>;

class WebApp {
public:
    WebApp(std::string token, int port, ModelRunner run, WebPrompts& prompts);

    WebResponse Handle(const WebRequest& request);
    // Nothing when the request may be served; otherwise the refusal (403).
    std::optional<WebResponse> Refuse(const WebRequest& request) const;
    // The headers every answer carries.
    static void AddSecurityHeaders(WebResponse& response);
    void SetPort(int port) { port_ = port; }
    const std::string& Token() const { return token_; }

private:
    WebResponse Api(const WebRequest& request);
    WebResponse Upload(const WebRequest& request);
    WebResponse Page(const WebRequest& request);

    std::string token_;
    int port_;
    ModelRunner run_;
    WebPrompts& prompts_;
};

// A token of 32 random bytes as 64 hexadecimal digits (getrandom).
std::string NewWebToken();
// Whether the address is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopbackAddress(const std::string& address);

struct WebOptions {
    std::string address = "127.0.0.1";
    int port = 0;                         // 0: any free port
    std::string token;                    // empty: a new random one
    std::chrono::milliseconds poll{500};  // how often the store is looked at for changes
};

class WebServer {
public:
    explicit WebServer(WebOptions options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address; refuses any address but a loopback one.
    bool Bind(std::string& error);
    int Port() const;
    // http://127.0.0.1:PORT/?token=...
    std::string Url() const;
    // Serves until Stop: the HTTP threads take requests, the calling thread
    // runs the model's work and looks for changes in the store.
    void Run(Client& client);
    // Any thread.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mailclient
