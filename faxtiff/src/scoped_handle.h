// Closes a fax file handle on every path out of a scope.
#pragma once

#include "faxtiff/faxtiff.h"

namespace faxtiff {

class ScopedFaxHandle {
public:
    ScopedFaxHandle() = default;
    ~ScopedFaxHandle() { Close(); }
    ScopedFaxHandle(const ScopedFaxHandle&) = delete;
    ScopedFaxHandle& operator=(const ScopedFaxHandle&) = delete;
    int* out() { return &handle_; }
    int get() const { return handle_; }
    // Closes now; false when the last page's counts could not be completed.
    bool Close() {
        if (handle_ < 0) return true;
        const int result = tiffCloseFile(handle_);
        handle_ = -1;
        return result == 0;
    }

private:
    int handle_ = -1;
};

}  // namespace faxtiff
