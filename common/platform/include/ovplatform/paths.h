// Paths that leave the process: spelled so that the 8-bit settings carry
// them unchanged, and Unix socket addresses for paths of any length.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

// The reverse of MapPath: <prefix>/drive_c/dir/file -> "C:\dir\file"; any
// other path unchanged. The drive form does not carry the prefix's own name,
// so it fits the 8-bit settings and the 260-character limit whatever the
// prefix is called and however long it is.
std::string WindowsPath(std::string_view path);
// Whether text comes back unchanged from the system code page: a path that
// does not cannot cross the 8-bit settings without naming another file.
bool FitsCodePage(std::u16string_view text);
bool FitsCodePage(std::string_view utf8);

// The address of a Unix socket at path. A path too long for sockaddr_un (a
// long prefix) is reached through an open descriptor of its directory,
// held by the address while it is used. False when even that does not fit.
struct UnixSocketAddress {
    UnixSocketAddress() = default;
    ~UnixSocketAddress();
    UnixSocketAddress(const UnixSocketAddress&) = delete;
    UnixSocketAddress& operator=(const UnixSocketAddress&) = delete;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr_un storage{};
    socklen_t length = 0;
    int directory = -1;
};
bool MakeUnixSocketAddress(const std::filesystem::path& path, UnixSocketAddress& result);

}  // namespace ov
