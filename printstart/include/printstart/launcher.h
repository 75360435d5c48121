// The print launcher: hands one printed file to the program configured in
// "ovprog.ini" [OnPrint] "StartProgram", else to the program registered to
// open form templates (".oft"), started with "/c CLASS FILE", else to Simple
// MAPI's MAPISendDocuments; on the last two roads it deletes the file three
// minutes later. Failures are told in message boxes in the user's language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ovplatform/platform.h"

namespace printstart {

// Language strings 1 to 8 in English (1033, also 1036) and German (1031).
extern const ov::StringTable kStrings;
constexpr UINT kStartProgramFailed = 1;
constexpr UINT kFormOpenerFailed = 2;
constexpr UINT kNoMapi = 3;

// The file a raw argument names: without the blanks, tabs and line feeds
// around it (the argument taken as at most 1024 characters); nothing when
// that is empty, holds "*" or "?", or is longer than 260 characters.
std::optional<std::string> TakeFileArgument(std::string_view raw);

// The form opener's path from its registered command: the text up to a last
// "." that starts ".exe" (any letter case), the whole text otherwise, without
// surrounding white space and opening double quotes; nothing when empty or
// longer than 260 characters.
std::optional<std::string> FormOpenerFromCommand(std::string_view command);
// The same for the command registered for ".oft" in the registry.
std::optional<std::string> FindFormOpener();

// Checks and tidies a message class in place: "IPM." matched without regard
// to case and blanks, the rest kept and trailing white space removed. False
// (text unchanged) when it is rejected: a character outside 0x20..0x7F, a
// prefix other than "IPM.", or a result ending in ".". A text that ends before
// the prefix is complete is accepted unchanged.
bool NormalizeMessageClass(std::string& text);

// The string id shown for a MAPISendDocuments result; 0 for none.
UINT StringForSendResult(ULONG result);

// How long the launcher waits before deleting the file it handed over:
// 180000 ms, or ORVANE_PRINTSTART_WAIT_MS (0 to 180000) for tests.
DWORD HandOverWait();

// The whole run for one raw argument (everything after the program name,
// leading blanks skipped). Always 0, the program's exit code.
int Run(std::string_view rawArgument);

}  // namespace printstart
