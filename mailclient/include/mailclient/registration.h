// Where the system finds the mail client: the opener of form templates
// (HKEY_CLASSES_ROOT\.oft and its file type's shell\open\command, a command
// naming "...\mailclient.exe" as the installer and the print launcher
// expect) and the client's extension list, one REG_SZ value per extension
// under HKEY_LOCAL_MACHINE\Software\Orvane\Mail Client\Extensions with the
// data "4.0;<library path>;<entry name>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mailclient/client.h"

namespace mailclient {

inline constexpr const char* kExtensionsKey = "Software\\Orvane\\Mail Client\\Extensions";
inline constexpr const char* kTemplateFileType = "Orvane.FormTemplate";

// Writes both entries for the program in programDirectory.
std::optional<Error> RegisterClient(const std::filesystem::path& programDirectory);
// Whether ".oft" is registered to a command at all (any program).
bool IsOpenerRegistered();
// The command registered for opening form templates, empty when none.
std::string OpenerCommand();

}  // namespace mailclient
