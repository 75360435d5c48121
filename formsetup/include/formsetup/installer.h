// The forms installer: from its installation directory it checks that the
// mail system answers, copies the submit control into the system directory
// and registers it, lays the form icons into the handshake directory, asks
// which forms to install, opens each chosen template in the mail client and
// waits until the form's script reports through the control (a READY file)
// that it has installed itself. Outcomes are told in message boxes; the
// submission form's message class goes into "ovprog.ini".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ovplatform/win32.h"

namespace formsetup {

constexpr const char* kCaption = "Orvane Forms Install";
constexpr const char* kSingleInstanceMutex = "Orvane install forms";
constexpr const char* kInstallMutex = "ovnetinstalling";
constexpr const char* kHandshakeDirectory = "c:\\dadadiri.whb";
constexpr const char* kControlFile = "ovexcsub.dll";
constexpr const char* kSubmitClass = "IPM.NOTE.OVFAX.SUBMIT";

// The form icons, in the order they are copied.
constexpr const char* kIcons[] = {
    "queued-l.ico",  "queued-s.ico",  "sending-l.ico", "sending-s.ico", "cancel-l.ico",  "cancel-s.ico",
    "failed-l.ico",  "failed-s.ico",  "blocked-l.ico", "blocked-s.ico", "success-l.ico", "success-s.ico",
};

// One form job: what is opened, what is awaited and what is told.
struct FormJob {
    const char* formFile;
    const char* readyFile;
    const char* success;
    const char* failure;
    bool recordsClass;
};
extern const FormJob kSubmitJob;
extern const FormJob kStatusJob;

// The installer's clock. The product waits one second between polls, gives a
// worker slices of 60,000 ms and adds a late wait of 240 passes of one
// second; ORVANE_FORMSETUP_TIME_SCALE=N (1 to 1000) divides every duration by
// N and keeps every count, so tests run the same road faster.
struct Timing {
    DWORD pollMs = 1000;
    DWORD sliceMs = 60000;
    unsigned latePasses = 240;
    DWORD lateSleepMs = 1000;
};
Timing TimingFromEnvironment();

// What a run did, for its caller to look at.
struct RunReport {
    // Per job (submission, status): the wait slices that ended with the
    // worker still polling, each of which set the give-up flag.
    unsigned expiredSlices[2] = {0, 0};
    unsigned latePasses = 0;
    int installed = 0;
};

struct Options {
    std::string programPath;  // its directory is the installation directory
    Timing timing;
    std::function<void(const std::string&)> progress;  // may be empty
};

// The mail client's program from its registered ".oft" command: the text up
// to and with a last "." that starts ".exe" (any letter case), without the
// white space around it and without opening double quotes. Nothing when the
// last "." does not start ".exe" or nothing is left.
std::optional<std::string> ClientFromCommand(std::string_view command);

// The whole program. Always 0, its exit code.
int Run(const Options& options, RunReport* report = nullptr);

}  // namespace formsetup
