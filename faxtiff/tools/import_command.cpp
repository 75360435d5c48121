/*
 * Parses the import command's arguments, rejecting unknown options and any count of paths other
 * than two, then runs ImportTiff with a progress line per page and turns the result into exit
 * status 0, 1 or 2.
 */
#include "import_command.h"

#include <cstdio>

#include "faxtiff/import.h"

int RunImport(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    bool fine = true;
    for (const std::string& arg : args) {
        // Without --normal the fine flag passed to ImportTiff stays true; a lone "-" is not
        // treated as an option and counts as a path.
        if (arg == "--normal") {
            fine = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "faxtiff: unknown option '%s' for import\nTry 'faxtiff --help'.\n",
                         arg.c_str());
            return 2;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
        std::fputs("faxtiff: import takes SRC.tif and DST.fax\nTry 'faxtiff --help'.\n", stderr);
        return 2;
    }
    std::string error;
    const int pages =
        faxtiff::ImportTiff(paths[0].c_str(), paths[1].c_str(), fine, &error,
                            [](int page) { std::fprintf(stderr, "importing page %d...\n", page); });
    if (pages < 0) {
        std::fprintf(stderr, "faxtiff: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "imported %d pages\n", pages);
    return 0;
}
