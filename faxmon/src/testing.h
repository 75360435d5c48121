// Hooks for the monitor's own tests; not exported from the library.
#pragma once

#include "ovplatform/win32.h"

namespace faxmon::testing {

// The millisecond tick the spool file names are made of (GetTickCount when
// null).
void SetTickSource(DWORD (*tick)());
// Forgets the port object, as unloading the library does.
void ForgetPort();
// Creates the spool file at a free name and returns its descriptor for
// writing, or -1 with errno (the exclusive open of the file when null), so
// that the fuzz target keeps documents in memory.
void SetSpoolFileCreator(int (*create)(const char* path));

}  // namespace faxmon::testing
