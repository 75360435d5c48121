// The bytes the writer lays down, checked against the published examples of
// MS-OXMSG, MS-OXCDATA and MS-CFB.
#include <gtest/gtest.h>

#include <cstring>

#include "byte_io.h"
#include "cfb.h"
#include "msg_names.h"
#include "test_support.h"

namespace msgtest {
namespace {

using ov::msgfile::detail::LoadU16;
using ov::msgfile::detail::LoadU32;
using ov::msgfile::detail::LoadU64;
namespace cfb = ov::msgfile::cfb;

// Keeps only the hex digits of the text and reads them in pairs, so spaces and grouping inside the
// literals are free. For example, "08000000 12" gives 08 00 00 00 12. A trailing odd digit is
// dropped.
Bytes Hex(std::string_view text) {
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Returns exactly what PutUtf16 appends. Where the tests need a terminator, they add the zero
// bytes themselves.
Bytes Utf16Bytes(std::u16string_view text) {
    Bytes bytes;
    ov::msgfile::detail::PutUtf16(bytes, text);
    return bytes;
}

// A built file opened with the compound-file reader, with path lookups.
class OpenedFile {
public:
    // A failed Open is recorded with EXPECT rather than ASSERT, so the test keeps running and
    // later lookups report their own failures.
    explicit OpenedFile(Bytes bytes) : bytes_(std::move(bytes)) {
        Status status = reader_.Open(bytes_, 100000);
        EXPECT_TRUE(status) << status.message;
    }
    // "a/b/c" -> directory index, or kNoStream.
    std::uint32_t Find(std::string_view path) const {
        // The walk starts at entry 0, the root, and looks up one path segment per step. Each char
        // is widened to one UTF-16 unit, so paths must be ASCII. For "a/b", the first pass looks
        // up "a" and leaves "b"; the second looks up "b" and leaves nothing. An empty path returns
        // the root itself.
        std::uint32_t at = 0;
        // The walk stops as soon as one segment is missing, so a miss anywhere returns kNoStream.
        while (!path.empty() && at != cfb::kNoStream) {
            auto slash = path.find('/');
            std::string_view part = path.substr(0, slash);
            at = reader_.Find(at, std::u16string(part.begin(), part.end()));
            // Without a slash this was the last segment, so the path becomes empty and the loop
            // ends.
            path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        }
        return at;
    }
    bool Has(std::string_view path) const { return Find(path) != cfb::kNoStream; }
    // A missing path returns empty bytes together with a recorded failure. An existing empty
    // stream returns empty bytes with no failure, so callers can tell the two apart.
    Bytes Stream(std::string_view path) {
        Bytes out;
        std::uint32_t index = Find(path);
        EXPECT_NE(index, cfb::kNoStream) << path;
        if (index != cfb::kNoStream) {
            Status status = reader_.ReadStream(index, out);
            EXPECT_TRUE(status) << path << ": " << status.message;
        }
        return out;
    }
    const Bytes& bytes() const { return bytes_; }
    const cfb::Reader& reader() const { return reader_; }

private:
    Bytes bytes_;
    cfb::Reader reader_;
};

// On failure, the failure is recorded and whatever BuildMsgFile left in out is returned.
Bytes Build(const Message& message, const WriteOptions& options = {}) {
    Bytes out;
    Status status = BuildMsgFile(message, out, options);
    EXPECT_TRUE(status) << status.message;
    return out;
}

// One 16-byte entry of a property stream, by tag.
struct PropertyEntry {
    std::uint32_t flags = 0;
    std::uint64_t value = 0;
};
// Skips the header, whose size is 32 at the top level and 8 in recipient and attachment storages.
// It then steps through 16-byte entries: tag at offset 0, flags at 4, and the 8-byte value at 8. A
// trailing partial entry is ignored, and the first match wins.
std::optional<PropertyEntry> EntryFor(const Bytes& stream, std::size_t header, PropTag tag) {
    for (std::size_t at = header; at + 16 <= stream.size(); at += 16)
        if (LoadU32(stream.data() + at) == tag)
            return PropertyEntry{LoadU32(stream.data() + at + 4), LoadU64(stream.data() + at + 8)};
    return std::nullopt;
}

TEST(RtfCrc, MatchesPublishedCheckValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(RtfCrc32(Bytes(digits.begin(), digits.end())), 0x2DFD2D88u);
    EXPECT_EQ(RtfCrc32(Utf16Bytes(u"x-mailer")), 0xFF504E89u);
    // The CRC of empty input is 0.
    EXPECT_EQ(RtfCrc32(Bytes{}), 0u);
    // The published bucket of "x-mailer" in the GUID stream's first GUID.
    EXPECT_EQ(ov::msgfile::detail::BucketStreamId(0xFF504E89u, 3, NameKind::kString), 0x100Fu);
    // Internet header names hash lower-cased.
    EXPECT_EQ(ov::msgfile::detail::NameCrc(u"X-Mailer", kPsInternetHeaders), 0xFF504E89u);
}

TEST(NamedPropertyLayout, PublicStringNamesMatchWorkedExample) {
    Message m;
    m.namedProperties = {{0x9000, kPsPublicStrings, NameKind::kString, 0, u"Keywords"},
                         {0x9001, kPsPublicStrings, NameKind::kString, 0, u"MyFlag"}};
    m.properties = {{MakeTag(0x9000, kPtUnicode), std::u16string(u"fax")},
                    {MakeTag(0x9001, kPtBoolean), true}};
    OpenedFile file(Build(m));
    // Both names use kPsPublicStrings, and the GUID stream stays empty.
    EXPECT_TRUE(file.Stream("__nameid_version1.0/__substg1.0_00020102").empty());
    // One 8-byte record per name. The first field is the offset of the name in the string stream.
    // "Keywords" takes a 4-byte length plus 16 bytes, so "MyFlag" starts at 4 + 16 = 0x14.
    EXPECT_EQ(file.Stream("__nameid_version1.0/__substg1.0_00030102"),
              Hex("00 00 00 00 05 00 00 00   14 00 00 00 05 00 01 00"));
    // Each name is stored as a 4-byte byte length followed by its UTF-16 text: 0x10 = 16 for the 8
    // units of "Keywords", and 0x0C = 12 for the 6 of "MyFlag".
    EXPECT_EQ(file.Stream("__nameid_version1.0/__substg1.0_00040102"),
              Hex("10 00 00 00 4b 00 65 00 79 00 77 00 6f 00 72 00 64 00 73 00"
                  "0c 00 00 00 4d 00 79 00 46 00 6c 00 61 00 67 00"));
    // Both string records land in the same bucket stream, 0x1015.
    EXPECT_EQ(file.Stream("__nameid_version1.0/__substg1.0_10150102"),
              Hex("3b 4d da 2e 05 00 00 00   01 71 72 9d 05 00 01 00"));
    // Only the bucket that has records is written.
    for (unsigned id = 0x1000; id < 0x101F; ++id) {
        if (id == 0x1015) continue;
        EXPECT_FALSE(file.Has("__nameid_version1.0/" +
                              ov::msgfile::detail::SubStreamName((id << 16) | 0x0102)));
    }
    // The record ids became 0x8000 and 0x8001 in the file.
    Bytes props = file.Stream("__properties_version1.0");
    EXPECT_TRUE(EntryFor(props, 32, 0x8000001F).has_value());
    ASSERT_TRUE(EntryFor(props, 32, 0x8001000B).has_value());
    // A boolean true is stored inline in the entry's value field as 1.
    EXPECT_EQ(EntryFor(props, 32, 0x8001000B)->value, 1u);
    // The string value of the first name lives in its own substream named after the renumbered
    // tag.
    EXPECT_EQ(file.Stream("__substg1.0_8000001F"), Utf16Bytes(u"fax"));
}

// Five names across three sets; only the two non-public-string GUIDs are written to the GUID
// stream.
TEST(NamedPropertyLayout, NumericNameMatchesWorkedExample) {
    Message m;
    m.namedProperties = {{0x8100, kPsPublicStrings, NameKind::kString, 0, u"Keywords"},
                         {0x8101, kPsPublicStrings, NameKind::kString, 0, u"MyFlag"},
                         {0x8102, kPsetidAddress, NameKind::kId, 0x8083, u""},
                         {0x8103, kPsetidCommon, NameKind::kId, 0x8514, u""},
                         {0x8104, kPsetidAddress, NameKind::kId, 0x80B3, u""}};
    OpenedFile file(Build(m));
    // Each GUID once, in order of first use.
    EXPECT_EQ(file.Stream("__nameid_version1.0/__substg1.0_00020102"),
              Hex("04 20 06 00 00 00 00 00 C0 00 00 00 00 00 00 46"
                  "08 20 06 00 00 00 00 00 C0 00 00 00 00 00 00 46"));
    Bytes entries = file.Stream("__nameid_version1.0/__substg1.0_00030102");
    // Five names give five records of 8 bytes each.
    ASSERT_EQ(entries.size(), 5u * 8);
    // The third record, at bytes 16 to 24, is the 0x8083 id. Its kind field 06 is GUID index 3
    // shifted left by one, and its last two bytes give record index 2.
    EXPECT_EQ(Bytes(entries.begin() + 16, entries.begin() + 24), Hex("83 80 00 00 06 00 02 00"));
    // PSETID_Common is GUID index 4: 4 << 1 = 8.
    EXPECT_EQ(Bytes(entries.begin() + 24, entries.begin() + 32), Hex("14 85 00 00 08 00 03 00"));
    // The worked example's bucket 0x100A holds the numeric record.
    Bytes bucket = file.Stream("__nameid_version1.0/__substg1.0_100A0102");
    bool found = false;
    // The bucket may hold other records, so every 8-byte slot is checked.
    for (std::size_t at = 0; at + 8 <= bucket.size(); at += 8)
        found |=
            Bytes(bucket.begin() + at, bucket.begin() + at + 8) == Hex("83 80 00 00 06 00 02 00");
    EXPECT_TRUE(found);
}

TEST(OneOffEntryId, UnicodeFormMatchesByteExample) {
    auto id = BuildOneOffEntryId(u"Ann", u"FAX", u"Ann@+15551234");
    ASSERT_TRUE(id.has_value());
    // The expected value is a fixed 24-byte prefix followed by the three fields, each in UTF-16
    // with a two-byte NUL.
    Bytes expected = Hex("00 00 00 00 81 2B 1F A4 BE A3 10 19 9D 6E 00 DD 01 0F 54 02 00 00 01 80");
    for (auto text : {u"Ann", u"FAX", u"Ann@+15551234"}) {
        Bytes part = Utf16Bytes(text);
        expected.insert(expected.end(), part.begin(), part.end());
        expected.push_back(0);
        expected.push_back(0);
    }
    EXPECT_EQ(*id, expected);

    // Parsing the built bytes must give back the same fields and flags.
    auto parsed = ParseOneOffEntryId(*id);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->flags, 0x8001);
    EXPECT_EQ(parsed->displayName, u"Ann");
    EXPECT_EQ(parsed->addressType, u"FAX");
    EXPECT_EQ(parsed->emailAddress, u"Ann@+15551234");
}

TEST(OneOffEntryId, AnsiFormAndRejections) {
    // The Unicode bit is passed in the flags here, but the ANSI builder clears it in the output.
    auto id = BuildOneOffEntryIdAnsi("J\xFCrgen", "ORVANE", "J\xFCrgen@+49 30 1234",
                                     kOneOffUnicode | kOneOffNoRichInfo | kOneOffFormatTextOnly);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(Bytes(id->begin() + 20, id->begin() + 24), Hex("00 00 07 00"));  // U bit removed
    // In the ANSI form, each field is single-byte text ending in one zero byte.
    EXPECT_EQ(Bytes(id->begin() + 24, id->end()),
              Hex("4A FC 72 67 65 6E 00 4F 52 56 41 4E 45 00"
                  "4A FC 72 67 65 6E 40 2B 34 39 20 33 30 20 31 32 33 34 00"));
    auto parsed = ParseOneOffEntryId(*id);
    ASSERT_TRUE(parsed.has_value());
    // The parser turns the byte 0xFC back into ü.
    EXPECT_EQ(parsed->displayName, u"Jürgen");
    EXPECT_EQ(parsed->emailAddress, u"Jürgen@+49 30 1234");

    // A NUL inside a field would cut it short: refused.
    EXPECT_FALSE(BuildOneOffEntryId(std::u16string(u"A\0B", 3), u"FAX", u"x").has_value());
    EXPECT_FALSE(BuildOneOffEntryIdAnsi("A", std::string("F\0X", 3), "x").has_value());

    // Truncated anywhere, or from another provider: not a one-off.
    auto full = BuildOneOffEntryId(u"Ann", u"FAX", u"Ann@+15551234");
    ASSERT_TRUE(full.has_value());
    // Every prefix is rejected, from zero bytes up to one byte short.
    for (std::size_t cut = 0; cut < full->size(); ++cut)
        EXPECT_FALSE(ParseOneOffEntryId(std::span(full->data(), cut)).has_value()) << cut;
    Bytes other = *full;
    // Changing the first byte after the leading four zero bytes makes the parser reject the ID.
    other[4] ^= 0xFF;
    EXPECT_FALSE(ParseOneOffEntryId(other).has_value());
}

TEST(MessageLayout, HeadersCountsAndPropertyEntries) {
    Message m = SampleFax();
    OpenedFile file(Build(m));
    const Bytes& bytes = file.bytes();

    // Version 3 header with 512-byte sectors and the mail message class.
    ASSERT_GE(bytes.size(), 1024u);
    // Offset 0x1A is the major version. At 0x1E, a sector shift of 9 gives 1 << 9 = 512-byte
    // sectors. At 0x38, the mini-stream cutoff is 4096.
    EXPECT_EQ(LoadU16(bytes.data() + 0x1A), 3);
    EXPECT_EQ(LoadU16(bytes.data() + 0x1E), 9);
    EXPECT_EQ(LoadU32(bytes.data() + 0x38), 4096u);
    EXPECT_EQ(bytes.size() % 512, 0u);
    const auto clsid = kClsidMailMessage.ToBytes();
    EXPECT_EQ(Bytes(clsid.begin(), clsid.end()),
              Hex("0B 0D 02 00 00 00 00 00 C0 00 00 00 00 00 00 46"));
    // The root directory entry carries the message CLSID.
    EXPECT_EQ(file.reader().entries()[0].clsid, clsid);

    Bytes top = file.Stream("__properties_version1.0");
    // The top-level stream has a 32-byte header followed by whole 16-byte entries.
    ASSERT_GE(top.size(), 32u);
    EXPECT_EQ((top.size() - 32) % 16, 0u);
    EXPECT_EQ(LoadU64(top.data()), 0u);
    EXPECT_EQ(LoadU32(top.data() + 8), 2u);   // next recipient id
    EXPECT_EQ(LoadU32(top.data() + 12), 3u);  // next attachment id
    // Offsets 16 and 20 hold the recipient and attachment counts, which here equal the next ids.
    EXPECT_EQ(LoadU32(top.data() + 16), 2u);
    EXPECT_EQ(LoadU32(top.data() + 20), 3u);
    EXPECT_EQ(LoadU64(top.data() + 24), 0u);

    // 8-bit strings went in as Unicode: size = bytes + 2, no 0x001E anywhere.
    auto subject = EntryFor(top, 32, kPrSubjectW);
    ASSERT_TRUE(subject.has_value());
    // Flags 6 set the readable (2) and writable (4) bits.
    EXPECT_EQ(subject->flags, 6u);
    // The low 32 bits are the byte size including the terminator; a 5-unit subject would give 5 *
    // 2 + 2 = 12. The substream itself holds no terminator.
    EXPECT_EQ(subject->value & 0xFFFFFFFF, kSubjectUtf16.size() * 2 + 2);
    EXPECT_EQ(subject->value >> 32, 0u);
    EXPECT_FALSE(EntryFor(top, 32, kPrSubjectA).has_value());
    EXPECT_EQ(file.Stream("__substg1.0_0037001F"), Utf16Bytes(kSubjectUtf16));
    EXPECT_FALSE(file.Has("__substg1.0_0037001E"));

    auto hasAttach = EntryFor(top, 32, kPrHasAttach);
    ASSERT_TRUE(hasAttach.has_value());
    EXPECT_EQ(hasAttach->value, 1u);
    auto importance = EntryFor(top, 32, kPrImportance);
    ASSERT_TRUE(importance.has_value());
    EXPECT_EQ(importance->value, 2u);
    auto submit = EntryFor(top, 32, kPrClientSubmitTime);
    ASSERT_TRUE(submit.has_value());
    EXPECT_EQ(submit->value, 0x01DB4B0C12345678ull);
    auto mask = EntryFor(top, 32, kPrStoreSupportMask);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->value, kStoreUnicodeOk);

    // Entries sorted by tag.
    for (std::size_t at = 48; at + 16 <= top.size(); at += 16)
        EXPECT_LT(LoadU32(top.data() + at - 16), LoadU32(top.data() + at));

    // Recipient and attachment storages: 8-byte headers, upper-case numbering.
    for (std::string storage : {"__recip_version1.0_#00000000", "__recip_version1.0_#00000001",
                                "__attach_version1.0_#00000000", "__attach_version1.0_#00000002"}) {
        Bytes props = file.Stream(storage + "/__properties_version1.0");
        ASSERT_GE(props.size(), 8u) << storage;
        EXPECT_EQ(LoadU64(props.data()), 0u);
        EXPECT_EQ((props.size() - 8) % 16, 0u);
    }
    // SampleFax has only two recipients, so numbering stops at #00000001.
    EXPECT_FALSE(file.Has("__recip_version1.0_#00000002"));
    Bytes recipient = file.Stream("__recip_version1.0_#00000000/__properties_version1.0");
    auto entryId = EntryFor(recipient, 8, kPrEntryId);
    ASSERT_TRUE(entryId.has_value());
    // For a binary property, the entry's value is its byte length.
    EXPECT_EQ(entryId->value,
              std::get<Bytes>(FindProperty(m.recipients[0].properties, kPrEntryId)->value).size());
    EXPECT_EQ(file.Stream("__recip_version1.0_#00000000/__substg1.0_3002001F"),
              Utf16Bytes(u"ORVANE"));

    // The large attachment: regular sectors, byte for byte.
    const Bytes& big =
        std::get<Bytes>(FindProperty(m.attachments[1].properties, kPrAttachDataBin)->value);
    EXPECT_EQ(file.Stream("__attach_version1.0_#00000001/__substg1.0_37010102"), big);
    Bytes attachment = file.Stream("__attach_version1.0_#00000001/__properties_version1.0");
    auto dataEntry = EntryFor(attachment, 8, kPrAttachDataBin);
    ASSERT_TRUE(dataEntry.has_value());
    // The attachment data entry records the full size of the data.
    EXPECT_EQ(dataEntry->value, big.size());

    // Multi-valued Unicode: length stream plus one NUL-terminated stream per value.
    const PropTag keywords = 0x8006101F;  // "Keywords" is the seventh name
    // The value of a multi-valued entry is the size of its length stream: three values times 4
    // bytes gives 12.
    EXPECT_EQ(EntryFor(top, 32, keywords)->value, 12u);
    // Each 4-byte length counts the terminator. 0x08 is 3 units plus NUL, and 0x12 is 8 units plus
    // NUL.
    EXPECT_EQ(file.Stream("__substg1.0_8006101F"), Hex("08000000 12000000 08000000"));
    // The suffix is the value's zero-based index, so -00000002 is the third value. Its 8 bytes are
    // three UTF-16 units plus the terminator.
    EXPECT_EQ(file.Stream("__substg1.0_8006101F-00000002"), Hex("c9 00 74 00 e9 00 00 00"));
}

TEST(MessageLayout, StorageNumbersAndNamedIdsInSubObjects) {
    Message m;
    m.namedProperties = {{0x9100, kPsPublicStrings, NameKind::kString, 0, u"PageCount"}};
    // Eleven attachments get numbers 0 to 10, and each stores its index under the named property.
    for (int i = 0; i < 11; ++i) {
        Attachment a;
        a.properties = {{kPrAttachNum, std::int32_t{i}},
                        {MakeTag(0x9100, kPtLong), std::int32_t{i}}};
        m.attachments.push_back(a);
    }
    // Seventeen recipients make the last storage #00000010.
    m.recipients.resize(17);
    OpenedFile file(Build(m));
    // Eight upper-case hex digits, counted from 0.
    EXPECT_TRUE(file.Has("__attach_version1.0_#0000000A"));
    EXPECT_FALSE(file.Has("__attach_version1.0_#0000000a"));
    EXPECT_FALSE(file.Has("__attach_version1.0_#0000000B"));
    EXPECT_TRUE(file.Has("__recip_version1.0_#00000010"));
    Bytes top = file.Stream("__properties_version1.0");
    // With no gaps in the numbering, the next ids equal the counts: 17 and 11.
    EXPECT_EQ(LoadU32(top.data() + 8), 17u);
    EXPECT_EQ(LoadU32(top.data() + 12), 11u);
    // A recipient without properties still has its (header-only) stream.
    EXPECT_EQ(file.Stream("__recip_version1.0_#00000003/__properties_version1.0"), Bytes(8, 0));
    // The mapping of the top level serves attachments too.
    Bytes attachment = file.Stream("__attach_version1.0_#0000000A/__properties_version1.0");
    // 0x9100 is the only name, so it becomes 0x8000. With the long type 0x0003, the tag is
    // 0x80000003, and attachment 10 holds the value 10.
    auto named = EntryFor(attachment, 8, 0x80000003);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->value, 10u);
    // Name mapping is written only at the top level.
    EXPECT_FALSE(file.Has("__attach_version1.0_#0000000A/__nameid_version1.0"));
}

TEST(MessageLayout, StringConversionUsesTheGivenCodePage) {
    Message m;
    // The 8-bit subject is given only under the A tag, yet it is stored under the Unicode tag
    // 0x0037001F.
    m.properties = {{kPrSubjectA, std::string("\x80\x9F\xE9\x81")}};
    OpenedFile defaultFile(Build(m));
    // The default conversion gives U+20AC for 0x80, U+0178 for 0x9F and U+00E9 for 0xE9. It keeps
    // 0x81 as U+0081.
    EXPECT_EQ(defaultFile.Stream("__substg1.0_0037001F"), Utf16Bytes(u"\u20AC\u0178\u00E9\u0081"));

    WriteOptions options;
    // A caller-supplied converter replaces the default entirely; here every byte becomes '#'.
    options.ansiToUtf16 = [](std::string_view bytes) { return std::u16string(bytes.size(), u'#'); };
    OpenedFile custom(Build(m, options));
    EXPECT_EQ(custom.Stream("__substg1.0_0037001F"), Utf16Bytes(u"####"));
}

TEST(MessageLayout, EmptyStringsAreWrittenEmptyListsLeftOut) {
    Message m;
    m.properties = {{kPrSubjectW, std::u16string()},
                    {kPrBodyW, std::u16string(u"x")},
                    {kPrMessageClassA, std::string()},
                    {MakeTag(0x6000, kPtMvUnicode), std::vector<std::u16string>{}},
                    {MakeTag(0x6001, kPtBinary), Bytes{}}};
    OpenedFile file(Build(m));
    Bytes top = file.Stream("__properties_version1.0");
    // A string's size counts its terminator: 2 for an empty one.
    for (PropTag tag : {kPrSubjectW, kPrMessageClassW}) {
        auto entry = EntryFor(top, 32, tag);
        ASSERT_TRUE(entry.has_value()) << std::hex << tag;
        EXPECT_EQ(entry->value & 0xFFFFFFFFu, 2u) << std::hex << tag;
    }
    ASSERT_TRUE(file.Has("__substg1.0_0037001F"));
    EXPECT_TRUE(file.Stream("__substg1.0_0037001F").empty());
    // An empty multi-valued list gets no entry at all.
    EXPECT_FALSE(EntryFor(top, 32, MakeTag(0x6000, kPtMvUnicode)).has_value());
    EXPECT_TRUE(EntryFor(top, 32, kPrBodyW).has_value());
    ASSERT_TRUE(EntryFor(top, 32, MakeTag(0x6001, kPtBinary)).has_value());
    // An empty binary value keeps both its entry and an empty substream.
    EXPECT_TRUE(file.Stream("__substg1.0_60010102").empty());
}

// Every sibling tree must be a red-black tree in MS-CFB's name order: black
// root, no red node with a red child, the same number of black nodes on each
// path down.
int BlackHeight(const std::vector<cfb::Entry>& entries, std::uint32_t node, bool parentRed,
                std::string& problem) {
    // A missing child counts as one black leaf. So a lone black node returns 1 + 1 = 2, and a lone
    // red node returns 1.
    if (node == cfb::kNoStream) return 1;
    const cfb::Entry& e = entries[node];
    // Colour 0 is red and any other value is black; the root check below expects 1.
    const bool red = e.color == 0;
    // The problem string keeps only the last violation found and stays empty if the tree is valid.
    if (red && parentRed) problem = "red node under a red parent";
    int left = BlackHeight(entries, e.left, red, problem);
    int right = BlackHeight(entries, e.right, red, problem);
    if (left != right) problem = "unequal black heights";
    // The left height is used after the check, so the returned height is that of a valid subtree
    // only when no problem was recorded.
    return left + (red ? 0 : 1);
}

TEST(CompoundFile, SiblingTreesAreValidRedBlackTrees) {
    // The counts include small trees and values just either side of powers of two, up to 255
    // siblings.
    for (std::size_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 100, 255}) {
        cfb::Builder builder;
        auto storage = builder.AddStorage(cfb::Builder::kRoot, "store");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) {
            // Mixed lengths and cases, so both ordering rules matter.
            std::string name = (i % 3 == 0   ? "s"
                                : i % 3 == 1 ? "Stream"
                                             : "longer_") +
                               std::to_string(count - i);
            // Stream i holds i % 5 bytes, each equal to i, so some streams are empty.
            builder.AddStream(storage, name, Bytes(i % 5, static_cast<std::uint8_t>(i)));
            names.push_back(name);
        }
        Bytes bytes;
        ASSERT_TRUE(builder.Build(kClsidMailMessage, bytes));
        cfb::Reader reader;
        ASSERT_TRUE(reader.Open(bytes, 100000));
        const auto& entries = reader.entries();
        std::uint32_t store = reader.Find(0, u"store");
        ASSERT_NE(store, cfb::kNoStream);
        const auto& children = entries[store].children;
        ASSERT_EQ(children.size(), count);
        // The reader's children list must come back in strictly increasing name order, so no two
        // names compare equal.
        for (std::size_t i = 1; i < children.size(); ++i)
            EXPECT_LT(cfb::CompareNames(entries[children[i - 1]].name, entries[children[i]].name),
                      0);
        std::uint32_t root = entries[store].child;
        EXPECT_EQ(entries[root].color, 1) << count;
        std::string problem;
        // The root is called with parentRed false, since it has no parent; the returned height is
        // not needed.
        BlackHeight(entries, root, false, problem);
        EXPECT_EQ(problem, "") << count << " siblings";
        // And the data comes back.
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t index =
                reader.Find(store, std::u16string(names[i].begin(), names[i].end()));
            ASSERT_NE(index, cfb::kNoStream);
            Bytes data;
            ASSERT_TRUE(reader.ReadStream(index, data));
            EXPECT_EQ(data, Bytes(i % 5, static_cast<std::uint8_t>(i)));
        }
    }
}

TEST(CompoundFile, NameOrderIsLengthThenUpperCase) {
    // The shorter name sorts first whatever its letters.
    EXPECT_LT(cfb::CompareNames(u"Zz", u"aaa"), 0);
    // Names of equal length compare case-insensitively.
    EXPECT_EQ(cfb::CompareNames(u"abc", u"ABC"), 0);
    EXPECT_LT(cfb::CompareNames(u"abc", u"ABD"), 0);
    // The names have the same length and 'B' matches, so the second characters decide the order
    // after upper-casing.
    EXPECT_GT(cfb::CompareNames(u"b_", u"BA"), 0);  // '_' (0x5F) after 'A' (0x41)
}

}  // namespace
}  // namespace msgtest
