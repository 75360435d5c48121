// The submit control behind the fax submission form: the logic of its
// members as plain operations, so that tests and the component binding
// (module.cpp) share one implementation.
//
// SendFax collects one fax recipient record per fax recipient of a message
// into five buffers of 10,000 characters, which the form reads back through
// FaxInfo1 to FaxInfo5; Installing and SignalInstallEnd carry the handshake
// with the forms installer; Resend sends a fax again from an earlier message.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovplatform/win32.h"

namespace ovexcsub {

constexpr std::size_t kFaxInfoBuffers = 5;
constexpr LONG kFaxInfoCapacity = 10000;
constexpr std::size_t kMaxRecordLength = 2000;
constexpr const char* kInstallMutex = "ovnetinstalling";
constexpr const char* kReadyPrefix = "C:\\dadadiri.whb\\READY.";

// The fields of one fax recipient record, as single-byte texts.
struct RecipientFields {
    std::string faxAddress;
    std::string displayName;
    std::string givenName;
    std::string surname;
    std::string department;
    std::string company;
    std::string telephone;
};

// Eleven fields, each its length in decimal, ";" and its text, then ";".
std::string FormatRecord(const RecipientFields& fields);

// The hexadecimal entry identifier text: two digits per byte, high first,
// either letter case; an odd final digit is ignored. Nothing when a
// character is not a hexadecimal digit.
std::optional<std::vector<BYTE>> DecodeEntryId(std::string_view hex);

class SubmitControl {
public:
    SubmitControl();

    // 1 when the collection completed (also after the user chose to send
    // anyway), 0 otherwise. Failures other than generic ones show
    // "MAPI error: 0x%08x".
    LONG SendFax(std::string_view msgId);
    // -1 while the forms installer holds its mutex, else 0.
    LONG Installing() const;
    // Creates or truncates the READY file of num; -1 when it could, else 0.
    LONG SignalInstallEnd(LONG num) const;
    // Buffer k (1 to 5) in the system code page; nothing when it is empty.
    std::optional<std::string> FaxInfo(int k) const;
    // -1 when the new message was submitted, 0 otherwise; shows nothing.
    LONG Resend(std::string_view msgId);

    // Appends a record by the filling rule: false when the record is too
    // long or the user declined to send with the buffers full.
    bool AppendRecord(const RecipientFields& fields);
    LONG RemainingCapacity(int k) const { return capacity_[static_cast<std::size_t>(k - 1)]; }
    bool Overflowed() const { return overflow_; }

private:
    std::array<std::string, kFaxInfoBuffers> buffers_;
    std::array<LONG, kFaxInfoBuffers> capacity_;
    bool overflow_ = false;
};

}  // namespace ovexcsub
