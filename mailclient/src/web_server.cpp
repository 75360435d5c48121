// The web front end behind the HTTP library: requests become WebRequests for
// WebApp, the event stream is served here, and the model's thread runs the
// work the request threads queue, looking at the store for changes between
// jobs (a folder's counts that moved: another process submitted a fax, the
// transport moved an item to Sent Items) so the page can refresh.
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "mailclient/client.h"
#include "mailclient/web.h"

namespace mailclient {

namespace {

using nlohmann::json;

// Reduces the folder list to entry id, message count and unread count. Run compares successive
// snapshots as whole JSON values, so a change in any folder, or a folder added or removed, counts
// as a change.
json FolderCounts(Client& client) {
    json counts = json::array();
    for (const FolderInfo& folder : client.Folders())
        counts.push_back({{"entryId", folder.entryId},
                          {"messages", folder.messages},
                          {"unread", folder.unread}});
    return counts;
}

}  // namespace

// Holds what request threads and the model's thread share. mutex guards work, stopping and
// running, and the two condition variables carry wake-ups in each direction.
struct WebServer::Impl {
    WebOptions options;
    httplib::Server http;
    WebEvents events;
    // Members are built in declaration order, so events exists before prompts takes a reference to
    // it.
    WebPrompts prompts{events};
    std::unique_ptr<WebApp> app;
    int port = 0;

    std::mutex mutex;
    std::condition_variable wake;      // work came, or stop
    std::condition_variable finished;  // a job ran, or the model stopped
    // The queue holds pointers to wrappers on the waiting caller's stack. RunOnModel returns only
    // after its wrapper has run or been taken out of the queue, so no pointer outlives its
    // wrapper.
    std::deque<std::function<void(Client&)>*> work;
    bool stopping = false;
    bool running = false;

    // Queues the job for the model's thread and waits until it ran.
    bool RunOnModel(const std::function<void(Client&)>& job) {
        std::function<void(Client&)> task = job;
        bool done = false;
        // The wrapper sets done under the mutex and then signals, so the waiting caller cannot
        // miss the wake-up.
        std::function<void(Client&)> wrapper = [&](Client& client) {
            task(client);
            std::lock_guard lock(mutex);
            done = true;
            finished.notify_all();
        };
        std::unique_lock lock(mutex);
        if (stopping) return false;
        work.push_back(&wrapper);
        wake.notify_all();
        // Waits until this job ran, or until the model's loop has ended for good. stopping alone
        // is not enough, because a job already taken off the queue may still be running.
        finished.wait(lock, [&] { return done || (stopping && !running); });
        // A job that never ran is removed from the queue, so the model cannot later call a wrapper
        // whose frame is gone.
        if (!done) {
            auto queued = std::find(work.begin(), work.end(), &wrapper);
            if (queued != work.end()) work.erase(queued);
        }
        return done;
    }
};

WebServer::WebServer(WebOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // An empty token in the options is replaced by a fresh random one.
    if (impl_->options.token.empty()) impl_->options.token = NewWebToken();
    Impl& impl = *impl_;
    // The app is given port 0 here. Bind passes it the real port, which its Host and Origin checks
    // compare against.
    impl.app = std::make_unique<WebApp>(
        impl.options.token, 0,
        [&impl](const std::function<void(Client&)>& job) { return impl.RunOnModel(job); },
        impl.prompts);

    // Header names are lowercased because WebApp looks them up by exact lowercase key. Query
    // parameters are copied as the library decoded them.
    auto toRequest = [](const httplib::Request& in) {
        WebRequest request;
        request.method = in.method;
        request.path = in.path;
        for (const auto& [name, value] : in.params) request.query.emplace(name, value);
        for (const auto& [name, value] : in.headers) {
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace(lower, value);
        }
        request.body = in.body;
        return request;
    };
    auto answer = [&impl, toRequest](const httplib::Request& in, httplib::Response& out) {
        WebResponse response = impl.app->Handle(toRequest(in));
        out.status = response.status;
        for (const auto& [name, value] : response.headers) out.set_header(name, value);
        out.set_content(response.body, response.contentType);
    };
    // Enough request threads for the event streams a few tabs keep open
    // beside the page's ordinary requests.
    impl.http.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The library's payload bound is the same limit Upload checks.
    impl.http.set_payload_max_length(kMaxUploadBytes);
    impl.http.set_keep_alive_timeout(2);
    impl.http.set_read_timeout(30);
    // Past the bound the library answers 413 without keeping the body; the
    // answer still carries the page's headers. (Our own refusals pass here
    // too, with their headers already set.)
    impl.http.set_error_handler([](const httplib::Request&, httplib::Response& out) {
        WebResponse response;
        WebApp::AddSecurityHeaders(response);
        for (const auto& [name, value] : response.headers)
            if (!out.has_header(name.c_str())) out.set_header(name, value);
        // Only an empty body gets this JSON error, so a refusal WebApp already wrote keeps its own
        // text.
        if (out.body.empty())
            out.set_content(json{{"ok", false},
                                 {"error", out.status == 413
                                               ? "an attachment is at most " +
                                                     std::to_string(kMaxUploadBytes >> 20) + " MiB"
                                               : "the request was refused"}}
                                .dump(),
                            "application/json");
    });
    // Registered before the ".*" routes, which would also match /events.
    impl.http.Get(
        "/events", [&impl, toRequest](const httplib::Request& in, httplib::Response& out) {
            WebRequest request = toRequest(in);
            if (auto refusal = impl.app->Refuse(request)) {
                out.status = refusal->status;
                for (const auto& [name, value] : refusal->headers) out.set_header(name, value);
                out.set_content(refusal->body, refusal->contentType);
                return;
            }
            WebResponse headers;
            WebApp::AddSecurityHeaders(headers);
            for (const auto& [name, value] : headers.headers) out.set_header(name, value);
            // Starts from the newest event number, so a new stream gets only events posted after
            // it connects. A prompt already pending is fetched through /api/prompt instead.
            std::uint64_t after = impl.events.Last();
            out.set_chunked_content_provider(
                "text/event-stream", [&impl, after](std::size_t, httplib::DataSink& sink) mutable {
                    // Each call blocks up to ten seconds. An idle period sends an SSE comment
                    // line, which browsers ignore, so a vanished client is noticed when that write
                    // fails.
                    auto events = impl.events.Wait(after, std::chrono::seconds(10));
                    // Close ends every stream, so open connections finish when the server stops.
                    if (impl.events.Closed()) {
                        sink.done();
                        return true;
                    }
                    if (events.empty()) {
                        static const char kAlive[] = ": still here\n\n";
                        return sink.write(kAlive, sizeof kAlive - 1);
                    }
                    for (const auto& event : events) {
                        if (!sink.write(event.text.data(), event.text.size())) return false;
                        // after advances to the last event written, so the next call asks only for
                        // newer ones. A failed write ends the stream.
                        after = event.number;
                    }
                    return true;
                });
        });
    // Every other path and method goes to WebApp, which chooses between page files, the API and
    // refusals.
    impl.http.Get(".*", answer);
    impl.http.Post(".*", answer);
    impl.http.Put(".*", answer);
    impl.http.Delete(".*", answer);
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Bind(std::string& error) {
    Impl& impl = *impl_;
    // Any address that is not loopback is refused before binding.
    if (!IsLoopbackAddress(impl.options.address)) {
        error = "the web front end serves only the loopback address (127.0.0.1), not " +
                impl.options.address;
        return false;
    }
    if (impl.options.port < 0 || impl.options.port > 65535) {
        error = "a port is 0 to 65535";
        return false;
    }
    // "localhost" is bound as 127.0.0.1.
    std::string address = impl.options.address == "localhost" ? "127.0.0.1" : impl.options.address;
    // Port 0 asks the library for any free port. Either way impl.port holds the port actually
    // bound, or 0 or -1 on failure.
    if (impl.options.port == 0) {
        impl.port = impl.http.bind_to_any_port(address);
    } else {
        impl.port = impl.http.bind_to_port(address, impl.options.port) ? impl.options.port : -1;
    }
    if (impl.port <= 0) {
        error = "cannot listen on " + address + ":" + std::to_string(impl.options.port) + ": " +
                std::strerror(errno);
        return false;
    }
    impl.app->SetPort(impl.port);
    return true;
}

int WebServer::Port() const { return impl_->port; }

std::string WebServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

// Runs as the model's thread until Stop. It runs one queued job per wake-up and, at most once per
// poll period, compares folder counts, posting a "folders" event when they moved.
void WebServer::Run(Client& client) {
    Impl& impl = *impl_;
    impl.prompts.Install();
    {
        std::lock_guard lock(impl.mutex);
        impl.running = true;
    }
    // listen_after_bind serves on the socket Bind opened, until http.stop below.
    std::thread listener([&impl] { impl.http.listen_after_bind(); });
    json counts = FolderCounts(client);
    auto lastLook = std::chrono::steady_clock::now();
    std::unique_lock lock(impl.mutex);
    while (!impl.stopping) {
        impl.wake.wait_for(lock, impl.options.poll,
                           [&] { return impl.stopping || !impl.work.empty(); });
        if (!impl.work.empty()) {
            auto* job = impl.work.front();
            impl.work.pop_front();
            // The lock is dropped while the job runs. The wrapper takes the same mutex to mark
            // itself done, and request threads need it to queue more work.
            lock.unlock();
            (*job)(client);
            lock.lock();
        }
        if (impl.stopping) break;
        // Checked after every wake-up, not only after timeouts, so steady work still lets the
        // comparison run about once per poll period.
        if (std::chrono::steady_clock::now() - lastLook >= impl.options.poll) {
            lock.unlock();
            json now = FolderCounts(client);
            if (now != counts) {
                counts = now;
                impl.events.Post("folders", now);
            }
            lastLook = std::chrono::steady_clock::now();
            lock.lock();
        }
    }
    // running turns false before waiters are woken, so each RunOnModel still waiting sees stopping
    // && !running and returns false.
    impl.running = false;
    impl.work.clear();
    lock.unlock();
    impl.wake.notify_all();
    impl.finished.notify_all();
    // Events are closed before the server stops, so open streams finish instead of waiting out
    // their ten seconds.
    impl.events.Close();
    impl.http.stop();
    listener.join();
}

// Callable from any thread, and again from the destructor. It cancels any prompt the model is
// waiting on, which would otherwise hold Run's loop until the prompt's timeout, then asks that
// loop to end.
void WebServer::Stop() {
    Impl& impl = *impl_;
    impl.prompts.CancelAll();
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
    }
    impl.wake.notify_all();
}

}  // namespace mailclient
