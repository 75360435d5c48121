// faxext-register: enters the fax extension library in the mail client's
// extension list (HKEY_LOCAL_MACHINE\Software\Orvane\Mail Client\Extensions,
// value "Orvane Send FAX"), or removes it.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "faxext/faxext.h"
#include "ovplatform/help_option.h"
#include "ovplatform/platform.h"

namespace {

// The placeholders are filled from the faxext constants, so the help shows the actual key, value
// name, version and entry point that registration writes.
void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: faxext-register [--unregister] [--library PATH]\n"
                 "\n"
                 "Enters the fax extension in the mail client's extension list of the prefix\n"
                 "(HKEY_LOCAL_MACHINE\\%s, value \"%s\" = \"%s;PATH;%s\").\n"
                 "\n"
                 "  --library PATH  the extension library (default: faxext.so beside this program);\n"
                 "                  it must load and export %s\n"
                 "  --unregister    remove the entry instead\n"
                 "  -h, --help      this text\n",
                 faxext::kExtensionsKey, faxext::kExtensionValueName, faxext::kExtensionVersion,
                 faxext::kEntryPointName, faxext::kEntryPointName);
}

}  // namespace

int main(int argc, char** argv) {
    if (ov::AsksForHelp(argc, argv)) {
        Usage(stdout);
        return 0;
    }
    bool unregister = false;
    // Without --library, the default is faxext.so in this program's own directory.
    std::string library = (ov::ProgramDirectory() / "faxext.so").string();
    // A "--library" given as the last argument has no value, so it falls to the
    // unexpected-argument branch with status 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unregister") == 0) {
            unregister = true;
        } else if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            std::error_code ec;
            // The path goes through ov::MapPath, is made absolute and is normalized, so a relative
            // path such as "lib/../faxext.so" is stored as a full path. If absolute fails, the
            // argument is kept as typed.
            auto absolute = std::filesystem::absolute(ov::MapPath(argv[++i]), ec);
            library = ec ? std::string(argv[i]) : absolute.lexically_normal().string();
        } else {
            std::fprintf(stderr, "faxext-register: unexpected argument \"%s\"\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    // Unregistering skips the load check below, so an entry whose library is gone can still be
    // removed; --library is then ignored.
    if (unregister) {
        const LONG status = faxext::UnregisterExtension();
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "faxext-register: cannot remove the entry (error %ld)\n", static_cast<long>(status));
            return 1;
        }
        std::printf("removed \"%s\" from the extension list\n", faxext::kExtensionValueName);
        return 0;
    }
    // The library must load and export the entry point before anything is written, so a path that
    // fails either test never enters the list. The module is freed right after the check.
    HMODULE module = LoadLibraryA(library.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "faxext-register: %s does not load (error %lu)\n", library.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const bool hasEntry = GetProcAddress(module, faxext::kEntryPointName) != nullptr;
    FreeLibrary(module);
    if (!hasEntry) {
        std::fprintf(stderr, "faxext-register: %s has no %s\n", library.c_str(), faxext::kEntryPointName);
        return 1;
    }
    const LONG status = faxext::RegisterExtension(library);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "faxext-register: cannot write the entry (error %ld)\n", static_cast<long>(status));
        return 1;
    }
    // Prints the value name and the entry text built for this library, in the form
    // "version;PATH;entry point".
    std::printf("%s = %s\n", faxext::kExtensionValueName, faxext::ExtensionEntry(library).c_str());
    return 0;
}
