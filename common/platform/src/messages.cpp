// Registered window messages, message windows and their queues. Each window
// owns a Unix datagram socket under <prefix>/run/windows named after its
// handle; a post to a window of another process, and a broadcast, is a
// datagram to those sockets. The thread that created a window reads them into
// its queue when it pumps its messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal.h"
#include "ovplatform/internal/window_wire.h"
#include "ovplatform/paths.h"
#include "ovplatform/platform.h"
#include "window_registry.h"

namespace {

using ov::UniqueFd;

// Registered numbers start here, so the Nth distinct name under a run directory, counting from
// zero, gets 0xC000 + N.
constexpr UINT kFirstRegisteredMessage = 0xC000;
// 0xC000 + 0x4000 - 1 is 0xFFFF, the last number a registered message may take.
constexpr std::size_t kMaxRegisteredMessages = 0x4000;
constexpr std::size_t kMaxMessageNameLength = 255;
constexpr std::size_t kMaxAtomFileSize = 4u << 20;
// A handle value that addresses every listening window: IsWindow rejects it, PostMessageA fans it
// out, and DecodeWireMessage accepts it for any window.
constexpr std::uintptr_t kBroadcast = 0xFFFF;

using ov::detail::WireMessage;

// The kernel thread id, the key of each thread's queue and the value kept in Window::threadId.
DWORD CurrentThreadId() { return static_cast<DWORD>(::gettid()); }

// A handle carries its owner's pid from bit 24 up, so pid 1234's third window is (1234 << 24) | 3
// and this shift gives back 1234.
pid_t PidOfWindow(std::uintptr_t hwnd) { return static_cast<pid_t>(hwnd >> 24); }

std::filesystem::path WindowsSocketDirectory() { return ov::detail::RunSubdirectory("windows"); }

// Sixteen zero-padded hex digits plus ".sock", always 21 characters, which the broadcast scan in
// PostMessageA checks for: handle 0x4d2000003 gives "00000004d2000003.sock".
std::string SocketName(std::uintptr_t hwnd) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.sock", static_cast<unsigned long long>(hwnd));
    return name;
}

// One per thread, holding messages posted to its windows or to the thread itself in arrival order.
// Each Enqueue adds one to the eventfd so a thread blocked in GetMessageA wakes; messages read
// from sockets by ReceivePending do not touch it.
struct ThreadQueue {
    std::mutex mutex;
    std::deque<MSG> messages;
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

using ov::detail::Window;
std::mutex& gWindowsMutex = ov::detail::WindowsMutex();
std::map<std::uintptr_t, std::shared_ptr<Window>>& gWindows = ov::detail::WindowTable();
// Thread queues by thread id, guarded by gWindowsMutex like the window table.
std::map<DWORD, std::shared_ptr<ThreadQueue>> gQueues;
// Source of the low 24 bits of each new handle; only those bits of the count are used.
std::uintptr_t gWindowCounter = 0;

// Returns the thread's queue, making it when create is true; with create false a thread that never
// made one gives null.
std::shared_ptr<ThreadQueue> QueueOf(DWORD threadId, bool create) {
    std::lock_guard lock(gWindowsMutex);
    auto it = gQueues.find(threadId);
    if (it != gQueues.end()) {
        return it->second;
    }
    if (!create) {
        return nullptr;
    }
    auto queue = std::make_shared<ThreadQueue>();
    gQueues.emplace(threadId, queue);
    return queue;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

// The eventfd is written after the queue lock is released; a failed write is ignored because the
// message is already queued and GetMessageA's bounded poll still comes back to peek.
void Enqueue(ThreadQueue& queue, const MSG& msg) {
    {
        std::lock_guard lock(queue.mutex);
        queue.messages.push_back(msg);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(queue.wake.get(), &one, sizeof one);
}

// The table lock is released before QueueOf because QueueOf locks gWindowsMutex itself and a
// std::mutex cannot be locked twice by one thread. Returns false when the handle is not one of
// this process's windows.
bool PostToLocalWindow(std::uintptr_t hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD threadId = 0;
    {
        std::lock_guard lock(gWindowsMutex);
        auto it = gWindows.find(hwnd);
        if (it == gWindows.end()) {
            return false;
        }
        threadId = it->second->threadId;
    }
    auto queue = QueueOf(threadId, true);
    Enqueue(*queue, MakeMessage(reinterpret_cast<HWND>(hwnd), message, wParam, lParam));
    return true;
}

// Sends one datagram; the errno of a failure is kept for the caller.
bool SendWire(const std::filesystem::path& socketPath, const WireMessage& wire) {
    ov::UnixSocketAddress address;
    if (!ov::MakeUnixSocketAddress(socketPath, address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // A fresh unbound socket per datagram; MSG_DONTWAIT makes a receiver whose queue is full fail
    // with EAGAIN instead of blocking the poster.
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.valid()) {
        return false;
    }
    ssize_t sent = ::sendto(sender.get(), &wire, sizeof wire, MSG_DONTWAIT,
                            address.get(), address.length);
    return sent == static_cast<ssize_t>(sizeof wire);
}

// Signal 0 only checks the pid: success, or EPERM, which means a process with that pid exists but
// may not be signalled, both count as alive. A pid of 0 or below is never alive, since kill would
// then address process groups.
bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Moves what arrived on the thread's window sockets into its queue.
void ReceivePending(DWORD threadId, ThreadQueue& queue) {
    // The windows are copied out under the lock and read without it; the shared_ptr copies keep
    // each Window and its socket open even if RemoveWindow runs meanwhile.
    std::vector<std::shared_ptr<Window>> windows;
    {
        std::lock_guard lock(gWindowsMutex);
        for (const auto& [hwnd, window] : gWindows) {
            if (window->threadId == threadId && window->socket.valid()) {
                windows.push_back(window);
            }
        }
    }
    for (const auto& window : windows) {
        // Each socket is drained until recv fails, normally with EAGAIN once it is empty; an
        // interrupted call is retried.
        for (;;) {
            // One byte more than a datagram holds, so an oversized one shows.
            unsigned char bytes[sizeof(WireMessage) + 1];
            ssize_t got = ::recv(window->socket.get(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                break;
            }
            // The message is addressed to the receiving window, so one broadcast reaching two
            // windows becomes two messages, each with its own hwnd.
            auto msg = ov::detail::DecodeWireMessage(bytes, static_cast<std::size_t>(got), window->hwnd);
            if (!msg) {
                continue;  // not ours: dropped
            }
            std::lock_guard lock(queue.mutex);
            queue.messages.push_back(*msg);
        }
    }
}

// A null window matches every message, thread messages included, while a given window matches only
// messages with exactly that hwnd. A 0, 0 filter takes any message number; otherwise the range is
// inclusive at both ends.
bool Matches(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
    if (window != nullptr && msg.hwnd != window) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) {
        return true;
    }
    return msg.message >= filterMin && msg.message <= filterMax;
}

// ------------------------------------------------------- registered messages
std::mutex gAtomsMutex;
// Numbers already known to this process. The key holds the atoms file path, so another run
// directory gets its own entries, and the lower-cased name, so names differing only in case share
// one.
std::map<std::string, UINT> gAtomCache;  // "<atoms file>\n<lower-case name>"

// Gives each distinct name, compared without regard to case, 0xC000 plus the index of its line in
// the run directory's window-messages file; a new name is appended as the next line. With "A" and
// "B" already there, "b" returns 0xC001 and "C" is written as a third line and returns 0xC002.
// Names must be 1 to 255 bytes with no line break, since a line break would split one entry into
// two lines.
UINT RegisterName(const std::string& utf8) {
    if (utf8.empty() || utf8.size() > kMaxMessageNameLength ||
        utf8.find_first_of("\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto atomsPath = ov::RunDirectory() / "window-messages";
    const std::string cacheKey = atomsPath.string() + "\n" + ov::detail::ToLowerAscii(utf8);
    // gAtomsMutex stays held through the file work, so this process's threads register one at a
    // time; the exclusive file lock does the same across processes, and both are taken before the
    // read so two new names cannot get the same line.
    std::lock_guard cacheLock(gAtomsMutex);
    if (auto it = gAtomCache.find(cacheKey); it != gAtomCache.end()) {
        return it->second;
    }
    ov::detail::FileLock lock(ov::RunDirectory() / ".window-messages.lock",
                              ov::detail::FileLock::Mode::Exclusive);
    if (!lock.locked()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    auto read = ov::detail::ReadFileBounded(atomsPath, kMaxAtomFileSize);
    // A missing file reads as empty, so the first name gets 0xC000; any other read failure gives 0
    // with ERROR_INVALID_DATA.
    if (!read.content && !read.missing) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    std::string content = read.content.value_or("");
    std::size_t index = 0;
    std::string_view rest = content;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (ov::EqualsNoCase(line, utf8)) {
            UINT number = kFirstRegisteredMessage + static_cast<UINT>(index);
            gAtomCache.emplace(cacheKey, number);
            return number;
        }
        ++index;
    }
    // index now counts every line, so 0x4000 lines already means the next number would pass
    // 0xFFFF.
    if (index >= kMaxRegisteredMessages) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // A last line without a newline is finished first so the new name starts its own line.
    if (!content.empty() && content.back() != '\n') {
        content += '\n';
    }
    content += utf8 + "\n";
    // The whole file is replaced atomically, so a reader in another process sees either the old
    // list or the new one.
    if (!ov::detail::ReplaceFileAtomically(atomsPath, content)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    UINT number = kFirstRegisteredMessage + static_cast<UINT>(index);
    gAtomCache.emplace(cacheKey, number);
    return number;
}

}  // namespace

namespace ov::detail {

// Removes the socket's name when the last reference goes, so IsWindow and broadcasts from other
// processes stop finding it.
Window::~Window() {
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
}

// Function-local statics, created on first call, so the references bound at namespace scope above
// refer to live objects whatever order the program's files are initialised in.
std::mutex& WindowsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::uintptr_t, std::shared_ptr<Window>>& WindowTable() {
    static std::map<std::uintptr_t, std::shared_ptr<Window>> table;
    return table;
}

std::shared_ptr<Window> LocalWindow(HWND handle) {
    std::lock_guard lock(WindowsMutex());
    auto it = WindowTable().find(reinterpret_cast<std::uintptr_t>(handle));
    return it == WindowTable().end() ? nullptr : it->second;
}

// Gives the window a handle made of this pid and the next counter value, binds its socket when
// listens is true, makes the creating thread's queue, and only then publishes it in the table. Its
// messages go to the thread that called this. On a socket failure it returns null with the error
// set and the window is not added.
HWND AddWindow(const std::shared_ptr<Window>& window, bool listens) {
    window->threadId = CurrentThreadId();
    {
        std::lock_guard lock(gWindowsMutex);
        window->hwnd = (static_cast<std::uintptr_t>(::getpid()) << 24) | (++gWindowCounter & 0xFFFFFF);
    }
    if (listens) {
        const auto path = WindowsSocketDirectory() / SocketName(window->hwnd);
        ov::UnixSocketAddress address;
        window->socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!window->socket.valid() || !ov::MakeUnixSocketAddress(path, address)) {
            SetLastError(ERROR_GEN_FAILURE);
            return nullptr;
        }
        ::unlink(path.c_str());  // left by an earlier process that had our pid
        if (::bind(window->socket.get(), address.get(),
                   address.length) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Stored only after bind succeeds, so the destructor unlinks a name this window bound.
        window->socketPath = path;
        ::chmod(path.c_str(), 0600);
    }
    // Made now so PostThreadMessageA from another thread finds this thread's queue before it first
    // pumps messages.
    QueueOf(window->threadId, true);
    std::lock_guard lock(gWindowsMutex);
    gWindows.emplace(window->hwnd, window);
    return reinterpret_cast<HWND>(window->hwnd);
}

// Messages already queued for the window are dropped. Its socket closes and its name is removed
// only when the last shared_ptr goes, which may be in another thread's ReceivePending.
void RemoveWindow(const std::shared_ptr<Window>& window) {
    {
        std::lock_guard lock(gWindowsMutex);
        gWindows.erase(window->hwnd);
    }
    if (auto queue = QueueOf(window->threadId, false)) {
        const auto handle = reinterpret_cast<HWND>(window->hwnd);
        std::lock_guard lock(queue->mutex);
        std::erase_if(queue->messages, [&](const MSG& msg) { return msg.hwnd == handle; });
    }
}

// The sender's pid and a trailing zero travel with the message; wParam and lParam are carried as
// 64-bit values.
WireMessage EncodeWireMessage(std::uintptr_t target, UINT message, WPARAM wParam, LPARAM lParam) {
    return WireMessage{kWireMagic, message, target, static_cast<std::uint64_t>(wParam),
                       static_cast<std::int64_t>(lParam), static_cast<std::uint32_t>(::getpid()), 0};
}

// Accepts only a datagram of exactly one WireMessage with the right magic, addressed to this
// window or to kBroadcast; anything else gives nullopt and ReceivePending drops it. The sender's
// pid is not carried into the MSG.
std::optional<MSG> DecodeWireMessage(const void* bytes, std::size_t size, std::uintptr_t window) {
    WireMessage wire{};
    if (bytes == nullptr || size != sizeof wire) {
        return std::nullopt;
    }
    // Copied out rather than cast, since the byte buffer need not be aligned for WireMessage.
    std::memcpy(&wire, bytes, sizeof wire);
    if (wire.magic != kWireMagic || (wire.target != window && wire.target != kBroadcast)) {
        return std::nullopt;
    }
    return MakeMessage(reinterpret_cast<HWND>(window), wire.message, static_cast<WPARAM>(wire.wParam),
                       static_cast<LPARAM>(wire.lParam));
}

}  // namespace ov::detail

namespace ov {

// Pumps this thread's messages for about the given time, handling at most one message per pass
// with a 1 ms sleep between passes, so a burst takes about a millisecond per message; 0 returns at
// once.
void LetMessagesRun(DWORD milliseconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto span = std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() - start < span) {
        MSG msg{};
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(1);
    }
}

}  // namespace ov

extern "C" {

// Both the ANSI and the wide form convert to UTF-8 and go through RegisterName, so the two
// spellings of one name get the same number.
UINT RegisterWindowMessageA(const char* name) {
    return ov::detail::NoThrow<UINT>(0, [&]() -> UINT {
        if (name == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        return RegisterName(ov::AnsiToUtf8(name));
    });
}

UINT RegisterWindowMessageW(const WCHAR* name) {
    return ov::detail::NoThrow<UINT>(0, [&]() -> UINT {
        if (name == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        return RegisterName(ov::Utf16ToUtf8(name));
    });
}

// Message windows always listen on a socket, so other processes can post to them and broadcasts
// reach them. Null names become empty strings.
HWND CreateMessageWindow(const char* className, const char* title, WNDPROC procedure) {
    return ov::detail::NoThrow<HWND>(nullptr, [&]() -> HWND {
        auto window = std::make_shared<Window>();
        window->procedure = procedure;
        window->className = className != nullptr ? className : "";
        window->title = title != nullptr ? title : "";
        return ov::detail::AddWindow(window, true);
    });
}

// For this process only the window table decides. Another process's window counts while its socket
// file exists and the pid in the handle belongs to a running process.
BOOL IsWindow(HWND handle) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        if (value == 0 || value == kBroadcast) {
            return FALSE;
        }
        if (PidOfWindow(value) == ::getpid()) {
            std::lock_guard lock(gWindowsMutex);
            return gWindows.count(value) != 0 ? TRUE : FALSE;
        }
        std::error_code ec;
        return std::filesystem::exists(WindowsSocketDirectory() / SocketName(value), ec) &&
                       ProcessAlive(PidOfWindow(value))
                   ? TRUE
                   : FALSE;
    });
}

// A null handle posts to the calling thread; a window of this process goes straight to its
// thread's queue without a socket; a window of another process gets one datagram, and a full
// receiver gives ERROR_NOT_ENOUGH_MEMORY. kBroadcast reaches every listening window of this
// process and every socket of other processes in the directory, and returns TRUE even when some
// sends fail.
BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        if (value == 0) {
            return PostThreadMessageA(CurrentThreadId(), message, wParam, lParam);
        }
        const WireMessage wire = ov::detail::EncodeWireMessage(value, message, wParam, lParam);
        if (value != kBroadcast) {
            if (PidOfWindow(value) == ::getpid()) {
                if (!PostToLocalWindow(value, message, wParam, lParam)) {
                    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                    return FALSE;
                }
                return TRUE;
            }
            if (!SendWire(WindowsSocketDirectory() / SocketName(value), wire)) {
                SetLastError(errno == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            return TRUE;
        }
        // Every window of this process, then every other window of the prefix.
        std::vector<std::uintptr_t> local;
        {
            std::lock_guard lock(gWindowsMutex);
            for (const auto& [hwnd, window] : gWindows) {
                if (window->socket.valid()) {
                    local.push_back(hwnd);  // top-level windows only
                }
            }
        }
        for (auto hwnd : local) {
            PostToLocalWindow(hwnd, message, wParam, lParam);
        }
        const auto directory = WindowsSocketDirectory();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
            const std::string name = entry.path().filename().string();
            // Only names shaped like SocketName output are taken, and this process's own windows
            // are skipped because they got the message directly above.
            if (name.size() != 21 || name.substr(16) != ".sock") {
                continue;
            }
            const auto hwnd = static_cast<std::uintptr_t>(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16));
            const pid_t pid = PidOfWindow(hwnd);
            if (pid == ::getpid()) {
                continue;
            }
            // A socket is removed only when sending failed as if nobody were listening and its pid
            // is no longer running, so a window whose process still runs keeps its socket.
            if (!SendWire(entry.path(), wire) && (errno == ECONNREFUSED || errno == ENOENT) &&
                !ProcessAlive(pid)) {
                // Left behind by a process that is gone.
                ::unlink(entry.path().c_str());
            }
        }
        return TRUE;
    });
}

// A posted message carries no strings, so the wide form forwards unchanged.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        return PostMessageA(window, message, wParam, lParam);
    });
}

// Only the calling thread gets a queue made here; posting to another thread that has none yet
// fails with ERROR_INVALID_THREAD_ID. The message has a null hwnd, so only a filter without a
// window picks it up.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto queue = QueueOf(threadId, threadId == CurrentThreadId());
        if (queue == nullptr) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        Enqueue(*queue, MakeMessage(nullptr, message, wParam, lParam));
        return TRUE;
    });
}

// Datagrams waiting on this thread's sockets are moved into the queue first, then the oldest
// message passing the filter is copied out and, with PM_REMOVE, erased; messages that do not match
// keep their place.
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (msg == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const DWORD self = CurrentThreadId();
        auto queue = QueueOf(self, true);
        ReceivePending(self, *queue);
        std::lock_guard lock(queue->mutex);
        for (auto it = queue->messages.begin(); it != queue->messages.end(); ++it) {
            if (Matches(*it, window, filterMin, filterMax)) {
                *msg = *it;
                if (removeFlags & PM_REMOVE) {
                    queue->messages.erase(it);
                }
                return TRUE;
            }
        }
        return FALSE;
    });
}

// Returns FALSE for WM_QUIT, TRUE for any other message and -1 for a null msg. Between peeks it
// waits on the thread's eventfd and its windows' sockets.
BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    return ov::detail::NoThrow<BOOL>(-1, [&]() -> BOOL {
        if (msg == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        const DWORD self = CurrentThreadId();
        auto queue = QueueOf(self, true);
        for (;;) {
            if (PeekMessageA(msg, window, filterMin, filterMax, PM_REMOVE)) {
                return msg->message == WM_QUIT ? FALSE : TRUE;
            }
            std::vector<pollfd> waits;
            waits.push_back({queue->wake.get(), POLLIN, 0});
            {
                std::lock_guard lock(gWindowsMutex);
                for (const auto& [hwnd, each] : gWindows) {
                    if (each->threadId == self && each->socket.valid()) {
                        waits.push_back({each->socket.get(), POLLIN, 0});
                    }
                }
            }
            // A bounded wait, so a window created meanwhile is also watched.
            ::poll(waits.data(), waits.size(), 100);
            // The eventfd is drained after each wait so a wake already seen does not make the next
            // poll return at once; it is nonblocking, so an empty counter just fails the read.
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(queue->wake.get(), &count, sizeof count);
        }
    });
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard input here

// Thread messages and handles missing from this process's table go nowhere and give 0. The
// procedure is read under the lock and called after it is released, so it may itself post messages
// or create windows, which take gWindowsMutex.
LRESULT DispatchMessageA(const MSG* msg) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (msg == nullptr || msg->hwnd == nullptr) {
            return 0;
        }
        WNDPROC procedure = nullptr;
        {
            std::lock_guard lock(gWindowsMutex);
            auto it = gWindows.find(reinterpret_cast<std::uintptr_t>(msg->hwnd));
            if (it == gWindows.end()) {
                return 0;
            }
            procedure = it->second->procedure;
        }
        return procedure != nullptr ? procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
    });
}

// WM_QUIT goes on the calling thread's queue with the exit code in wParam; GetMessageA returns
// FALSE when it reaches it.
void PostQuitMessage(int exitCode) {
    ov::detail::NoThrowVoid([&] {
        PostThreadMessageA(CurrentThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
    });
}

// The kernel thread id, the same value this file keys queues and windows by.
DWORD GetCurrentThreadId() { return CurrentThreadId(); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // extern "C"
