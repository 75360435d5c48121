// TNEF streams (the "winmail.dat" part, MIME type application/ms-tnef) that
// carry a message's MAPI properties through SMTP: a writer that turns a
// store-independent message record into a stream, and a bounded reader that
// turns a stream back into the record.
//
// The record is the one of .msg files (ov::msgfile::Message): the transport
// gathers a message once and hands the same record to either writer. The
// layout written is described in docs/tnef.md.
//
// No function here throws; failures come back as an ov::msgfile::Status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ovmsgfile/msgfile.h"

namespace ov::tnef {

namespace mf = ov::msgfile;

// Stream signature and the attribute ids the writer and the reader know.
constexpr std::uint32_t kSignature = 0x223E9F78;
constexpr std::uint8_t kLevelMessage = 0x01;
constexpr std::uint8_t kLevelAttachment = 0x02;

constexpr std::uint32_t kAttTnefVersion = 0x00089006;
constexpr std::uint32_t kAttOemCodepage = 0x00069007;
constexpr std::uint32_t kAttMessageClass = 0x00078008;
constexpr std::uint32_t kAttSubject = 0x00018004;
constexpr std::uint32_t kAttDateSent = 0x00038005;
constexpr std::uint32_t kAttDateModified = 0x00038020;
constexpr std::uint32_t kAttMessageId = 0x00018009;
constexpr std::uint32_t kAttPriority = 0x0004800D;
constexpr std::uint32_t kAttBody = 0x0002800C;
constexpr std::uint32_t kAttMsgProps = 0x00069003;
constexpr std::uint32_t kAttRecipTable = 0x00069004;
constexpr std::uint32_t kAttAttachRenddata = 0x00069002;
constexpr std::uint32_t kAttAttachTitle = 0x00018010;
constexpr std::uint32_t kAttAttachData = 0x0006800F;
constexpr std::uint32_t kAttAttachCreateDate = 0x00038012;
constexpr std::uint32_t kAttAttachModifyDate = 0x00038013;
constexpr std::uint32_t kAttAttachment = 0x00069005;

struct WriteOptions {
    // Code page of every PT_STRING8 value and 8-bit attribute (attOemCodepage).
    std::uint32_t codePage = 1252;
    // The stream's legacy key; any value but 0.
    std::uint16_t key = 1;
};

// Builds the stream of a message. Properties go into attMsgProps, recipient
// rows into attRecipTable, each attachment into its group (its data in
// attAttachData, its other properties in attAttachment). Named properties
// must be explained in message.namedProperties (kInvalidMessage otherwise).
mf::Status BuildTnef(const mf::Message& message, mf::Bytes& out, const WriteOptions& options = {}) noexcept;

struct ReadLimits {
    std::size_t maxStreamBytes = 256u << 20;
    std::size_t maxAttributes = 65536;
    std::size_t maxRecipients = 2048;
    std::size_t maxAttachments = 2048;
    std::size_t maxPropertiesPerList = 4096;
    std::size_t maxValuesPerProperty = 4096;
};

struct StreamInfo {
    std::uint16_t key = 0;
    std::optional<std::uint32_t> codePage;  // attOemCodepage, when present
};

// Reads a stream written by this writer or by other programs. Properties of
// types the record has no room for (PT_FLOAT, PT_OBJECT, ...) are skipped;
// named properties come back numbered from 0x8000 in the order first met,
// explained in out.namedProperties. Attributes that only mirror a property
// (attSubject, attMessageClass, attAttachTitle, ...) fill it in when the
// property lists lack it. Bad checksums, lengths past the end and counts
// beyond the limits are kCorrupt or kTooLarge.
mf::Status ReadTnef(std::span<const std::uint8_t> stream, mf::Message& out, StreamInfo* info = nullptr,
                    const ReadLimits& limits = {}) noexcept;

// The legacy spelling of a message class in attMessageClass, and back.
std::string LegacyMessageClass(std::string_view messageClass);
std::string MessageClassFromLegacy(std::string_view legacy);

}  // namespace ov::tnef
