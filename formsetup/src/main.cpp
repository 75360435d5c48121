// formsetup: installs the fax forms into the mail client (see
// formsetup/installer.h). Run it from its installation directory.
#include <cstdio>

#include "formsetup/installer.h"
#include "ovplatform/help_option.h"
#include "ovplatform/platform.h"

namespace {

constexpr const char* kUsage =
    "usage: formsetup\n"
    "Installs the fax forms from the directory formsetup lies in, which holds\n"
    "ovexcsub.dll, submit.oft, status.oft and icons/ with the form icons: copies\n"
    "and registers the submit control in the system directory, asks which forms\n"
    "to install, opens each in the mail client registered for .oft files and\n"
    "waits (up to about five minutes) for the form to report. Answers and results\n"
    "are message boxes. Takes no arguments and always exits 0.\n";

}  // namespace

int main(int argc, char** argv) {
    if (ov::AsksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The 500-byte buffer matches Run's path limit; a result of 0, or one that filled the buffer
    // and may be cut, leaves `programPath` empty, and Run then does nothing.
    char path[500];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    formsetup::Options options;
    if (length > 0 && length < sizeof path) options.programPath.assign(path, length);
    options.timing = formsetup::TimingFromEnvironment();
    // Progress lines go to standard error with a "formsetup: " prefix, apart from the message
    // boxes.
    options.progress = [](const std::string& text) { std::fprintf(stderr, "formsetup: %s\n", text.c_str()); };
    return formsetup::Run(options);
}
