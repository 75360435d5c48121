// ovspoold: the resident spooler service of a prefix. faxprint and the CUPS
// backend start it when none answers; it ends after a quiet while.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ovspooler/service.h"

namespace {

constexpr const char* kHelp =
    "usage: ovspoold [--idle-ms MS]\n"
    "\n"
    "The Orvane print spooler service of the prefix $ORVANE_PREFIX: loads each\n"
    "port monitor once and prints the queued jobs one at a time, in order.\n"
    "faxprint and the kestrinfax backend start it on demand over the socket\n"
    "<prefix>/run/spooler.sock. It ends when it has been quiet for MS\n"
    "milliseconds (default 30000, or $ORVANE_SPOOLER_IDLE_MS) and no job waits.\n"
    "A second service of the same prefix ends at once.\n"
    "\n"
    "Exit status: 0 ended, 1 could not serve, 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int idleMs = 30000;
    if (const char* text = std::getenv("ORVANE_SPOOLER_IDLE_MS")) idleMs = std::atoi(text);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--idle-ms" && i + 1 < argc) {
            idleMs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "ovspoold: unknown argument %s (see ovspoold --help)\n",
                         arg.c_str());
            return 2;
        }
    }
    if (idleMs < 0 || idleMs > 86400000) {
        std::fputs("ovspoold: --idle-ms takes 0 to 86400000\n", stderr);
        return 2;
    }
    // Detached from whoever started it (a CUPS job ends its process group),
    // and from its output, which a waiting parent would read to the end.
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (devnull > 2) ::close(devnull);
    }
    std::string error;
    const int status = ov::spool::Serve(idleMs, &error);
    if (status != 0) std::fprintf(stderr, "ovspoold: %s\n", error.c_str());
    return status;
}
