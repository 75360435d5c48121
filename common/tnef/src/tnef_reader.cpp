// Reading a TNEF stream into a message record. Every length and count is
// checked against what is left of the stream before anything is allocated,
// so memory stays proportional to the input; counts beyond the limits end
// the read with kTooLarge.
//
// Named properties are renumbered: each distinct name (set, kind, id or
// string) gets the next id from 0x8000, whatever number the writer used,
// because writers number them per stream and sometimes per list.
#include <map>
#include <new>
#include <tuple>

#include "ovtnef/tnef.h"
#include "tnef_common.h"

namespace ov::tnef {

namespace {

using detail::Tag;

// Carries every failure found below. ReadTnef turns it into the returned Status and discards the
// partial record.
struct Failure {
    mf::ErrorCode code;
    std::string why;
};

[[noreturn]] void Corrupt(std::string why) { throw Failure{mf::ErrorCode::kCorrupt, std::move(why)}; }

// A bounds-checked little-endian reader over one byte range. The stream and each attribute's data
// get their own Cursor, so a list cannot read past its attribute.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t Left() const { return size_ - pos_; }
    std::size_t Pos() const { return pos_; }
    // Comparing n with Left(), rather than pos_ + n with size_, keeps a huge length from wrapping
    // around. Every read goes through here.
    const std::uint8_t* Take(std::size_t n, const char* what) {
        if (n > Left()) Corrupt(std::string(what) + " runs past the end");
        const std::uint8_t* at = data_ + pos_;
        pos_ += n;
        return at;
    }
    std::uint8_t U8(const char* what) { return *Take(1, what); }
    std::uint16_t U16(const char* what) {
        const std::uint8_t* b = Take(2, what);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t U32(const char* what) {
        const std::uint8_t* b = Take(4, what);
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    std::uint64_t U64(const char* what) {
        // The low word is read in its own statement so the two reads happen in stream order.
        std::uint64_t low = U32(what);
        return low | (static_cast<std::uint64_t>(U32(what)) << 32);
    }
    // Skips the zero padding after a value of n bytes.
    void Pad(std::size_t n, const char* what) { Take((4 - n % 4) % 4, what); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

using NameKey = std::tuple<std::array<std::uint8_t, 16>, int, std::uint32_t, std::u16string>;

// Decodes property lists in the layout PropertyWriter produces. There is one instance per stream,
// so the named-property numbering in ids_ is shared by the message, recipient and attachment
// lists.
class PropertyReader {
public:
    PropertyReader(const ReadLimits& limits, mf::Message& out) : limits_(limits), out_(out) {}

    // Returns properties in first-seen order. Skipped types leave no entry, and a repeated tag
    // overwrites the earlier value in its original position.
    mf::PropertyList List(Cursor& c) {
        std::uint32_t count = c.U32("a property count");
        if (count > limits_.maxPropertiesPerList) throw Failure{mf::ErrorCode::kTooLarge, "too many properties in a list"};
        // Each property takes at least its 4-byte tag, so with 10 bytes left a count above 2 is
        // rejected before the loop.
        if (count > c.Left() / 4) Corrupt("a property count larger than the list");
        mf::PropertyList list;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::optional<mf::Property> p = One(c);
            if (!p) continue;
            // A later value of the same tag wins, as it would in a store.
            bool replaced = false;
            for (mf::Property& existing : list)
                if (existing.tag == p->tag) {
                    existing = std::move(*p);
                    replaced = true;
                    break;
                }
            if (!replaced) list.push_back(std::move(*p));
        }
        return list;
    }

private:
    // Reads the name that follows a named tag and returns the id it gets in this stream. The key
    // holds set, kind and either the number or the text, so the same number under two sets gets
    // two ids, and a name met again returns its first id.
    std::uint16_t Name(Cursor& c) {
        std::array<std::uint8_t, 16> guid{};
        std::memcpy(guid.data(), c.Take(16, "a property set"), 16);
        std::uint32_t kind = c.U32("a name kind");
        NameKey key{guid, static_cast<int>(kind), 0, {}};
        if (kind == 0) {
            std::get<2>(key) = c.U32("a numeric name");
        } else if (kind == 1) {
            std::uint32_t bytes = c.U32("a name length");
            const std::uint8_t* text = c.Take(bytes, "a property name");
            c.Pad(bytes, "a property name");
            std::u16string name;
            // Decodes UTF-16LE up to the first NUL; an odd last byte is dropped.
            for (std::uint32_t i = 0; i + 1 < bytes; i += 2) {
                char16_t ch = static_cast<char16_t>(text[i] | (text[i + 1] << 8));
                if (ch == 0) break;
                name += ch;
            }
            std::get<3>(key) = std::move(name);
        } else {
            Corrupt("a named property of kind " + std::to_string(kind));
        }
        auto found = ids_.find(key);
        if (found != ids_.end()) return found->second;
        // Ids run from 0x8000 to 0xFFFE, so a name beyond the 0x7FFF-th is refused.
        if (ids_.size() >= 0x7FFF) throw Failure{mf::ErrorCode::kTooLarge, "too many named properties"};
        auto id = static_cast<std::uint16_t>(mf::kFirstNamedId + ids_.size());
        mf::NamedProperty named;
        named.id = id;
        named.propertySet = mf::Guid::FromBytes(guid);
        named.kind = kind == 0 ? mf::NameKind::kId : mf::NameKind::kString;
        // Only one of lid and name carries information; the other keeps its empty value from the
        // key.
        named.lid = std::get<2>(key);
        named.name = std::get<3>(key);
        out_.namedProperties.push_back(std::move(named));
        ids_.emplace(std::move(key), id);
        return id;
    }

    // smallest is the fewest bytes one value can take (its width, or 4 for a size field), so a
    // count that cannot fit in the bytes left is rejected before any vector grows.
    std::uint32_t ValueCount(Cursor& c, std::size_t smallest) {
        std::uint32_t n = c.U32("a value count");
        if (n > limits_.maxValuesPerProperty) throw Failure{mf::ErrorCode::kTooLarge, "too many values in a property"};
        if (n > c.Left() / smallest) Corrupt("a value count larger than the property");
        return n;
    }
    // One counted value (size, bytes, padding); terminator bytes are dropped.
    std::string_view Counted(Cursor& c, std::size_t terminator) {
        // The returned view points into the stream bytes; One copies each value out before
        // returning.
        std::uint32_t size = c.U32("a value size");
        const std::uint8_t* bytes = c.Take(size, "a value");
        c.Pad(size, "a value");
        std::size_t n = size;
        if (terminator > 0) {
            // The size counts the terminating NUL; text stops at the first NUL.
            std::size_t end = 0;
            // Scans whole terminator-width units for an all-zero one. For PT_UNICODE "Hi" with
            // size 6 (48 00 69 00 00 00), the scan stops at end = 4, so n = 4. With no NUL at all,
            // n becomes the size rounded down to whole units.
            while (end + terminator <= n) {
                bool nul = true;
                for (std::size_t k = 0; k < terminator; ++k) nul = nul && bytes[end + k] == 0;
                if (nul) break;
                end += terminator;
            }
            n = std::min(end, n - n % terminator);
        }
        return {reinterpret_cast<const char*>(bytes), n};
    }
    static std::u16string Utf16(std::string_view le) {
        std::u16string text;
        for (std::size_t i = 0; i + 1 < le.size(); i += 2)
            text += static_cast<char16_t>(static_cast<std::uint8_t>(le[i]) | (static_cast<std::uint8_t>(le[i + 1]) << 8));
        return text;
    }

    // Decodes one tag and its value. For types the record cannot hold, it returns nothing only
    // after consuming their bytes, so the cursor stays on the next property.
    std::optional<mf::Property> One(Cursor& c) {
        Tag tag = c.U32("a property tag");
        std::uint16_t id = mf::TagId(tag);
        std::uint16_t type = mf::TagType(tag);
        // A named tag is followed by its name; the stored tag gets the renumbered id and keeps its
        // original type.
        if (id >= mf::kFirstNamedId) id = Name(c);
        mf::Property p;
        p.tag = mf::MakeTag(id, type);
        const bool multi = (type & mf::kMvFlag) != 0;
        const std::uint16_t base = type & ~mf::kMvFlag;
        std::size_t fixed = 0;
        // Every type must map to a known width, because an unknown one leaves no way to find where
        // the next property starts. That is why an unknown type is kCorrupt rather than skipped.
        switch (base) {
            case 0x0002: case 0x0003: case 0x0004: case 0x000A: case 0x000B: fixed = 4; break;
            case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040: fixed = 8; break;
            case 0x0048: fixed = 16; break;
            case 0x001E: case 0x001F: case 0x0102: case 0x000D: fixed = 0; break;
            default: Corrupt("property " + detail::Hex(tag) + " of unknown type");
        }
        if (fixed != 0) {
            std::uint32_t n = multi ? ValueCount(c, fixed) : 1;
            if (!multi) {
                const std::uint8_t* b = c.Take(fixed, "a value");
                std::uint64_t v = 0;
                // Assembles up to eight bytes little-endian; a 4-byte slot leaves the upper half
                // zero. PT_CLSID is copied from b directly.
                for (std::size_t i = 0; i < fixed && i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
                switch (base) {
                    // A 16-bit value sits in a 4-byte slot; its upper two bytes are padding.
                    case 0x0002: p.value = static_cast<std::int16_t>(v & 0xFFFF); return p;
                    case 0x0003: p.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); return p;
                    case 0x000B: p.value = (v & 0xFFFF) != 0; return p;  // the pad may hold junk
                    case 0x0014: p.value = static_cast<std::int64_t>(v); return p;
                    case 0x0005: {
                        double d;
                        std::memcpy(&d, &v, 8);
                        p.value = d;
                        return p;
                    }
                    case 0x0040: p.value = mf::FileTime{v}; return p;
                    case 0x0048: {
                        std::array<std::uint8_t, 16> g{};
                        std::memcpy(g.data(), b, 16);
                        p.value = mf::Guid::FromBytes(g);
                        return p;
                    }
                    default: return std::nullopt;  // float, currency, time, error: no room in the record
                }
            }
            // n * fixed cannot overflow, because ValueCount bounded n by the bytes left divided by
            // fixed. Only a multi-valued 32-bit integer is kept; other arrays are consumed and
            // dropped.
            const std::uint8_t* b = c.Take(static_cast<std::size_t>(n) * fixed, "values");
            if (base != 0x0003) return std::nullopt;
            std::vector<std::int32_t> values;
            for (std::uint32_t i = 0; i < n; ++i)
                values.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(b[i * 4]) | (b[i * 4 + 1] << 8) |
                                                           (b[i * 4 + 2] << 16) |
                                                           (static_cast<std::uint32_t>(b[i * 4 + 3]) << 24)));
            p.value = std::move(values);
            return p;
        }
        // Variable-length values always carry a count, single ones too.
        std::uint32_t n = ValueCount(c, 4);
        // A single value with a count other than 1 cannot become one property, and the check also
        // keeps raw[0] below valid.
        if (!multi && n != 1) Corrupt("property " + detail::Hex(tag) + " with " + std::to_string(n) + " values");
        std::vector<std::string_view> raw;
        // The terminator width follows the base type: one byte for 8-bit strings, two for UTF-16,
        // none for binary and objects.
        for (std::uint32_t i = 0; i < n; ++i)
            raw.push_back(Counted(c, base == 0x001E ? 1 : base == 0x001F ? 2 : 0));
        // Switches on the full type, multi-value flag included; a multi-valued property with zero
        // values still yields an empty vector.
        switch (type) {
            case mf::kPtString8: p.value = std::string(raw[0]); return p;
            case mf::kPtUnicode: p.value = Utf16(raw[0]); return p;
            case mf::kPtBinary: p.value = mf::Bytes(raw[0].begin(), raw[0].end()); return p;
            case mf::kPtMvString8: p.value = std::vector<std::string>(raw.begin(), raw.end()); return p;
            case mf::kPtMvUnicode: {
                std::vector<std::u16string> values;
                for (std::string_view v : raw) values.push_back(Utf16(v));
                p.value = std::move(values);
                return p;
            }
            case mf::kPtMvBinary: {
                std::vector<mf::Bytes> values;
                for (std::string_view v : raw) values.emplace_back(v.begin(), v.end());
                p.value = std::move(values);
                return p;
            }
            default: return std::nullopt;  // objects: nested streams and storages are not opened
        }
    }

    const ReadLimits& limits_;
    mf::Message& out_;
    // Maps each name key to its assigned id; its size is the number of names assigned so far.
    std::map<NameKey, std::uint16_t> ids_;
};

// Adds a property unless the list already has one of that id.
void Fill(mf::PropertyList& list, mf::Property p) {
    // Matches on id only, so a PT_UNICODE subject in the lists keeps the PT_STRING8 text from
    // attSubject out.
    for (const mf::Property& existing : list)
        if (mf::TagId(existing.tag) == mf::TagId(p.tag)) return;
    list.push_back(std::move(p));
}

// Returns attribute text up to its first NUL, or all of it when there is none.
std::string Text(const std::uint8_t* data, std::size_t size) {
    std::size_t n = 0;
    while (n < size && data[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(data), n);
}

// Walks the attributes in stream order. Message-level ones give mirrors, the code page, recipients
// and properties; attachment-level ones belong to the attachment last opened by attAttachRenddata.
// Mirrors merge only after the loop, so a list property wins whether it came before or after its
// attribute.
void Read(std::span<const std::uint8_t> stream, mf::Message& out, StreamInfo& info, const ReadLimits& limits) {
    if (stream.size() > limits.maxStreamBytes) throw Failure{mf::ErrorCode::kTooLarge, "the stream is too large"};
    Cursor c(stream.data(), stream.size());
    // The key right after the signature is reported in info but not otherwise checked.
    if (c.U32("the signature") != kSignature) Corrupt("not a TNEF stream (signature)");
    info.key = c.U16("the key");

    PropertyReader properties(limits, out);
    // Mirroring attributes, applied once the property lists are known.
    mf::PropertyList mirrored;
    std::vector<mf::PropertyList> attachmentMirrors;
    std::size_t attributes = 0;
    bool inAttachment = false;
    while (c.Left() > 0) {
        if (++attributes > limits.maxAttributes) throw Failure{mf::ErrorCode::kTooLarge, "too many attributes"};
        // Each attribute is level (1 byte), id (4), length (4), data and a 16-bit checksum: 11
        // bytes plus the data.
        std::uint8_t level = c.U8("an attribute level");
        std::uint32_t id = c.U32("an attribute id");
        std::uint32_t length = c.U32("an attribute length");
        const std::uint8_t* data = c.Take(length, "an attribute");
        std::uint16_t checksum = c.U16("a checksum");
        std::uint32_t sum = 0;
        // The checksum is the byte sum truncated to 16 bits; data 48 69 00 sums to 0xB1.
        for (std::uint32_t i = 0; i < length; ++i) sum += data[i];
        if (static_cast<std::uint16_t>(sum) != checksum) Corrupt("attribute " + detail::Hex(id) + " has a bad checksum");
        if (level != kLevelMessage && level != kLevelAttachment)
            Corrupt("attribute " + detail::Hex(id) + " at level " + std::to_string(level));

        // Parsing uses the attribute's own cursor, so malformed contents cannot eat into the next
        // attribute; leftover bytes inside it are ignored.
        Cursor body(data, length);
        if (level == kLevelAttachment) {
            if (id == kAttAttachRenddata) {
                if (out.attachments.size() >= limits.maxAttachments)
                    throw Failure{mf::ErrorCode::kTooLarge, "too many attachments"};
                // The mirror vector grows in step with the attachments, so attachmentMirrors[i]
                // stays paired with attachment i for the final merge.
                out.attachments.emplace_back();
                attachmentMirrors.emplace_back();
                inAttachment = true;
                // The position follows a 2-byte type; shorter rendering data gives no mirrored
                // position. The writer's 0xFFFFFFFF for no position reads back as -1.
                if (length >= 6) {
                    body.U16("the attachment type");
                    std::uint32_t position = body.U32("the rendering position");
                    attachmentMirrors.back().push_back({detail::kPrRenderingPosition, static_cast<std::int32_t>(position)});
                }
                continue;
            }
            // Attachment attributes need an attachment to belong to, so rendering data must come
            // first.
            if (!inAttachment) Corrupt("attachment attribute " + detail::Hex(id) + " before any rendering data");
            mf::PropertyList& mirror = attachmentMirrors.back();
            switch (id) {
                case kAttAttachData:
                    // The data goes in as a mirror because the writer leaves PR_ATTACH_DATA_BIN
                    // out of attAttachment; a list that does hold it wins at the merge.
                    mirror.push_back({detail::kPrAttachDataBin, mf::Bytes(data, data + length)});
                    break;
                case kAttAttachTitle:
                    mirror.push_back({mf::MakeTag(detail::kIdAttachFilename, mf::kPtString8), Text(data, length)});
                    break;
                case kAttAttachment: {
                    mf::PropertyList list = properties.List(body);
                    // Several attAttachment attributes for one attachment are appended without the
                    // duplicate merging List applies within one list.
                    for (mf::Property& p : list) out.attachments.back().properties.push_back(std::move(p));
                    break;
                }
                // Other attachment attributes, such as the creation and modification dates, are
                // consumed but not recorded.
                default: break;
            }
            continue;
        }
        switch (id) {
            case kAttOemCodepage:
                // Shorter data leaves codePage unset; the code page is reported, not used to
                // decode text.
                if (length >= 4) info.codePage = body.U32("the code page");
                break;
            case kAttMessageClass:
                mirrored.push_back({mf::MakeTag(detail::kIdMessageClass, mf::kPtString8),
                                    MessageClassFromLegacy(Text(data, length))});
                break;
            case kAttSubject:
                mirrored.push_back({mf::MakeTag(detail::kIdSubject, mf::kPtString8), Text(data, length)});
                break;
            case kAttBody:
                mirrored.push_back({mf::MakeTag(detail::kIdBody, mf::kPtString8), Text(data, length)});
                break;
            case kAttDateSent:
                // Seven 16-bit fields make 14 bytes. A date that FileTimeFromDtr rejects leaves no
                // mirror.
                if (length >= 14) {
                    detail::Dtr dtr;
                    for (auto& field : dtr.fields) field = body.U16("a date");
                    mf::FileTime time;
                    if (detail::FileTimeFromDtr(dtr, time)) mirrored.push_back({detail::kPrClientSubmitTime, time});
                }
                break;
            case kAttRecipTable: {
                std::uint32_t rows = body.U32("the recipient count");
                if (rows > limits.maxRecipients) throw Failure{mf::ErrorCode::kTooLarge, "too many recipients"};
                // Each row starts with its own 4-byte property count, which bounds rows by the
                // bytes left.
                if (rows > body.Left() / 4) Corrupt("a recipient count larger than the table");
                for (std::uint32_t i = 0; i < rows; ++i) out.recipients.push_back({properties.List(body)});
                break;
            }
            case kAttMsgProps: {
                mf::PropertyList list = properties.List(body);
                for (mf::Property& p : list) out.properties.push_back(std::move(p));
                break;
            }
            // Attributes such as attDateModified, attPriority and attTnefVersion are checksummed
            // but not recorded.
            default: break;
        }
    }
    for (mf::Property& p : mirrored) Fill(out.properties, std::move(p));
    for (std::size_t i = 0; i < out.attachments.size(); ++i)
        for (mf::Property& p : attachmentMirrors[i]) Fill(out.attachments[i].properties, std::move(p));
}

}  // namespace

mf::Status ReadTnef(std::span<const std::uint8_t> stream, mf::Message& out, StreamInfo* info,
                    const ReadLimits& limits) noexcept {
    // out is cleared before reading and again on failure, so a caller sees either a complete
    // record or an empty one. info is written only on success.
    out = {};
    StreamInfo local;
    try {
        Read(stream, out, local, limits);
        if (info) *info = local;
        return mf::Status::Ok();
    } catch (const Failure& failure) {
        out = {};
        return {failure.code, failure.why};
    } catch (const std::bad_alloc&) {
        out = {};
        return {mf::ErrorCode::kOutOfMemory, "out of memory"};
    }
}

}  // namespace ov::tnef
