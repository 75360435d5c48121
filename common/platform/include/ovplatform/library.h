// What LoadLibraryA cannot say in a last-error number: why the system would
// not load the file.
#pragma once

#include <string>

namespace ov {

// The reason the last failed LoadLibraryA of this thread gave: the file's
// path and the system's own words ("Permission denied", the dynamic
// loader's message); empty after a load that worked.
std::string LastLoadError();

}  // namespace ov
