// Fax recipient records and the five FaxInfo buffers they are gathered in,
// the hexadecimal entry identifier text, and the install handshake.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ovexcsub/submit.h"
#include "ovplatform/platform.h"

namespace ovexcsub {

std::string FormatRecord(const RecipientFields& f) {
    std::string record;
    for (const std::string* text : {&f.faxAddress, &f.displayName}) {
        record += std::to_string(text->size()) + ";" + *text;
    }
    record += "1;0";
    for (const std::string* text : {&f.givenName, &f.surname, &f.department, &f.company,
                                    &f.telephone}) {
        record += std::to_string(text->size()) + ";" + *text;
    }
    record += "0;0;0;;";
    return record;
}

std::optional<std::vector<BYTE>> DecodeEntryId(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<BYTE> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        int high = digit(hex[i]);
        int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
    }
    // The odd final digit is ignored, but it must still be a digit.
    if (hex.size() % 2 == 1 && digit(hex.back()) < 0) return std::nullopt;
    return bytes;
}

SubmitControl::SubmitControl() { capacity_.fill(kFaxInfoCapacity); }

bool SubmitControl::AppendRecord(const RecipientFields& fields) {
    if (overflow_) return true;
    const std::string record = FormatRecord(fields);
    if (record.size() > kMaxRecordLength) return false;
    const auto length = static_cast<LONG>(record.size());
    for (std::size_t k = 0; k < kFaxInfoBuffers; ++k) {
        if (capacity_[k] >= length) {
            buffers_[k] += record;
            capacity_[k] -= length;
            return true;
        }
    }
    int answer = MessageBoxA(nullptr,
                             "To many recipients to resolve.\nPress OK to send anyway.\n"
                             "Press cancel to edit recipient list.",
                             "Orvane", MB_OKCANCEL | MB_ICONWARNING);
    if (answer != IDOK) return false;
    for (auto& buffer : buffers_) buffer.clear();
    overflow_ = true;
    return true;
}

std::optional<std::string> SubmitControl::FaxInfo(int k) const {
    if (k < 1 || k > static_cast<int>(kFaxInfoBuffers)) return std::nullopt;
    const std::string& buffer = buffers_[static_cast<std::size_t>(k - 1)];
    if (buffer.empty()) return std::nullopt;
    return buffer;
}

LONG SubmitControl::Installing() const {
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, TRUE, kInstallMutex);
    if (mutex == nullptr) return 0;
    CloseHandle(mutex);
    return -1;
}

LONG SubmitControl::SignalInstallEnd(LONG num) const {
    char name[64];
    std::snprintf(name, sizeof name, "%s%u", kReadyPrefix, static_cast<unsigned>(num));
    // The installer spells the directory and the file in lower case and the
    // control in upper case; the name an existing file has wins, else the
    // file is made under the installer's lower-case spelling, so that both
    // sides find it on a file system that tells letter case apart.
    const std::filesystem::path directory = ov::FindFileNoCase(ov::MapPath("C:\\dadadiri.whb"));
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) return 0;
    std::string file(ov::BaseName(name));
    std::filesystem::path path = ov::FindFileNoCase(directory / file);
    if (!std::filesystem::exists(path, ec)) {
        for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        path = directory / file;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    ::close(fd);
    return -1;
}

}  // namespace ovexcsub
