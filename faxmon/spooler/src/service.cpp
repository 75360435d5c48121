// The resident spooler service and its clients. Requests are single lines on
// a Unix socket: "PING" answers "pid N"; "PRINT id blocksize" answers, once
// the job has been despooled, "result message" (result a PrintResult number).
// The queue itself is the spool database, so a job is never only in memory.
#include "ovspooler/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ovplatform/paths.h"
#include "ovplatform/platform.h"

namespace ov::spool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Longest request or reply line accepted, not counting the newline. ReadLine gives up on anything
// longer, so one peer cannot make a thread buffer without end.
constexpr std::size_t kLineLimit = 256;

// Owns one file descriptor and closes it when destroyed. It is move-only, so exactly one owner
// closes each descriptor. A default or failed Socket holds -1, which callers test with get() < 0.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is left holding -1, so its destructor does not close the descriptor that now
    // belongs here.
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns an invalid Socket when the path does not fit an address, no socket can be made, or
// connect fails because no service is listening. ConnectOrStart and ServicePid take that last case
// to mean that no service is running.
Socket Connect() {
    ov::UnixSocketAddress address;
    if (!ov::MakeUnixSocketAddress(ServiceSocketPath(), address)) return Socket();
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Socket();
    if (::connect(socket.get(), address.get(), address.length) != 0)
        return Socket();
    return socket;
}

// send may write only part of the text, so the loop resends the rest. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE. The function gives false on any error or a
// zero-byte send.
bool SendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// One line of at most kLineLimit bytes; nothing at the end of the stream,
// on a longer line, or when timeoutMs (if not negative) passes first.
std::optional<std::string> ReadLine(int fd, int timeoutMs) {
    // The line is read one byte per recv, so no byte after the newline is taken off the socket.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // The deadline is fixed once, so each poll gets only what is left. With timeoutMs
            // 10000 and an EINTR after 3000 ms, the next poll waits about 7000 ms.
            if (left <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
        }
        char c;
        const ssize_t got = ::recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        // The check comes before the append, so exactly 256 bytes followed by a newline are
        // accepted, while a 257th byte fails.
        if (line.size() >= kLineLimit) return std::nullopt;
        line += c;
    }
}

// The service's state shared by its threads.
class Service {
public:
    explicit Service(int idleMs) : idleMs_(idleMs) {}

    // The only despooling thread. It queries the database with the mutex released, so Serve calls
    // can run meanwhile. With an empty queue it sleeps up to 200 ms or until a PRINT wakes it.
    // Every queued job is printed, whether or not a client asked for it. Each outcome is stored
    // under the job id, and done_ wakes the clients waiting for it.
    void Worker() {
        const auto store = HoldStore();
        MonitorSet monitors;  // each monitor loaded once, for the service's life
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            auto job = NextJobToPrint();
            lock.lock();
            if (!job) {
                // busy_ turns false only after a look finds the queue empty, so Quiet cannot stop
                // the service while jobs remain.
                busy_ = false;
                wake_.wait_for(lock, std::chrono::milliseconds(200));
                continue;
            }
            busy_ = true;
            current_ = job->id;
            // A size sent by a client for this job wins; otherwise kDefaultBlockSize is used.
            // Testing count first keeps operator[] from inserting an entry.
            const std::size_t blockSize = blockSizes_.count(job->id) ? blockSizes_[job->id] : kDefaultBlockSize;
            lock.unlock();
            PrintOutcome outcome = DespoolJob(*job, monitors, blockSize);
            lock.lock();
            // The outcome stays here until a Serve for the same id collects it.
            outcomes_[job->id] = outcome;
            current_ = 0;
            lastActivity_ = Clock::now();
            done_.notify_all();
        }
    }

    // Answers one client.
    void Serve(Socket client) {
        // A client has 10 s to send its request before the connection is dropped without an
        // answer.
        auto request = ReadLine(client.get(), 10000);
        if (!request) return;
        const auto parsed = ParseServiceRequest(*request);
        if (parsed && parsed->kind == ServiceRequest::Kind::kPing) {
            SendLine(client.get(), "pid " + std::to_string(::getpid()));
            return;
        }
        if (!parsed) {
            SendLine(client.get(),
                     std::to_string(static_cast<int>(PrintResult::Failed)) + " bad request");
            return;
        }
        const DWORD id = parsed->job;
        const std::size_t blockSize = parsed->blockSize;
        std::unique_lock<std::mutex> lock(mutex_);
        // Stored before the worker picks the job up, the block size is used for the print. The
        // notify spares the worker the rest of its 200 ms wait.
        blockSizes_[id] = blockSize;
        wake_.notify_all();
        for (;;) {
            if (auto found = outcomes_.find(id); found != outcomes_.end()) {
                PrintOutcome outcome = found->second;
                outcomes_.erase(found);
                blockSizes_.erase(id);
                lock.unlock();
                SendLine(client.get(),
                         std::to_string(static_cast<int>(outcome.result)) + " " + outcome.message);
                return;
            }
            // A stopping service closes the connection without a reply. The client's ReadLine then
            // sees the end of the stream, and PrintThroughService tries again.
            if (stopping_) return;
            done_.wait_for(lock, std::chrono::milliseconds(200));
            // A job that is no longer queued and has no outcome here was
            // printed by an earlier service or cancelled.
            lock.unlock();
            // FindJob opens the database, so it runs with the lock released.
            const bool queued = FindJob(id).has_value();
            lock.lock();
            // The lock was dropped during FindJob. For that reason current_ and outcomes_ are
            // checked again, so a job the worker finished meanwhile is reported with its real
            // outcome.
            if (!queued && current_ != id && outcomes_.find(id) == outcomes_.end()) {
                blockSizes_.erase(id);
                lock.unlock();
                SendLine(client.get(), std::to_string(static_cast<int>(PrintResult::Done)) + " ");
                return;
            }
        }
    }

    // True only when the worker found nothing to print, no connection is open, and more than
    // idleMs has passed since the last activity. With idleMs 30000, that is 30 s after the last
    // client ended.
    bool Quiet() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_ || clients_ > 0) return false;
        return Clock::now() - lastActivity_ > std::chrono::milliseconds(idleMs_);
    }
    // Called by the accept loop before the client's thread starts, so clients_ counts a connection
    // from accept until its Serve returns.
    void ClientStarted() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++clients_;
        lastActivity_ = Clock::now();
    }
    void ClientEnded() {
        std::lock_guard<std::mutex> lock(mutex_);
        --clients_;
        lastActivity_ = Clock::now();
    }
    // Both condition variables are woken, so the worker and every waiting Serve see stopping_ at
    // once instead of after their 200 ms waits.
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        done_.notify_all();
    }

private:
    const int idleMs_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // Finished outcomes by job id, each removed when a client collects it.
    std::map<DWORD, PrintOutcome> outcomes_;
    // Block sizes requested per job id, removed when that job's client gets its answer.
    std::map<DWORD, std::size_t> blockSizes_;
    DWORD current_ = 0;  // the job being despooled
    bool busy_ = true;   // until the worker has looked at the queue
    bool stopping_ = false;
    // Connections accepted whose Serve has not yet returned.
    int clients_ = 0;
    Clock::time_point lastActivity_ = Clock::now();
};

// The service program installed beside the running one.
fs::path ServiceProgram() {
    // Looks in the program's own directory, then in a sibling bin directory. If neither has the
    // file, the first path is returned anyway, so the start error names it.
    for (const fs::path& dir :
         {ov::ProgramDirectory(), ov::ProgramDirectory().parent_path() / "bin"}) {
        std::error_code ec;
        if (fs::is_regular_file(dir / "ovspoold", ec)) return dir / "ovspoold";
    }
    return ov::ProgramDirectory() / "ovspoold";
}

// A connection to the service, started when none answers.
Socket ConnectOrStart(std::string* error) {
    Socket socket = Connect();
    if (socket.get() >= 0) return socket;
    const fs::path program = ServiceProgram();
    // Starts the program with no arguments. Should several clients each start one, only the lock
    // holder serves; the others return at once.
    const long pid = ov::StartProcess(program.string(), {});
    if (pid < 0) {
        *error = "cannot start the spooler service " + program.string();
        return Socket();
    }
    // Tries to connect every 20 ms for up to 20 s while the new service sets up its socket.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        Socket started = Connect();
        if (started.get() >= 0) return started;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the spooler service " + program.string() + " did not answer";
    return Socket();
}

}  // namespace

fs::path ServiceSocketPath() { return ov::RunDirectory() / "spooler.sock"; }

// Accepts exactly "PING", or "PRINT id size" separated by whitespace, with nothing after. "PRINT
// 42 4096" gives job 42 and block size 4096. "PRINT 0 4096", "PRINT 42 x" and "PING now" are
// refused.
std::optional<ServiceRequest> ParseServiceRequest(const std::string& line) {
    std::istringstream words(line);
    std::string verb, extra;
    words >> verb;
    ServiceRequest request;
    if (verb == "PING") {
        if (words >> extra) return std::nullopt;
        request.kind = ServiceRequest::Kind::kPing;
        return request;
    }
    if (verb != "PRINT") return std::nullopt;
    std::string id, size;
    if (!(words >> id >> size) || (words >> extra)) return std::nullopt;
    auto number = [](const std::string& text,
                     unsigned long long limit) -> std::optional<unsigned long long> {
        // At most 12 digits, so stoull can neither throw nor overflow before the limit check.
        if (text.empty() || text.size() > 12 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        const unsigned long long value = std::stoull(text);
        // Zero is refused for both numbers. The job id may reach 4294967295, and the block size 1
        // << 24, which is 16777216.
        if (value == 0 || value > limit) return std::nullopt;
        return value;
    };
    const auto job = number(id, 0xFFFFFFFFull);
    const auto blockSize = number(size, 1ull << 24);
    if (!job || !blockSize) return std::nullopt;
    request.kind = ServiceRequest::Kind::kPrint;
    request.job = static_cast<DWORD>(*job);
    request.blockSize = static_cast<std::size_t>(*blockSize);
    return request;
}

// Returns 0 both after an idle stop and when another process already holds the lock. It returns 1
// and sets *error when setup fails.
int Serve(int idleMs, std::string* error) {
    const fs::path run = ov::RunDirectory();
    std::error_code ec;
    fs::create_directories(run, ec);
    // One service per prefix: whoever holds the lock serves.
    const fs::path lockPath = run / "spooler.lock";
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link. The descriptor, and so
    // the flock, is released only when lock is destroyed at return.
    Socket lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        *error = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
        return 1;
    }
    // Another process is serving already, so this one ends quietly.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 0;

    ov::UnixSocketAddress address;
    const fs::path socketPath = ServiceSocketPath();
    if (!ov::MakeUnixSocketAddress(socketPath, address)) {
        *error = "the socket path is too long: " + socketPath.string();
        return 1;
    }
    ::unlink(socketPath.c_str());
    Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // umask 077 while binding creates the socket file usable only by its owner. The old mask is
    // restored afterwards.
    const mode_t old = ::umask(077);
    const bool bound =
        listener.get() >= 0 &&
        ::bind(listener.get(), address.get(), address.length) == 0 &&
        ::listen(listener.get(), 64) == 0;
    ::umask(old);
    if (!bound) {
        *error = "cannot listen on " + socketPath.string() + ": " + std::strerror(errno);
        return 1;
    }

    Service service(idleMs);
    std::thread worker([&] { service.Worker(); });
    // The done flag is set as the thread's last step, so the loop can join finished threads
    // without blocking.
    struct Client {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Client> clients;
    for (;;) {
        pollfd p{listener.get(), POLLIN, 0};
        // A 100 ms poll lets the idle check run even when nobody connects.
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            Socket client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) {
                // Counted before the thread starts, so Quiet cannot see zero clients between the
                // accept and the start of Serve.
                service.ClientStarted();
                auto done = std::make_shared<std::atomic<bool>>(false);
                clients.push_back({std::thread([&service, done, c = std::move(client)]() mutable {
                                       service.Serve(std::move(c));
                                       service.ClientEnded();
                                       *done = true;
                                   }),
                                   done});
            }
            // Threads of answered clients are joined as new ones come.
            for (auto it = clients.begin(); it != clients.end();) {
                if (*it->done) {
                    it->thread.join();
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (service.Quiet()) {
            break;
        }
    }
    // No new client from here on; the socket goes before the lock.
    ::unlink(socketPath.c_str());
    // Each waiting Serve returns without a reply, and its client retries with a new service.
    service.Stop();
    worker.join();
    for (auto& client : clients) client.thread.join();
    return 0;
}

std::optional<long> ServicePid() {
    Socket socket = Connect();
    if (socket.get() < 0 || !SendLine(socket.get(), "PING")) return std::nullopt;
    auto reply = ReadLine(socket.get(), 5000);
    if (!reply || reply->rfind("pid ", 0) != 0) return std::nullopt;
    // atol gives 0 when no digits follow "pid ".
    return std::atol(reply->c_str() + 4);
}

// The data is written into the store before any service is contacted, so the job survives whatever
// happens to the service. There are up to five rounds of connect-or-start, PRINT and wait. The
// outcome's jobId is set from here on, even when no answer comes.
PrintOutcome PrintThroughService(const std::string& printer, const std::string& document,
                                 const std::string& user, std::istream& data,
                                 std::size_t blockSize) {
    PrintOutcome outcome;
    auto job = SpoolStream(printer, document, user, data, &outcome);
    if (!job) return outcome;
    outcome.jobId = job->id;
    // A service that ends before answering (it crashed, or was killed)
    // leaves the job queued; the next one prints it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string error;
        Socket socket = ConnectOrStart(&error);
        if (socket.get() < 0) {
            outcome.message = error + "; the job stays queued";
            return outcome;
        }
        if (!SendLine(socket.get(),
                      "PRINT " + std::to_string(job->id) + " " + std::to_string(blockSize)))
            continue;
        // No timeout: the reply comes only after despooling ends, however long that takes.
        auto reply = ReadLine(socket.get(), -1);
        if (!reply) continue;
        const std::size_t blank = reply->find(' ');
        // The result is the number before the first space. "3 out of paper" gives 3 and the
        // message "out of paper". A reply with no space is read whole as the number, with an empty
        // message, and atoi makes non-digits 0.
        const int result = std::atoi(reply->substr(0, blank).c_str());
        if (result < static_cast<int>(PrintResult::Done) ||
            result > static_cast<int>(PrintResult::Failed)) {
            outcome.message = "the spooler service gave an unknown answer";
            return outcome;
        }
        outcome.result = static_cast<PrintResult>(result);
        outcome.message = blank == std::string::npos ? std::string() : reply->substr(blank + 1);
        return outcome;
    }
    outcome.message = "the spooler service kept ending; the job stays queued";
    return outcome;
}

bool CancelJob(DWORD id, std::string* error) {
    auto job = FindJob(id);
    if (!job) {
        *error = "no job " + std::to_string(id) + " is queued";
        return false;
    }
    // A job in state "printing" is refused; the worker has it.
    if (job->state == "printing") {
        *error = "job " + std::to_string(id) + " is printing";
        return false;
    }
    // Another process removed the job between FindJob and RemoveJob.
    if (!RemoveJob(id)) {
        *error = "job " + std::to_string(id) + " left the queue meanwhile";
        return false;
    }
    return true;
}

}  // namespace ov::spool
