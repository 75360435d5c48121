// Registering the client: the registry entries are replaced whole, so a
// second registration (a moved installation) leaves one consistent opener.
#include "mailclient/registration.h"

#include <vector>

#include "ovplatform/platform.h"

namespace mailclient {

namespace {

// Writes and reads the registry entries that make form-template (".oft") files open with this
// program. RegisterClient chains three default-value writes under HKEY_CLASSES_ROOT, stopping at
// the first failure: extension to file type, file type to a display name, and the type's open
// command. It then makes sure the extension-list key exists under HKEY_LOCAL_MACHINE.
// OpenerCommand follows the same chain the other way, reading the extension's type and then that
// type's open command, and IsOpenerRegistered only checks that the result is non-empty.
LONG SetDefault(HKEY root, const std::string& path, const std::string& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The size counts the terminating NUL that REG_SZ data carries. RegCreateKeyExA also opens an
    // existing key, so a second write replaces the default value.
    rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return rc;
}

// A missing key, a failed query or a value that is not REG_SZ all give an empty string, which
// callers read as not registered.
std::string ReadDefault(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    // A value longer than the 1024-byte buffer makes the query fail, so it also reads as empty.
    std::vector<char> data(1024, '\0');
    DWORD size = static_cast<DWORD>(data.size()), type = 0;
    LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
    return std::string(data.data());
}

}  // namespace

std::optional<Error> RegisterClient(const std::filesystem::path& programDirectory) {
    std::string program = ov::Utf8ToAnsi((programDirectory / "mailclient.exe").string());
    // The program path is quoted, and the shell replaces "%1" with the path of the file being
    // opened.
    std::string command = "\"" + program + "\" /t \"%1\"";
    LONG rc = SetDefault(HKEY_CLASSES_ROOT, ".oft", kTemplateFileType);
    if (rc == ERROR_SUCCESS) rc = SetDefault(HKEY_CLASSES_ROOT, kTemplateFileType, "Orvane form template");
    if (rc == ERROR_SUCCESS)
        rc = SetDefault(HKEY_CLASSES_ROOT, std::string(kTemplateFileType) + "\\shell\\open\\command", command);
    if (rc != ERROR_SUCCESS) return Error{"cannot register the form-template opener (registry error " + std::to_string(rc) + ")"};
    HKEY key = nullptr;
    // The key is closed right away; here only its existence matters.
    rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                         &key, nullptr);
    if (rc != ERROR_SUCCESS) return Error{"cannot create the extension list (registry error " + std::to_string(rc) + ")"};
    RegCloseKey(key);
    return std::nullopt;
}

bool IsOpenerRegistered() { return !OpenerCommand().empty(); }

std::string OpenerCommand() {
    std::string type = ReadDefault(HKEY_CLASSES_ROOT, ".oft");
    if (type.empty()) return {};
    return ReadDefault(HKEY_CLASSES_ROOT, type + "\\shell\\open\\command");
}

}  // namespace mailclient
