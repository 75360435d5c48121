// Writing a TNEF stream: the header, the two attributes every reader expects
// first (version, code page), the attributes that mirror a few properties
// for readers that look no further, the recipient table, the message's
// property list last among the message attributes, and one group per
// attachment opened by its rendering data and closed by its property list.
//
// Every attribute carries the sum of its data bytes as checksum; building
// one means appending its data to the stream and summing the same bytes, so
// the writer reserves the 9-byte head, appends, then fills in the length.
#include <algorithm>
#include <ctime>
#include <map>
#include <new>

#include "ovtnef/tnef.h"
#include "tnef_common.h"

namespace ov::tnef {

namespace {

using detail::Tag;

// Appends little-endian values and frames attributes one at a time. BeginAttribute overwrites
// lengthAt_ and padBase_, so each Begin must get its End before the next Begin.
class Writer {
public:
    explicit Writer(mf::Bytes& out) : out_(out) {}

    void U8(std::uint8_t v) { out_.push_back(v); }
    void U16(std::uint16_t v) {
        U8(static_cast<std::uint8_t>(v));
        U8(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Raw(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), bytes, bytes + size);
    }
    // Pads relative to the start of the current attribute's data, not the stream. This way each
    // value lands on a 4-byte boundary inside its attribute, as the reader's padding by value size
    // expects.
    void Pad() {
        while ((out_.size() - padBase_) % 4 != 0) U8(0);
    }

    // Opens an attribute; its data follows until EndAttribute.
    void BeginAttribute(std::uint8_t level, std::uint32_t id) {
        U8(level);
        U32(id);
        // The length is not known yet, so a zero placeholder is written and EndAttribute patches
        // it.
        lengthAt_ = out_.size();
        U32(0);
        padBase_ = out_.size();
    }
    void EndAttribute() {
        std::size_t dataStart = lengthAt_ + 4;
        // The length is everything appended since the placeholder. Beyond 32 bits it throws
        // length_error, which BuildTnef reports as kTooLarge.
        std::size_t length = out_.size() - dataStart;
        if (length > 0xFFFFFFFFu) throw std::length_error("attribute too long");
        for (int i = 0; i < 4; ++i) out_[lengthAt_ + i] = static_cast<std::uint8_t>(length >> (8 * i));
        std::uint32_t sum = 0;
        // The checksum is the data bytes summed and truncated to 16 bits, written after the data.
        // TextAttribute with "Hi" gives length 3 (with the NUL) and checksum 0x48 + 0x69 = 0xB1.
        for (std::size_t i = dataStart; i < out_.size(); ++i) sum += out_[i];
        U16(static_cast<std::uint16_t>(sum));
    }
    void Attribute(std::uint8_t level, std::uint32_t id, const void* data, std::size_t size) {
        BeginAttribute(level, id);
        Raw(data, size);
        EndAttribute();
    }
    void TextAttribute(std::uint8_t level, std::uint32_t id, std::string_view text) {
        BeginAttribute(level, id);
        Raw(text.data(), text.size());
        // Text attributes carry a terminating NUL; the reader's Text stops at it.
        U8(0);
        EndAttribute();
    }
    void DateAttribute(std::uint8_t level, std::uint32_t id, mf::FileTime time) {
        BeginAttribute(level, id);
        detail::Dtr dtr = detail::DtrFromFileTime(time);
        // Seven 16-bit fields make 14 bytes, the length the reader requires for attDateSent.
        for (std::uint16_t field : dtr.fields) U16(field);
        EndAttribute();
    }

private:
    mf::Bytes& out_;
    std::size_t lengthAt_ = 0;
    std::size_t padBase_ = 0;
};

// Thrown for a record that cannot be written as given; BuildTnef turns it into kInvalidMessage.
struct BadRecord {
    std::string why;
};

// Encodes property lists in the layout PropertyReader decodes: the tag, then the name for named
// ids, then the value, each kept to a multiple of four bytes.
class PropertyWriter {
public:
    PropertyWriter(Writer& w, const std::map<std::uint16_t, const mf::NamedProperty*>& names)
        : w_(w), names_(names) {}

    // The count comes first, so the list is walked twice. skip is compared with the whole tag, so
    // only that exact tag and type is left out.
    void List(const mf::PropertyList& properties, Tag skip = 0) {
        std::uint32_t count = 0;
        for (const mf::Property& p : properties)
            if (p.tag != skip) ++count;
        w_.U32(count);
        for (const mf::Property& p : properties)
            if (p.tag != skip) One(p);
    }

private:
    void Name(std::uint16_t id) {
        auto found = names_.find(id);
        // Every named id a property uses must be declared in message.namedProperties.
        if (found == names_.end()) throw BadRecord{"named property " + detail::Hex(id) + " has no name"};
        const mf::NamedProperty& named = *found->second;
        auto guid = named.propertySet.ToBytes();
        w_.Raw(guid.data(), guid.size());
        if (named.kind == mf::NameKind::kId) {
            w_.U32(0);
            w_.U32(named.lid);
        } else {
            w_.U32(1);
            // The byte length includes the terminating NUL: name "ab" writes 6, then 2 padding
            // bytes.
            w_.U32(static_cast<std::uint32_t>((named.name.size() + 1) * 2));
            for (char16_t c : named.name) w_.U16(c);
            w_.U16(0);
            w_.Pad();
        }
    }

    void Counted(const void* data, std::size_t size, std::size_t terminator) {
        // The recorded size counts the terminator. "abc" as PT_STRING8 writes size 4 and no
        // padding; 5 binary bytes write size 5 and 3 padding bytes.
        w_.U32(static_cast<std::uint32_t>(size + terminator));
        w_.Raw(data, size);
        for (std::size_t i = 0; i < terminator; ++i) w_.U8(0);
        w_.Pad();
    }
    void Unicode(const std::u16string& text) {
        w_.U32(static_cast<std::uint32_t>((text.size() + 1) * 2));
        for (char16_t c : text) w_.U16(c);
        w_.U16(0);
        w_.Pad();
    }

    template <typename T>
    const T& As(const mf::Property& p) {
        // The value held must match the tag's type; a PT_LONG tag holding a string is a bad
        // record, not a conversion.
        if (const T* value = std::get_if<T>(&p.value)) return *value;
        throw BadRecord{"property " + detail::Hex(p.tag) + " holds a value of another type"};
    }

    void One(const mf::Property& p) {
        w_.U32(p.tag);
        // The name follows the tag, where the reader's One looks for it.
        if (mf::TagId(p.tag) >= mf::kFirstNamedId) Name(mf::TagId(p.tag));
        switch (mf::TagType(p.tag)) {
            case mf::kPtI2:
                // A 16-bit value still occupies a 4-byte slot.
                w_.U16(static_cast<std::uint16_t>(As<std::int16_t>(p)));
                w_.U16(0);
                break;
            case mf::kPtLong: w_.U32(static_cast<std::uint32_t>(As<std::int32_t>(p))); break;
            // Booleans are written as 1 or 0 in four bytes.
            case mf::kPtBoolean: w_.U32(As<bool>(p) ? 1 : 0); break;
            case mf::kPtI8: w_.U64(static_cast<std::uint64_t>(As<std::int64_t>(p))); break;
            case mf::kPtDouble: {
                double d = As<double>(p);
                std::uint64_t bits;
                std::memcpy(&bits, &d, 8);
                w_.U64(bits);
                break;
            }
            case mf::kPtSysTime: w_.U64(As<mf::FileTime>(p).ticks); break;
            case mf::kPtClsid: {
                auto bytes = As<mf::Guid>(p).ToBytes();
                w_.Raw(bytes.data(), bytes.size());
                break;
            }
            case mf::kPtString8: {
                const std::string& text = As<std::string>(p);
                // A single variable-length value carries a value count of 1, as the reader
                // requires.
                w_.U32(1);
                Counted(text.data(), text.size(), 1);
                break;
            }
            case mf::kPtUnicode:
                w_.U32(1);
                Unicode(As<std::u16string>(p));
                break;
            case mf::kPtBinary: {
                const mf::Bytes& bytes = As<mf::Bytes>(p);
                w_.U32(1);
                Counted(bytes.data(), bytes.size(), 0);
                break;
            }
            // Multi-valued properties write the count, then each value in its single-value
            // encoding.
            case mf::kPtMvLong: {
                const auto& values = As<std::vector<std::int32_t>>(p);
                w_.U32(static_cast<std::uint32_t>(values.size()));
                for (std::int32_t v : values) w_.U32(static_cast<std::uint32_t>(v));
                break;
            }
            case mf::kPtMvString8: {
                const auto& values = As<std::vector<std::string>>(p);
                w_.U32(static_cast<std::uint32_t>(values.size()));
                for (const std::string& v : values) Counted(v.data(), v.size(), 1);
                break;
            }
            case mf::kPtMvUnicode: {
                const auto& values = As<std::vector<std::u16string>>(p);
                w_.U32(static_cast<std::uint32_t>(values.size()));
                for (const std::u16string& v : values) Unicode(v);
                break;
            }
            case mf::kPtMvBinary: {
                const auto& values = As<std::vector<mf::Bytes>>(p);
                w_.U32(static_cast<std::uint32_t>(values.size()));
                for (const mf::Bytes& v : values) Counted(v.data(), v.size(), 0);
                break;
            }
            // Types outside this switch, such as PT_FLOAT or PT_OBJECT, cannot be written here.
            default: throw BadRecord{"property " + detail::Hex(p.tag) + " has a type TNEF is not written with"};
        }
    }

    Writer& w_;
    const std::map<std::uint16_t, const mf::NamedProperty*>& names_;
};

// An 8-bit text for a mirroring attribute: the PT_STRING8 value as is, or a
// PT_UNICODE one when it is plain ASCII.
std::optional<std::string> EightBit(const mf::PropertyList& properties, std::uint16_t id) {
    // PT_STRING8 is tried first. If it is missing or holds something other than a string,
    // PT_UNICODE is tried.
    if (const mf::Property* p = mf::FindProperty(properties, mf::MakeTag(id, mf::kPtString8)))
        if (const auto* text = std::get_if<std::string>(&p->value)) return *text;
    if (const mf::Property* p = mf::FindProperty(properties, mf::MakeTag(id, mf::kPtUnicode))) {
        if (const auto* text = std::get_if<std::u16string>(&p->value)) {
            std::string ascii;
            for (char16_t c : *text) {
                // A NUL or non-ASCII character gives no mirror, because the attribute is
                // NUL-terminated 8-bit text and nothing here converts code pages.
                if (c == 0 || c > 0x7F) return std::nullopt;
                ascii += static_cast<char>(c);
            }
            return ascii;
        }
    }
    return std::nullopt;
}

std::optional<mf::FileTime> TimeOf(const mf::PropertyList& properties, Tag tag) {
    if (const mf::Property* p = mf::FindProperty(properties, tag))
        if (const auto* time = std::get_if<mf::FileTime>(&p->value)) return *time;
    return std::nullopt;
}

// Writes the header and message attributes in a fixed order, then one group per attachment. A
// throw part-way leaves a partial stream, which BuildTnef discards.
void WriteMessage(const mf::Message& message, mf::Bytes& out, const WriteOptions& options) {
    std::map<std::uint16_t, const mf::NamedProperty*> names;
    // Maps each id to its declared name. Ids must be at least 0x8000 and unique, and names no
    // property uses are never written.
    for (const mf::NamedProperty& named : message.namedProperties) {
        if (named.id < mf::kFirstNamedId) throw BadRecord{"named property id " + detail::Hex(named.id) + " below 0x8000"};
        if (!names.emplace(named.id, &named).second)
            throw BadRecord{"two names for property id " + detail::Hex(named.id)};
    }

    Writer w(out);
    w.U32(kSignature);
    // A key of 0 becomes 1, keeping the any-but-0 rule of WriteOptions.
    w.U16(options.key == 0 ? 1 : options.key);
    const std::uint8_t version[4] = {0x00, 0x00, 0x01, 0x00};
    w.Attribute(kLevelMessage, kAttTnefVersion, version, sizeof version);
    w.BeginAttribute(kLevelMessage, kAttOemCodepage);
    w.U32(options.codePage);
    // The code page attribute is 8 bytes: the code page and a zero word.
    w.U32(0);
    w.EndAttribute();

    const mf::PropertyList& props = message.properties;
    if (auto messageClass = EightBit(props, detail::kIdMessageClass))
        w.TextAttribute(kLevelMessage, kAttMessageClass, LegacyMessageClass(*messageClass));
    if (const mf::Property* p = mf::FindProperty(props, detail::kPrImportance)) {
        if (const auto* importance = std::get_if<std::int32_t>(&p->value)) {
            w.BeginAttribute(kLevelMessage, kAttPriority);
            // Importance clamped to 0..2 is inverted: 0 gives 3, 1 gives 2 and 2 gives 1. An
            // out-of-range 5 writes 1 and -1 writes 3.
            w.U16(static_cast<std::uint16_t>(3 - std::clamp(*importance, 0, 2)));
            w.EndAttribute();
        }
    }
    if (auto subject = EightBit(props, detail::kIdSubject)) w.TextAttribute(kLevelMessage, kAttSubject, *subject);
    if (auto sent = TimeOf(props, detail::kPrClientSubmitTime)) w.DateAttribute(kLevelMessage, kAttDateSent, *sent);
    if (auto modified = TimeOf(props, detail::kPrLastModificationTime))
        w.DateAttribute(kLevelMessage, kAttDateModified, *modified);

    PropertyWriter properties(w, names);
    if (!message.recipients.empty()) {
        w.BeginAttribute(kLevelMessage, kAttRecipTable);
        // Each row is a property list; only the row count precedes the rows.
        w.U32(static_cast<std::uint32_t>(message.recipients.size()));
        for (const mf::Recipient& recipient : message.recipients) properties.List(recipient.properties);
        w.EndAttribute();
    }
    // Holds the full property list, mirrored properties included, so a reader of the list loses
    // nothing to the 8-bit mirrors.
    w.BeginAttribute(kLevelMessage, kAttMsgProps);
    properties.List(props);
    w.EndAttribute();

    for (const mf::Attachment& attachment : message.attachments) {
        const mf::PropertyList& a = attachment.properties;
        // Without a PT_LONG rendering position, 0xFFFFFFFF is written; the reader turns it back
        // into -1.
        std::uint32_t position = 0xFFFFFFFFu;
        if (const mf::Property* p = mf::FindProperty(a, detail::kPrRenderingPosition))
            if (const auto* v = std::get_if<std::int32_t>(&p->value)) position = static_cast<std::uint32_t>(*v);
        // Rendering data opens the attachment group and must precede its other attributes, which
        // the reader checks.
        w.BeginAttribute(kLevelAttachment, kAttAttachRenddata);
        w.U16(1);  // a file
        w.U32(position);
        w.U16(0x20);
        w.U16(0x20);
        w.U32(0);
        w.EndAttribute();
        if (auto created = TimeOf(a, detail::kPrCreationTime))
            w.DateAttribute(kLevelAttachment, kAttAttachCreateDate, *created);
        if (auto modified = TimeOf(a, detail::kPrLastModificationTime))
            w.DateAttribute(kLevelAttachment, kAttAttachModifyDate, *modified);
        // The short filename is used for the title when it has an 8-bit form; otherwise the long
        // one is tried.
        auto title = EightBit(a, detail::kIdAttachFilename);
        if (!title) title = EightBit(a, detail::kIdAttachLongFilename);
        if (title) w.TextAttribute(kLevelAttachment, kAttAttachTitle, *title);
        // The data travels once, in its own attribute.
        if (const mf::Property* data = mf::FindProperty(a, detail::kPrAttachDataBin)) {
            // PR_ATTACH_DATA_BIN is skipped in the attAttachment list below, and the reader
            // restores it from attAttachData.
            const auto* bytes = std::get_if<mf::Bytes>(&data->value);
            if (!bytes) throw BadRecord{"attachment data is not binary"};
            w.Attribute(kLevelAttachment, kAttAttachData, bytes->data(), bytes->size());
        }
        w.BeginAttribute(kLevelAttachment, kAttAttachment);
        // The list closes the group, so the next attachment starts with its own rendering data.
        properties.List(a, detail::kPrAttachDataBin);
        w.EndAttribute();
    }
}

}  // namespace

mf::Status BuildTnef(const mf::Message& message, mf::Bytes& out, const WriteOptions& options) noexcept {
    // out is cleared first and after any failure, so it never holds a partial stream.
    out.clear();
    try {
        WriteMessage(message, out, options);
        return mf::Status::Ok();
    } catch (const BadRecord& bad) {
        out.clear();
        return {mf::ErrorCode::kInvalidMessage, bad.why};
    } catch (const std::length_error&) {
        out.clear();
        // length_error comes from EndAttribute's 32-bit check or from growing out past its maximum
        // size.
        return {mf::ErrorCode::kTooLarge, "a value is too large for a TNEF attribute"};
    } catch (const std::bad_alloc&) {
        out.clear();
        return {mf::ErrorCode::kOutOfMemory, "out of memory"};
    }
}

}  // namespace ov::tnef
