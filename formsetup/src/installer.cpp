// The forms installer's run. The main thread logs on, installs the control,
// prepares the handshake directory and asks the questions; each accepted form
// is opened by one worker thread that polls for the form's READY file while
// the main thread waits for it in slices, setting the give-up flag after each
// slice that ends with the worker still polling. Forms that were not
// confirmed in time get one more chance in the late wait, which polls for all
// of them together.
#include "formsetup/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "ovmapi/mapitags.h"
#include "ovmapi/mapiutil.h"
#include "ovmapi/mapix.h"
#include "ovplatform/platform.h"

namespace formsetup {

// The submission job waits for "ready.2" and is the only job whose confirmation writes the message
// class into the profile file, because `recordsClass` is true.
const FormJob kSubmitJob{
    "submit.oft", "ready.2", "The Orvane Submit Form was successfully installed",
    "Failed to install Orvane Submit Form.\nPlease run INSTALL again.", true};
// The status job waits for "ready.1" and leaves the profile file alone.
const FormJob kStatusJob{
    "status.oft", "ready.1",
    "The Orvane Queued, Blocked, Cancelled, Success, Sending and Failed forms was successfully installed",
    "Failed to install The Orvane Queued, Blocked, Cancelled, Success, Sending and Failed forms.\n"
    "Please run INSTALL again.",
    false};

namespace {

// Run refuses a program path of this many characters or more, which matches the 500-byte buffer
// that main fills.
constexpr DWORD kProgramPathRoom = 500;
constexpr DWORD kCommandRoom = 1024;
// Only plain `kWarning` boxes may stay behind other windows; the foreground styles are used where
// the user must see the outcome.
constexpr UINT kWarning = MB_OK | MB_ICONWARNING;
constexpr UINT kWarningForeground = MB_OK | MB_ICONWARNING | MB_SETFOREGROUND;
constexpr UINT kInformationForeground = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND;

// Returns the button pressed, which Install compares with IDYES for its two questions.
int Show(const char* text, UINT style) { return MessageBoxA(nullptr, text, kCaption, style); }

// Joins the handshake directory and a name with a backslash; snprintf stops at the buffer's size,
// so an over-long result is cut rather than written past the buffer.
std::string HandshakePath(const char* name) {
    char path[MAX_PATH * 2];
    std::snprintf(path, sizeof path, "%s\\%s", kHandshakeDirectory, name);
    return path;
}

// Whether the READY file can be opened for reading, under any spelling.
bool ReadyFileOpens(const char* name) {
    // The path goes through MapPath and FindFileNoCase first, so a READY file written in another
    // letter case still counts; the descriptor is closed at once because only readability is
    // tested.
    const auto path = ov::FindFileNoCase(ov::MapPath(HandshakePath(name)));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Removes a handshake file under every spelling it has.
void DeleteHandshakeFile(const char* name) {
    const std::string path = HandshakePath(name);
    // DeleteFileA is repeated while it succeeds, at most 8 times, so that several files the path
    // reaches under differing spellings all go; the first failure, such as no file left, ends the
    // loop.
    for (int spellings = 0; spellings < 8 && DeleteFileA(path.c_str()); ++spellings) {
    }
}

// One run's state; the worker thread reads `giveUp_`, and Confirm raises `installed_` from either
// thread, which is why those two are atomic.
class Installer {
public:
    // Only references are kept, so the options and report must outlive the Installer; the free Run
    // below keeps both for the whole run.
    Installer(const Options& options, RunReport& report) : options_(options), report_(report) {}

    void Run();

private:
    void Progress(const std::string& text) const {
        if (options_.progress) options_.progress(text);
    }
    bool LogOn();
    bool OpenDefaultStore();
    void LogOff();
    void Install();
    bool InstallControl();
    bool PrepareHandshakeDirectory();
    void CleanUpHandshakeDirectory();
    bool RunJob(const FormJob& job, unsigned& slices);
    int Worker(const FormJob& job);
    void Confirm(const FormJob& job);

    const Options& options_;
    RunReport& report_;
    std::string programPath_;
    std::string installDirectory_;
    std::string savedDirectory_;
    // True only when this run created the directory, so cleanup removes no directory it found
    // already there.
    bool createdHandshakeDirectory_ = false;
    // RunJob's wait sets it after each expired slice, and Worker reads it between polls.
    std::atomic<bool> giveUp_{false};
    std::atomic<int> installed_{0};
    // Install closes and nulls both mutex handles on each of its own roads, so Run's closing calls
    // act only on roads that never reached Install.
    HANDLE singleInstance_ = nullptr;
    HANDLE installMutex_ = nullptr;
    bool mapiInitialised_ = false;
    LPMAPISESSION session_ = nullptr;
    LPMDB store_ = nullptr;
};

void Installer::Run() {
    programPath_ = options_.programPath;
    // An empty path or one of 500 characters or more ends the run silently, before any mutex, box
    // or MAPI call.
    if (programPath_.empty() || programPath_.size() >= kProgramPathRoom) return;

    // The mutex is requested owned; on ERROR_ALREADY_EXISTS the handle is still valid but belongs
    // to the existing mutex. The check must come straight after this call, before another call
    // changes the last error.
    singleInstance_ = CreateMutexA(nullptr, TRUE, kSingleInstanceMutex);
    if (singleInstance_ == nullptr) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(singleInstance_);
        Show("An instance of Orvane Forms Install is already running.\n"
             "Please allow up to 5 minutes for the previous instance to complete.",
             kWarning);
        return;
    }
    // A null window is tolerated and is destroyed at the end only if it was created.
    HWND window = CreateMessageWindow("SRVForms", "Orvane Forms", nullptr);

    // Install runs only once both logon and the default store have succeeded; every road then
    // reaches LogOff.
    if (!LogOn()) {
        Show("Failed to logon using MAPI.\nPlease check that your Exchange server is running, and your MAPI "
             "profile settings are correct.",
             kWarningForeground);
    } else if (!OpenDefaultStore()) {
        Show("Failed to open default messagestore.\nPlease check that your MAPI profile settings are correct.",
             kWarningForeground);
    } else {
        Install();
    }

    // LogOff releases only what was actually obtained, so it runs on every road, including a
    // failed MAPIInitialize.
    LogOff();
    if (window != nullptr) DestroyWindow(window);
    // The installation closes it at its end; on the roads that never get
    // there the mutex goes with the run, as it would with the process.
    if (singleInstance_ != nullptr) CloseHandle(singleInstance_);
    if (installMutex_ != nullptr) CloseHandle(installMutex_);
    // Both workers have been joined by now, so this is the final count of confirmations.
    report_.installed = installed_.load();
}

bool Installer::LogOn() {
    if (FAILED(MAPIInitialize(nullptr))) return false;
    // Set only after success, so MAPIUninitialize in LogOff is paired with a successful
    // MAPIInitialize.
    mapiInitialised_ = true;
    return SUCCEEDED(MAPILogonEx(0, nullptr, nullptr,
                                 MAPI_USE_DEFAULT | MAPI_EXTENDED | MAPI_ALLOW_OTHERS | MAPI_LOGON_UI,
                                 &session_));
}

bool Installer::OpenDefaultStore() {
    LPMAPITABLE table = nullptr;
    if (FAILED(session_->GetMsgStoresTable(0, &table))) return false;
    // The isDefault test reads the values by position (0 is the entry id, 4 the default flag), so
    // this column order must not change.
    SizedSPropTagArray(5, columns) = {
        5, {PR_ENTRYID, PR_MDB_PROVIDER, PR_DISPLAY_NAME_A, PR_PROVIDER_DISPLAY_A, PR_DEFAULT_STORE}};
    bool opened = false;
    if (SUCCEEDED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH))) {
        for (;;) {
            LPSRowSet rows = nullptr;
            // Rows are read one at a time; a failed query, or an empty row set at the table's end,
            // ends the search with `opened` still false.
            if (FAILED(table->QueryRows(1, 0, &rows))) break;
            if (rows == nullptr || rows->cRows == 0) {
                FreeProws(rows);
                break;
            }
            const SRow& row = rows->aRow[0];
            // A row counts only if all five values arrived and positions 4 and 0 carry the
            // expected tags; a value the provider could not supply comes back under a different
            // tag and is not read.
            const bool isDefault = row.cValues == 5 && row.lpProps[4].ulPropTag == PR_DEFAULT_STORE &&
                                   row.lpProps[4].Value.b != 0 && row.lpProps[0].ulPropTag == PR_ENTRYID;
            if (isDefault) {
                const SBinary& id = row.lpProps[0].Value.bin;
                // Only the first default row is tried: the loop breaks after it whether the open
                // succeeded or not.
                opened = SUCCEEDED(session_->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                                          MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MDB_WRITE,
                                                          &store_));
            }
            // Each row set is freed before the next query or the break.
            FreeProws(rows);
            if (isDefault) break;
        }
    }
    UlRelease(table);
    return opened;
}

void Installer::LogOff() {
    if (store_ != nullptr) {
        UlRelease(store_);
        store_ = nullptr;
    }
    if (session_ != nullptr) {
        session_->Logoff(0, 0, 0);
        UlRelease(session_);
        session_ = nullptr;
    }
    if (mapiInitialised_) MAPIUninitialize();
    mapiInitialised_ = false;
}

void Installer::Install() {
    // If a mutex of this name already exists, the run stops here, closing both handles itself.
    installMutex_ = CreateMutexA(nullptr, TRUE, kInstallMutex);
    if (installMutex_ == nullptr) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(installMutex_);
        installMutex_ = nullptr;
        Show("Failed to create installation mutex", kWarning);
        CloseHandle(singleInstance_);
        singleInstance_ = nullptr;
        return;
    }

    // The working directory is saved so CleanUpHandshakeDirectory can restore it after
    // PrepareHandshakeDirectory changes it; a result of 0 or one that did not fit leaves it empty,
    // and then nothing is restored.
    char saved[4096];
    const DWORD savedLength = GetCurrentDirectoryA(sizeof saved, saved);
    savedDirectory_ = savedLength > 0 && savedLength < sizeof saved ? std::string(saved, savedLength) : "";

    // For example, "C:\setup\formsetup.exe" gives "C:\setup"; a path without any separator falls
    // back to the saved current directory.
    const auto separator = programPath_.find_last_of("\\/");
    installDirectory_ = separator == std::string::npos ? savedDirectory_ : programPath_.substr(0, separator);

    // InstallControl has already shown its box; the handshake directory has not been touched yet,
    // so there is nothing to clean up.
    if (!InstallControl()) {
        CloseHandle(singleInstance_);
        singleInstance_ = nullptr;
        return;
    }
    if (!PrepareHandshakeDirectory()) {
        // Icons copied so far and a directory made for them are not left
        // behind.
        CleanUpHandshakeDirectory();
        CloseHandle(singleInstance_);
        singleInstance_ = nullptr;
        return;
    }

    Show("Due to security reasons, Outlook will warn against form macros.\n"
         "You must click 'Enable macros' when prompted.\n"
         "Otherwise the Orvane forms will not be correctly installed.",
         MB_OK | MB_ICONINFORMATION);

    // `accepted` means the user answered yes; `confirmed` means the READY file was seen, either by
    // the worker or in the late wait.
    struct Outcome {
        const FormJob* job;
        bool accepted = false;
        bool confirmed = false;
    };
    // Index 0 is submission and 1 is status, the same order as `report_.expiredSlices`.
    Outcome outcomes[2] = {{&kSubmitJob}, {&kStatusJob}};
    if (Show("Do you want to install the Orvane submit form ?", MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) ==
        IDYES) {
        outcomes[0].accepted = true;
        outcomes[0].confirmed = RunJob(kSubmitJob, report_.expiredSlices[0]);
    }
    // Cleared so that an expiry during the first job does not stop the second job's worker after
    // its first poll.
    giveUp_ = false;
    if (Show("Do you want to install the Orvane Queued, Blocked, Cancelled, Success, Sending and Failed forms ?",
             MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES) {
        outcomes[1].accepted = true;
        outcomes[1].confirmed = RunJob(kStatusJob, report_.expiredSlices[1]);
    }

    // For example, declining both questions leaves this false, and the late wait is skipped
    // entirely.
    auto pending = [&] {
        for (const auto& outcome : outcomes) {
            if (outcome.accepted && !outcome.confirmed) return true;
        }
        return false;
    };
    if (pending()) Progress("waiting for the forms that have not reported yet");
    // Each pass checks the unconfirmed jobs, then sleeps `lateSleepMs`; with product timing that
    // is 240 passes of 1 s, about four minutes, ending early once every accepted job is confirmed.
    for (unsigned pass = 0; pass < options_.timing.latePasses && pending(); ++pass) {
        ++report_.latePasses;
        for (auto& outcome : outcomes) {
            if (outcome.accepted && !outcome.confirmed && ReadyFileOpens(outcome.job->readyFile)) {
                Confirm(*outcome.job);
                outcome.confirmed = true;
            }
        }
        Sleep(options_.timing.lateSleepMs);
    }
    // Failure boxes are shown only for accepted jobs that never reported; a declined job shows
    // nothing.
    for (const auto& outcome : outcomes) {
        if (outcome.accepted && !outcome.confirmed) Show(outcome.job->failure, kWarningForeground);
    }

    CloseHandle(installMutex_);
    installMutex_ = nullptr;
    // Removes icons and READY files, removes the directory if this run made it, and restores the
    // working directory.
    CleanUpHandshakeDirectory();
    // `installed_` reaches 2 only when both forms were confirmed, since each job is confirmed at
    // most once.
    if (installed_ == 2) {
        Show("You should exit and log off from Outlook in case it is open to complete the installation of the "
             "Orvane form.",
             MB_OK);
    }
    CloseHandle(singleInstance_);
    singleInstance_ = nullptr;
}

bool Installer::InstallControl() {
    char systemDirectory[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryA(systemDirectory, sizeof systemDirectory);
    // A length of 0 is failure; MAX_PATH or more means the name did not fit or leaves no room for
    // the file name, and both cases get the box without a code.
    if (length == 0 || length >= MAX_PATH) {
        Show("Failed to install Orvane ActiveX control", kInformationForeground);
        return false;
    }
    char source[MAX_PATH * 4];
    char target[MAX_PATH * 2];
    std::snprintf(source, sizeof source, "%s\\%s", installDirectory_.c_str(), kControlFile);
    std::snprintf(target, sizeof target, "%s\\%s", systemDirectory, kControlFile);
    Progress(std::string("installing the submit control into ") + systemDirectory);
    // FALSE lets the copy overwrite an existing control.
    if (!CopyFileA(source, target, FALSE)) {
        const DWORD error = GetLastError();
        char text[256];
        // Any error but a sharing violation is reported with its code; a missing source gives
        // "copy operation failed 2", as the test expects.
        if (error != ERROR_SHARING_VIOLATION) {
            std::snprintf(text, sizeof text, "Failed to install Orvane ActiveX control: copy operation failed %u",
                          static_cast<unsigned>(error));
            Show(text, kInformationForeground);
            return false;
        }
        // A running mail client has the control loaded: move it aside under
        // the name ending in "_" and put the new one in its place.
        std::string aside = target;
        // For example, "...\ovexcsub.dll" becomes "...\ovexcsub.dl_". An older file of that name
        // is deleted first, because MoveFileA does not replace an existing target.
        aside.back() = '_';
        DeleteFileA(aside.c_str());
        if (!MoveFileA(target, aside.c_str())) {
            Show("Failed to install Orvane ActiveX control.\nPlease exit and log off from Outlook, and run "
                 "installation again.",
                 kInformationForeground);
            return false;
        }
        // If this second copy fails, the text carries the sharing-violation code rather than the
        // new last error.
        if (!CopyFileA(source, target, FALSE)) {
            std::snprintf(text, sizeof text, "Failed to install Orvane ActiveX control: copy operation failed %u",
                          static_cast<unsigned>(ERROR_SHARING_VIOLATION));
            Show(text, kInformationForeground);
            return false;
        }
        Show("One or more files is in use by Outlook.\nPlease restart Outlook after installation has completed.",
             kInformationForeground);
    }
    // The copy in the system directory is the one loaded and registered, not the source.
    HMODULE library = LoadLibraryA(target);
    if (library == nullptr) {
        char text[256];
        std::snprintf(text, sizeof text, "Failed to install Orvane ActiveX control: loading library failed : %u",
                      static_cast<unsigned>(GetLastError()));
        Show(text, kInformationForeground);
        return false;
    }
    using RegisterServer = HRESULT (*)();
    // A library without this export gets the box with no code, which the test checks.
    auto registerServer = reinterpret_cast<RegisterServer>(GetProcAddress(library, "DllRegisterServer"));
    bool ok = false;
    if (registerServer == nullptr) {
        Show("Failed to install Orvane ActiveX control", kInformationForeground);
    } else if (const HRESULT hr = registerServer(); hr < 0) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Failed to install Orvane ActiveX control: registration of server failed : 0x%08x",
                      static_cast<unsigned>(hr));
        Show(text, kInformationForeground);
    } else {
        ok = true;
    }
    // Reached on every road after a successful load, so the library is always freed.
    FreeLibrary(library);
    return ok;
}

bool Installer::PrepareHandshakeDirectory() {
    // If the directory cannot be entered, it is created in the root of C:; the flag is true only
    // if this creation succeeded.
    if (!SetCurrentDirectoryA(kHandshakeDirectory)) {
        SetCurrentDirectoryA("C:");
        SetCurrentDirectoryA("\\");
        createdHandshakeDirectory_ = CreateDirectoryA("dadadiri.whb", nullptr) != FALSE;
    }
    // Stale READY files from an earlier run are removed first, so no poll can confirm a form from
    // an old file.
    DeleteHandshakeFile("ready.1");
    DeleteHandshakeFile("ready.2");
    for (const char* icon : kIcons) {
        char source[MAX_PATH * 4];
        std::snprintf(source, sizeof source, "%s\\icons\\%s", installDirectory_.c_str(), icon);
        // The first failed copy returns false and leaves the icons copied so far; Install's
        // cleanup removes them.
        if (!CopyFileA(source, HandshakePath(icon).c_str(), FALSE)) return false;
    }
    return true;
}

void Installer::CleanUpHandshakeDirectory() {
    // Every icon name is deleted whether it was copied or not; failures on missing files are
    // ignored.
    for (const char* icon : kIcons) DeleteFileA(HandshakePath(icon).c_str());
    DeleteHandshakeFile("ready.1");
    DeleteHandshakeFile("ready.2");
    // RemoveDirectoryA removes only an empty directory, which is why the files go first.
    if (createdHandshakeDirectory_) {
        SetCurrentDirectoryA("C:");
        SetCurrentDirectoryA("\\");
        RemoveDirectoryA("dadadiri.whb");
    }
    if (!savedDirectory_.empty()) SetCurrentDirectoryA(savedDirectory_.c_str());
}

bool Installer::RunJob(const FormJob& job, unsigned& slices) {
    Progress(std::string("opening ") + job.formFile + " in the mail client and waiting for it");
    // The worker runs as a packaged task, so its result arrives through the future the main thread
    // waits on.
    std::packaged_task<int()> task([this, &job] { return Worker(job); });
    std::future<int> done = task.get_future();
    std::thread worker(std::move(task));
    // Each slice that ends without a result is counted and sets `giveUp_`. The worker notices at
    // its next poll, so a form that never reports usually costs one expired slice, and the next
    // wait ends ready.
    while (done.wait_for(std::chrono::milliseconds(options_.timing.sliceMs)) != std::future_status::ready) {
        ++slices;
        giveUp_ = true;
    }
    // Joined before get(); a 1 means the worker saw the READY file and already confirmed the job.
    worker.join();
    return done.get() == 1;
}

int Installer::Worker(const FormJob& job) {
    // Without a registered command or a usable client, no form is opened and the job returns 0; if
    // accepted, it is still polled in the late wait.
    auto command = ov::ReadOpenCommand(".oft", kCommandRoom);
    if (!command) return 0;
    auto client = ClientFromCommand(*command);
    if (!client) return 0;
    char template_[MAX_PATH * 4];
    std::snprintf(template_, sizeof template_, "%s\\%s", installDirectory_.c_str(), job.formFile);
    std::string commandLine = "\"" + *client + "\" /t \"" + template_ + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The client starts with handle inheritance in the installation directory. A failed start is
    // not reported, and polling runs either way.
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, installDirectory_.c_str(),
                       &startup, &started)) {
        // Both handles are closed at once; the installer never waits for the client.
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
    // `giveUp_` is read only when the file was not found, so a file seen in the same pass as an
    // expiry still confirms, one poll interval later.
    for (;;) {
        const bool opened = ReadyFileOpens(job.readyFile);
        Sleep(options_.timing.pollMs);
        if (opened) break;
        if (giveUp_) return 0;
    }
    Confirm(job);
    return 1;
}

// Called from a worker thread or from the main thread's late wait; shows the success box and
// counts the confirmation.
void Installer::Confirm(const FormJob& job) {
    Show(job.success, kInformationForeground);
    // Only the submission job writes MessageClass under [General] in "ovprog.ini".
    if (job.recordsClass) WritePrivateProfileStringA("General", "MessageClass", kSubmitClass, "ovprog.ini");
    ++installed_;
}

}  // namespace

Timing TimingFromEnvironment() {
    Timing timing;
    const char* text = std::getenv("ORVANE_FORMSETUP_TIME_SCALE");
    if (text == nullptr || *text == '\0') return timing;
    char* end = nullptr;
    // The whole text must be decimal digits: "10x" leaves `end` on the 'x', and "-5" is negated by
    // strtoul into a value far above 1000; both keep the product timing.
    const unsigned long scale = std::strtoul(text, &end, 10);
    if (*end != '\0' || scale < 1 || scale > 1000) return timing;
    // Integer division shortens only durations: a scale of 100 gives poll 10, slice 600 and late
    // sleep 10 ms, and `latePasses` stays 240.
    timing.pollMs /= scale;
    timing.sliceMs /= scale;
    timing.lateSleepMs /= scale;
    return timing;
}

std::optional<std::string> ClientFromCommand(std::string_view command) {
    const auto dot = command.rfind('.');
    // A last dot with fewer than four characters after it makes a short substring that does not
    // match ".exe".
    if (dot == std::string_view::npos || !ov::EqualsNoCase(command.substr(dot, 4), ".exe")) return std::nullopt;
    // For "\"C:\\mail\\client.exe\" /t \"%1\"", the cut after ".exe" gives
    // "\"C:\\mail\\client.exe", and the loop below removes the quote.
    std::string_view text = ov::TrimBlanks(command.substr(0, dot + 4));
    while (!text.empty() && text.front() == '"') text = ov::TrimBlanks(text.substr(1));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

int Run(const Options& options, RunReport* report) {
    RunReport local;
    // Without a caller's report, a local one receives the results and is discarded.
    Installer installer(options, report != nullptr ? *report : local);
    installer.Run();
    return 0;
}

}  // namespace formsetup
