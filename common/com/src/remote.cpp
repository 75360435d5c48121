// Both ends of a remote object: the client's proxy, which starts the server
// process and forwards every call, and the server's loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "internal.h"
#include "ovcom/remote.h"
#include "ovplatform/platform.h"

// Process environment, copied into the server's environment in StartLocalServer.
extern char** environ;

namespace ov::com {

namespace {

// Environment variable through which the server learns which descriptor carries its connection.
constexpr const char* kConnectionVariable = "ORVANE_COM_FD";
// First descriptor number after standard input, output and error.
constexpr int kServerFd = 3;
// How long StartLocalServer waits for the server's greeting.
constexpr auto kStartTimeout = std::chrono::seconds(20);
// How long the proxy's destructor waits for the server to exit before killing it.
constexpr auto kExitTimeout = std::chrono::seconds(10);

// Sends until all of data is written, resuming after partial sends and EINTR. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line (without its newline) from fd, keeping what follows in
// pending. timeoutMs < 0 waits for ever. Nothing on end of data, error,
// time-out or a line longer than kMaxMessageBytes.
std::optional<std::string> ReadLine(int fd, std::string& pending, int timeoutMs) {
    // Computed once, so retries after EINTR or partial reads all draw on the same budget. Unused
    // when timeoutMs is negative.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A complete line already in pending is returned without reading. Bytes after its newline
        // stay for the next call, so one read that brings two lines serves two calls.
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        // Stops before reading more once pending holds more than the limit with no newline in it.
        if (pending.size() > kMaxMessageBytes) return std::nullopt;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            wait = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        // Zero is the time-out; a negative result is any other poll error.
        if (ready <= 0) return std::nullopt;
        char buffer[65536];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the peer ended the stream.
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Client side of a remote object. It owns one socket end and the server's pid, and turns each
// IDispatch call into one request line answered by one reply line. It holds no lock, so calls on
// one proxy must come one at a time.
class RemoteProxy final : public RefCounted<IDispatch> {
public:
    RemoteProxy(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    ~RemoteProxy() override {
        // Closing the connection releases the object; the server then ends.
        ::close(fd_);
        // Checks for the exit every 2 ms for up to kExitTimeout. A server still running then is
        // killed and reaped, so no zombie is left.
        auto deadline = std::chrono::steady_clock::now() + kExitTimeout;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // Only IUnknown and IDispatch are answered, each with an added reference for the returned
        // pointer.
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            AddRef();
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT GetIDsOfNames(const std::vector<std::string>& names,
                          std::vector<DISPID>* ids) override {
        if (ids == nullptr) return E_POINTER;
        Request request;
        request.kind = Request::Kind::Names;
        request.names = names;
        Reply reply;
        // Transport failures are returned as they are. Otherwise the server's own result is passed
        // on, which may be DISP_E_UNKNOWNNAME with only some ids known.
        if (HRESULT hr = Call(request, &reply); Failed(hr)) return hr;
        // A reply whose id count differs from the number of names asked is rejected before ids is
        // touched.
        if (reply.ids.size() != names.size()) return RPC_E_INVALID_DATA;
        *ids = std::move(reply.ids);
        return reply.hr;
    }

    HRESULT Invoke(DISPID member, WORD flags, const std::vector<Variant>& args,
                   Variant* result) override {
        Request request;
        request.kind = Request::Kind::Invoke;
        request.member = member;
        request.flags = flags;
        request.args = args;
        Reply reply;
        if (HRESULT hr = Call(request, &reply); Failed(hr)) return hr;
        // The result is handed over even when reply.hr is a failure.
        if (result != nullptr) *result = std::move(reply.result);
        return reply.hr;
    }

    // The server greets once it serves the object.
    bool AwaitGreeting() {
        // Any reply that decodes counts as the greeting; ServeObject sends an empty Reply for it.
        auto line = ReadLine(fd_, pending_, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count()));
        return line && DecodeReply(*line).has_value();
    }

    pid_t pid() const { return pid_; }

private:
    // Sends one request line and reads one reply line. A failed write or read marks the proxy
    // broken for good, so later calls fail at once without touching the socket. A reply that
    // doesn't decode leaves the connection usable.
    HRESULT Call(const Request& request, Reply* reply) {
        if (broken_) return RPC_E_DISCONNECTED;
        if (!WriteAll(fd_, EncodeRequest(request) + "\n")) {
            broken_ = true;
            return RPC_E_DISCONNECTED;
        }
        auto line = ReadLine(fd_, pending_, -1);
        if (!line) {
            broken_ = true;
            return RPC_E_DISCONNECTED;
        }
        auto decoded = DecodeReply(*line);
        if (!decoded) return RPC_E_INVALID_DATA;
        *reply = std::move(*decoded);
        return S_OK;
    }

    // The client's socket end, closed by the destructor.
    int fd_;
    pid_t pid_;
    // Bytes read past the last reply line, kept for the next ReadLine.
    std::string pending_;
    bool broken_ = false;
};

}  // namespace

// Starts the registered local server for clsid as a child process, with "/Automation" appended to
// its arguments. The child gets one end of a socket pair on kServerFd; the caller receives a proxy
// only after the child's greeting arrives.
HRESULT detail::StartLocalServer(const CLSID& clsid, IDispatch** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    auto command = LocalServerCommand(clsid);
    if (!command || command->empty()) return REGDB_E_CLASSNOTREG;
    std::vector<std::string> argv = SplitCommandLine(*command);
    if (argv.empty()) return REGDB_E_CLASSNOTREG;
    argv[0] = MapPath(argv[0]);
    // An unquoted path with blanks, as older installers wrote it: the whole
    // text names the program when the first word names nothing.
    std::error_code ec;
    if (!std::filesystem::exists(argv[0], ec) && std::filesystem::exists(MapPath(*command), ec)) {
        argv.assign(1, MapPath(*command));
    }
    argv.emplace_back("/Automation");

    int sv[2];
    // Both ends are close-on-exec, so no other child inherits them; the dup2 below is the only way
    // the server gets its end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return E_FAIL;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto a fixed number clears close-on-exec for the server's end.
    posix_spawn_file_actions_adddup2(&actions, sv[1], kServerFd);

    // Every inherited entry that begins with the connection variable's name is dropped. One entry
    // naming kServerFd is then added, giving ORVANE_COM_FD=3.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, kConnectionVariable, std::strlen(kConnectionVariable)) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(std::string(kConnectionVariable) + "=" + std::to_string(kServerFd));
    // These char* vectors point into env and argv, which stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // The server gets a process group of its own: a Ctrl-C meant for the
    // client does not kill it before it could undo what it set up; it sees
    // the connection close instead.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // posix_spawn takes args[0] as a path, with no PATH search.
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    ComPtr<RemoteProxy> proxy(new RemoteProxy(sv[0], pid));
    if (!proxy->AwaitGreeting()) return CO_E_SERVER_EXEC_FAILURE;  // proxy reaps the child
    // The caller gets a reference of its own, apart from the one proxy holds.
    proxy->AddRef();
    *object = proxy.get();
    return S_OK;
}

HRESULT CreateRemoteObject(const CLSID& clsid, IDispatch** object) {
    return CreateObject(clsid, object);
}

HRESULT CreateRemoteObject(const std::string& progId, IDispatch** object) {
    return CreateObject(progId, object);
}

// Returns the server's pid when object is a proxy made here, and -1 for any other object.
long RemoteProcessId(IDispatch* object) {
    auto* proxy = dynamic_cast<RemoteProxy*>(object);
    return proxy ? static_cast<long>(proxy->pid()) : -1;
}

// Server side: reads the descriptor number StartLocalServer left. Returns -1 when the variable is
// absent, isn't a plain decimal from 0 to 1024, or names a closed descriptor. A present variable
// is removed in every case.
int TakeClientConnection() {
    const char* value = std::getenv(kConnectionVariable);
    if (value == nullptr) return -1;
    char* end = nullptr;
    long fd = std::strtol(value, &end, 10);
    ::unsetenv(kConnectionVariable);  // not for the programs this one starts
    if (end == value || *end != '\0' || fd < 0 || fd > 1024) return -1;
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

namespace {
// Set by the signal handler and by StopServing; read by ServeObject and ServingShouldEnd.
volatile std::sig_atomic_t g_stopAsked = 0;
// The connection ServeObject is currently serving, or -1 outside it.
std::atomic<int> g_servedConnection{-1};
// Only sets the flag; ServeObject notices it at its next turn, within about 10 ms.
extern "C" void AskToStop(int) { g_stopAsked = 1; }
}  // namespace

// Makes SIGINT, SIGTERM and SIGHUP request a stop instead of ending the process, so ServeObject
// returns normally and the server can undo its setup.
void HandleStopSignals() {
    struct sigaction action{};
    action.sa_handler = AskToStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void StopServing() { g_stopAsked = 1; }

// For code running inside a call that needs to know whether to give up. It is true after a stop
// request or once the served client has gone; outside ServeObject only the stop flag counts.
bool ServingShouldEnd() {
    if (g_stopAsked != 0) return true;
    const int connection = g_servedConnection.load();
    if (connection < 0) return false;
    // The client blocks for the reply and sends nothing meanwhile; a
    // readable end with nothing to read is a closed one.
    pollfd p{connection, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
    char probe;
    // A readable socket whose peek returns zero bytes has been closed in order; a peeked byte or
    // EAGAIN means the client is still there.
    return ::recv(connection, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Serves object over connection and returns 0 on a stop request or when the client closes, 1 on an
// I/O error or an oversized message. It greets first, then handles one request at a time, answers
// each one, and calls idle between reads.
int ServeObject(int connection, IDispatch* object, const std::function<void()>& idle) {
    if (!WriteAll(connection, EncodeReply(Reply{}) + "\n")) return 1;
    // Published only after the greeting, so ServingShouldEnd can watch the connection during
    // calls; Forget clears it on every return path.
    g_servedConnection = connection;
    struct Forget {
        ~Forget() { g_servedConnection = -1; }
    } forget;
    std::string pending;
    for (;;) {
        if (g_stopAsked != 0) return 0;
        // Wake every few milliseconds so window messages keep running.
        auto line = ReadLine(connection, pending, 10);
        if (!line) {
            // ReadLine returns nothing both on time-out and at end of data; a readable socket
            // whose peek gets zero bytes tells the two apart.
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char probe;
                ssize_t n = ::recv(connection, &probe, 1, MSG_PEEK);
                if (n == 0) return 0;  // the client released the object
                if (n < 0 && errno != EINTR && errno != EAGAIN) return 1;
            }
            // Past the limit ReadLine fails at once on every turn, so the loop gives up instead of
            // spinning.
            if (pending.size() > kMaxMessageBytes) return 1;
            if (idle) idle();
            continue;
        }
        Reply reply;
        auto request = DecodeRequest(*line);
        if (!request) {
            // An undecodable line still gets a reply, which keeps requests and replies paired for
            // the client.
            reply.hr = RPC_E_INVALID_DATA;
        } else {
            // A call that throws fails alone; the object and its server go on.
            try {
                if (request->kind == Request::Kind::Names) {
                    reply.hr = object->GetIDsOfNames(request->names, &reply.ids);
                } else {
                    reply.hr = object->Invoke(request->member, request->flags, request->args,
                                              &reply.result);
                }
            } catch (...) {
                // Reset so that ids or a result filled in before the throw are not sent.
                reply = Reply{};
                reply.hr = E_UNEXPECTED;
            }
        }
        if (!WriteAll(connection, EncodeReply(reply) + "\n")) return 1;
    }
}

}  // namespace ov::com
