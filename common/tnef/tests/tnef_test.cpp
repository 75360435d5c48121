// TNEF streams: the bytes the published sample fixes, a fax message read back
// through our reader, two independent readers (ytnef, tnef) reading what we
// write, and the reader's refusals of damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "faxmsg/rtf_codec.h"
#include "ovtnef/tnef.h"

namespace {

namespace fs = std::filesystem;
namespace mf = ov::msgfile;
namespace tnef = ov::tnef;

// Copies the characters as bytes with no terminator, so callers that need a trailing NUL spell it
// inside the string_view, as in Of(std::string("a\0", 2)).
mf::Bytes Of(std::string_view text) { return mf::Bytes(text.begin(), text.end()); }

// A fax as the transport hands it over: class, subject, the fax set's string
// names in PS_PUBLIC_STRINGS plus a numeric name elsewhere, two fax
// recipients, a compressed RTF body and two attachments.
struct Fax {
    // The message fed to the writer; the fields below keep copies of its payloads so readers'
    // output can be compared with them.
    mf::Message message;
    mf::Bytes rtf;
    // The RTF before compression; tnef decompresses the body itself, so its saved body.rtf is
    // compared with this text, not with the compressed bytes.
    std::string rtfText;
    mf::Bytes scan;
    mf::Bytes terms;
};

Fax MakeFax() {
    Fax fax;
    std::string rtf = faxmsg::ConvertTextToRtf("Dear Ann,\r\nthe report.\r\n", 1252);
    fax.rtf = faxmsg::CompressRtf(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()));
    fax.rtfText = rtf;
    // 100000 bytes of a non-repeating-looking pattern, truncated to 8 bits: n=1 gives 131>>3 = 16,
    // n=2 gives 262>>3 = 32.
    for (int n = 0; n < 100000; ++n) fax.scan.push_back(static_cast<std::uint8_t>((n * 131) >> 3));
    fax.terms = Of("Terms and conditions\n");
    mf::Message& m = fax.message;
    // The high word of each tag from 0x8000 to 0x8006 is a named id, and every one of them has an
    // entry in namedProperties below; the writer refuses a named id without a name.
    m.properties = {
        {0x001A001E, std::string("IPM.Note.OVFAX.Submit")},
        {0x0037001E, std::string("Quarterly report")},
        {0x00170003, std::int32_t{1}},
        {0x00390040, mf::FileTime{134000000000000000ull}},
        {0x10090102, fax.rtf},
        {0x0E1F000B, true},
        {0x1000001E, std::string("Dear Ann,\r\nthe report.\r\n")},
        {0x8000001E, std::string("Orvane Extended Properties")},  // OrvaneSign
        {0x8001000B, true},                                                            // HighRes
        {0x8002001E, std::string("Standard")},                                         // TMPLName
        {0x80030040, mf::FileTime{133900000000000000ull}},                             // ScheduleFT
        {0x80040005, 1.5},                                                             // FormMajorVer
        {0x8005000B, false},                                                           // MS_EXCHANGE_01
        {0x80060003, std::int32_t{7}},                                                 // numeric name
        {0x0E1B000B, true},
        {0x007F0102, Of(std::string("<fax.1@orvane>\0", 15))},
    };
    // String names all live in PS_PUBLIC_STRINGS with a numeric id of 0, since a string-kind name
    // carries only its text.
    auto name = [&](std::uint16_t id, std::u16string text) {
        m.namedProperties.push_back({id, mf::kPsPublicStrings, mf::NameKind::kString, 0, std::move(text)});
    };
    name(0x8000, u"OrvaneSign");
    name(0x8001, u"HighRes");
    name(0x8002, u"TMPLName");
    name(0x8003, u"ScheduleFT");
    name(0x8004, u"FormMajorVer");
    name(0x8005, u"MS_EXCHANGE_01");
    // The one numeric name: id 0x8006 maps to LID 0x8582 in PSETID_Common and has no text.
    m.namedProperties.push_back({0x8006, mf::kPsetidCommon, mf::NameKind::kId, 0x8582, {}});
    // Display name and address are the same string for each fax recipient; the tnef test later
    // looks for their bytes in its hex dump of the recipient table.
    for (auto [display, address] : {std::pair{"\"Ann Lee\"@\"Acme\"@555-0100", "\"Ann Lee\"@\"Acme\"@555-0100"},
                                    std::pair{"\"Bob Berg\"@+49 30 1234", "\"Bob Berg\"@+49 30 1234"}}) {
        m.recipients.push_back({{
            {0x3001001E, std::string(display)},
            {0x3002001E, std::string("ORVANE")},
            {0x3003001E, std::string(address)},
            {0x0C150003, std::int32_t{1}},
        }});
    }
    // Each attachment gets its number, file name in two properties, display name, a rendering
    // position of -1 and the data; the 1 in 0x37050003 is the same for both.
    auto attach = [&](const char* file, const mf::Bytes& data, std::int32_t number) {
        m.attachments.push_back({{
            {0x0E210003, number},
            {0x37050003, std::int32_t{1}},
            {0x3704001E, std::string(file)},
            {0x3707001E, std::string(file)},
            {0x3001001E, std::string(file)},
            {0x370B0003, std::int32_t{-1}},
            {0x37010102, data},
        }});
    };
    attach("scan.fax", fax.scan, 0);
    attach("terms.txt", fax.terms, 1);
    return fax;
}

// The reader may return properties in another order than the writer got them, so comparisons sort
// both sides by tag first.
mf::PropertyList Sorted(mf::PropertyList list) {
    std::sort(list.begin(), list.end(), [](const mf::Property& a, const mf::Property& b) { return a.tag < b.tag; });
    return list;
}

mf::Bytes Build(const mf::Message& message) {
    mf::Bytes out;
    mf::Status status = tnef::BuildTnef(message, out);
    // EXPECT rather than ASSERT: a failed build is reported and the caller goes on with whatever
    // the writer left in out.
    EXPECT_TRUE(status.ok()) << status.message;
    return out;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
    std::string text;
    // "%02X " writes three characters plus the NUL, which fits in four bytes.
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02X ", data[i]);
        text += byte;
    }
    // Drops the trailing space so expectations read "78 9F", not "78 9F ".
    if (!text.empty()) text.pop_back();
    return text;
}

std::size_t Find(const mf::Bytes& haystack, const mf::Bytes& needle) {
    auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    // Returns the byte offset of the first match, or npos; an empty needle matches at 0.
    return at == haystack.end() ? std::string::npos : static_cast<std::size_t>(at - haystack.begin());
}

TEST(TnefWriter, OpensLikeThePublishedSample) {
    mf::Message message;
    message.properties = {{0x001A001E, std::string("IPM.Note")},
                          {0x00170003, std::int32_t{1}},
                          {0x0037001E, std::string("Simple subject")}};
    tnef::WriteOptions options;
    // The code page is set explicitly because the sample's bytes include it.
    options.codePage = 1252;
    mf::Bytes out;
    ASSERT_TRUE(tnef::BuildTnef(message, out, options).ok());
    ASSERT_GE(out.size(), 101u);
    // Signature, key, version, code page, class, priority, subject: the
    // sample's bytes, checksums included.
    EXPECT_EQ(Hex(out.data(), 6), "78 9F 3E 22 01 00");
    // Each attribute is 9 header bytes (level, 4-byte id, 4-byte length), its data and a 2-byte
    // checksum, so the slices follow each other: 6 + 15 = 21, 21 + 19 = 40, then a 9-byte header
    // and 24 data bytes end at 73.
    EXPECT_EQ(Hex(out.data() + 6, 15), "01 06 90 08 00 04 00 00 00 00 00 01 00 01 00");
    EXPECT_EQ(Hex(out.data() + 21, 19), "01 07 90 06 00 08 00 00 00 E4 04 00 00 00 00 00 00 E8 00");
    EXPECT_EQ(Hex(out.data() + 40, 9), "01 08 80 07 00 18 00 00 00");
    EXPECT_EQ(std::string(out.begin() + 49, out.begin() + 73), std::string("IPM.Microsoft Mail.Note\0", 24));
    // The checksum of the 24 class bytes that precede it.
    EXPECT_EQ(Hex(out.data() + 73, 2), "31 08");
    EXPECT_EQ(Hex(out.data() + 75, 13), "01 0D 80 04 00 02 00 00 00 02 00 02 00");
    EXPECT_EQ(Hex(out.data() + 88, 9), "01 04 80 01 00 0F 00 00 00");
    EXPECT_EQ(Hex(out.data() + 112, 2), "7A 05");
    // The subject inside the property list, in its published encoding.
    EXPECT_NE(Find(out, {0x1E, 0x00, 0x37, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 'S'}),
              std::string::npos);
}

TEST(TnefWriter, NamedPropertiesCarryTheirSetAndName) {
    mf::Message message;
    // Two named properties whose tags' high words 0x8000 and 0x8001 match the ids of the names
    // below.
    message.properties = {{0x8000000B, true}, {0x8001001E, std::string("Std")}};
    message.namedProperties = {{0x8000, mf::kPsetidCommon, mf::NameKind::kId, 0x8582, {}},
                               {0x8001, mf::kPsPublicStrings, mf::NameKind::kString, 0, u"TMPLName"}};
    mf::Bytes out = Build(message);
    // The published worked encoding of a PSETID_Common LID.
    EXPECT_NE(Find(out, {0x0B, 0x00, 0x00, 0x80, 0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x00, 0x82, 0x85, 0x00, 0x00, 0x01, 0x00,
                         0x00, 0x00}),
              std::string::npos);
    // A string name: kind 1, byte length with the NUL (18), UTF-16, padded to 4.
    mf::Bytes named = {0x1E, 0x00, 0x01, 0x80, 0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x01, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00};
    // Widens each ASCII character to UTF-16LE by adding a zero high byte; "TMPLName" gives 16
    // bytes.
    for (char c : std::string("TMPLName")) named.insert(named.end(), {static_cast<std::uint8_t>(c), 0});
    // The first four zeros are the 2-byte terminator, which makes 18 bytes, and 2 padding bytes,
    // which make 20; the value follows.
    named.insert(named.end(), {0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 'S', 't', 'd', 0});
    EXPECT_NE(Find(out, named), std::string::npos);
}

TEST(TnefWriter, RefusesRecordsItCannotExplain) {
    struct Case {
        const char* what;
        mf::Message message;
    };
    // Each message is aggregate-built; the fourth member holds the named-property list, which is
    // where the duplicate names go in the third case.
    Case cases[] = {
        {"named id without a name", {{{0x8000000B, true}}, {}, {}, {}}},
        {"value of another type", {{{0x0037001E, std::int32_t{3}}}, {}, {}, {}}},
        {"two names for one id",
         {{{0x8000000B, true}},
          {},
          {},
          {{0x8000, mf::kPsPublicStrings, mf::NameKind::kString, 0, u"A"},
           {0x8000, mf::kPsPublicStrings, mf::NameKind::kString, 0, u"B"}}}},
    };
    for (const Case& c : cases) {
        mf::Bytes out;
        mf::Status status = tnef::BuildTnef(c.message, out);
        // Every refusal must carry kInvalidMessage and leave out with no partial stream.
        EXPECT_EQ(status.code, mf::ErrorCode::kInvalidMessage) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST(TnefReader, ReadsBackWhatTheWriterWrote) {
    Fax fax = MakeFax();
    mf::Bytes stream = Build(fax.message);
    mf::Message back;
    tnef::StreamInfo info;
    mf::Status status = tnef::ReadTnef(stream, back, &info);
    ASSERT_TRUE(status.ok()) << status.message;
    // No options are passed, yet the reader must find code page 1252 in the stream, so the
    // writer's default puts it there.
    EXPECT_EQ(info.codePage, 1252u);
    EXPECT_EQ(Sorted(back.properties), Sorted(fax.message.properties));
    // Named properties and recipients are compared in order, unsorted, so the reader must keep
    // their sequence.
    EXPECT_EQ(back.namedProperties, fax.message.namedProperties);
    EXPECT_EQ(back.recipients, fax.message.recipients);
    ASSERT_EQ(back.attachments.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(Sorted(back.attachments[i].properties), Sorted(fax.message.attachments[i].properties)) << i;
}

// One attribute as a stream holds it, checksum included.
void Attribute(mf::Bytes& out, std::uint8_t level, std::uint32_t id, const mf::Bytes& data) {
    out.push_back(level);
    // Id and length are written little-endian, lowest byte first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    // The checksum is the byte sum modulo 65536, low byte first: for "abc", 97 + 98 + 99 = 294 =
    // 0x126, giving 0x26 0x01.
    unsigned sum = 0;
    for (std::uint8_t b : data) sum += b;
    out.push_back(static_cast<std::uint8_t>(sum));
    out.push_back(static_cast<std::uint8_t>(sum >> 8));
}

TEST(TnefReader, MirroredAttributesFillMissingProperties) {
    // A stream of attributes only, as older writers make them: class (in its
    // legacy spelling), subject, date, and one attachment by title and data.
    mf::Bytes stream = {0x78, 0x9F, 0x3E, 0x22, 0x34, 0x12};
    Attribute(stream, 1, tnef::kAttMessageClass, Of(std::string("IPM.Microsoft Mail.Note\0", 24)));
    Attribute(stream, 1, tnef::kAttSubject, Of(std::string("Hello\0", 6)));
    Attribute(stream, 1, tnef::kAttDateSent, {0xD4, 0x07, 0x02, 0x00, 0x11, 0x00, 0x0B, 0x00, 0x19, 0x00, 0x23, 0x00, 0x02, 0x00});
    // Level 2 marks attachment attributes; the rendering data starts the attachment that the title
    // and data then fill.
    Attribute(stream, 2, tnef::kAttAttachRenddata, {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0, 0x20, 0, 0, 0, 0, 0});
    Attribute(stream, 2, tnef::kAttAttachTitle, Of(std::string("a.txt\0", 6)));
    Attribute(stream, 2, tnef::kAttAttachData, Of("abc"));
    mf::Message back;
    tnef::StreamInfo info;
    ASSERT_TRUE(tnef::ReadTnef(stream, back, &info).ok());
    EXPECT_EQ(info.key, 0x1234);
    // No code-page attribute was written, so none is reported.
    EXPECT_FALSE(info.codePage.has_value());
    // The legacy class spelling in the stream must come back as the plain MAPI class.
    EXPECT_EQ(std::get<std::string>(mf::FindProperty(back.properties, 0x001A001E)->value), "IPM.Note");
    EXPECT_EQ(std::get<std::string>(mf::FindProperty(back.properties, 0x0037001E)->value), "Hello");
    // 2004-02-17 11:25:35 as a FILETIME.
    EXPECT_EQ(std::get<mf::FileTime>(mf::FindProperty(back.properties, 0x00390040)->value).ticks,
              (1077017135ull + 11644473600ull) * 10000000ull);
    ASSERT_EQ(back.attachments.size(), 1u);
    const mf::PropertyList& a = back.attachments[0].properties;
    EXPECT_EQ(std::get<std::string>(mf::FindProperty(a, 0x3704001E)->value), "a.txt");
    EXPECT_EQ(std::get<mf::Bytes>(mf::FindProperty(a, 0x37010102)->value), Of("abc"));
    EXPECT_EQ(std::get<std::int32_t>(mf::FindProperty(a, 0x370B0003)->value), -1);
}

// Mutations of a good stream, each with the refusal it must get.
TEST(TnefReader, RefusesDamagedStreams) {
    mf::Message small;
    small.properties = {{0x001A001E, std::string("IPM.Note")}, {0x0037001E, std::string("x")}};
    small.recipients.push_back({{{0x3001001E, std::string("r")}}});
    small.attachments.push_back({{{0x37010102, Of("data")}}});
    // The good stream must read cleanly first, so each failure below comes from its single
    // mutation.
    const mf::Bytes good = Build(small);
    mf::Message back;
    ASSERT_TRUE(tnef::ReadTnef(good, back).ok());

    struct Case {
        const char* what;
        std::function<void(mf::Bytes&)> damage;
        mf::ErrorCode expected;
    };
    auto putU32 = [](mf::Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    Case cases[] = {
        {"empty", [](mf::Bytes& b) { b.clear(); }, mf::ErrorCode::kCorrupt},
        {"signature", [](mf::Bytes& b) { b[0] ^= 1; }, mf::ErrorCode::kCorrupt},
        {"cut in the middle", [](mf::Bytes& b) { b.resize(b.size() / 2); }, mf::ErrorCode::kCorrupt},
        {"cut in the last checksum", [](mf::Bytes& b) { b.pop_back(); }, mf::ErrorCode::kCorrupt},
        {"checksum", [](mf::Bytes& b) { b[20] ^= 0xFF; }, mf::ErrorCode::kCorrupt},
        {"data byte", [](mf::Bytes& b) { b[30] ^= 0x10; }, mf::ErrorCode::kCorrupt},
        {"length past the end", [&](mf::Bytes& b) { putU32(b, 11, 0xFFFFFFF0u); }, mf::ErrorCode::kCorrupt},
        {"unknown level", [](mf::Bytes& b) { b[6] = 7; }, mf::ErrorCode::kCorrupt},
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy so the mutations never add up.
        mf::Bytes bad = good;
        c.damage(bad);
        mf::Status status = tnef::ReadTnef(bad, back);
        EXPECT_EQ(status.code, c.expected) << c.what << ": " << status.message;
        // back held the good read before; the reader must leave it empty on every failure, not
        // half-filled.
        EXPECT_TRUE(back.properties.empty() && back.attachments.empty()) << c.what;
    }

    tnef::ReadLimits tight;
    tight.maxAttachments = 0;
    EXPECT_EQ(tnef::ReadTnef(good, back, nullptr, tight).code, mf::ErrorCode::kTooLarge);
    // Resets to default limits so only one limit is tight at a time.
    tight = {};
    tight.maxRecipients = 0;
    EXPECT_EQ(tnef::ReadTnef(good, back, nullptr, tight).code, mf::ErrorCode::kTooLarge);
    tight = {};
    // One byte under the stream's size is enough to exceed the limit.
    tight.maxStreamBytes = good.size() - 1;
    EXPECT_EQ(tnef::ReadTnef(good, back, nullptr, tight).code, mf::ErrorCode::kTooLarge);
}

// ------------------------------------------------------ independent readers

struct Scratch {
    fs::path dir;
    Scratch() {
        char pattern[] = "/tmp/tnef_test_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
        // literal.
        dir = mkdtemp(pattern);
    }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(dir, ec);
    }
};

std::string Shell(const std::string& command) {
    std::string output;
    // Stderr is merged into the captured text so a failing reader's messages show up in the test's
    // failure output; the exit status is not looked at.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

mf::Bytes Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file yields an empty buffer, so a file the reader did not write fails the
    // comparison instead of throwing.
    return mf::Bytes(std::istreambuf_iterator<char>(in), {});
}

bool Installed(const char* program) {
    // Asks the shell whether the program is on PATH; only a zero exit counts.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void RequireReader(const char* program) {
    if (Installed(program)) return;
    // Under CI a missing reader is a failure; elsewhere the test is only skipped.
    if (std::getenv("CI")) FAIL() << program << " is missing (scripts/deps.sh installs it)";
    GTEST_SKIP() << program << " is missing (scripts/deps.sh installs it)";
}

void Save(const fs::path& path, const mf::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// tnef's dump of a recipient table is its bytes in "0x.." form.
std::string DumpHex(std::string_view text) {
    std::string out;
    char byte[8];
    for (unsigned char c : text) {
        // "0x%02x " is five characters plus the NUL, inside 8; 'O' becomes "0x4f ".
        std::snprintf(byte, sizeof byte, "0x%02x ", c);
        out += byte;
    }
    return out;
}

TEST(TnefReaders, TnefShowsClassNamedPropertiesRecipientsAndTheRtfBody) {
    RequireReader("tnef");
    Fax fax = MakeFax();
    Scratch scratch;
    Save(scratch.dir / "winmail.dat", Build(fax.message));
    const std::string file = (scratch.dir / "winmail.dat").string();
    // Paths are single-quoted for the shell.
    std::string shown = Shell("tnef --debug -t '" + file + "'");
    EXPECT_NE(shown.find("MAPI_MESSAGE_CLASS"), std::string::npos) << shown;
    EXPECT_NE(shown.find("= 'IPM.Note.OVFAX.Submit'"), std::string::npos) << shown;
    // The length counts the terminating NUL: "Orvane Extended Properties" is 26 characters, so 27;
    // "Standard" below is 8, so 9.
    EXPECT_NE(shown.find("name #0: 'OrvaneSign'\n\t#0 [len: 27] = 'Orvane Extended Properties'"), std::string::npos);
    EXPECT_NE(shown.find("name #0: 'TMPLName'\n\t#0 [len: 9] = 'Standard'"), std::string::npos);
    EXPECT_NE(shown.find("name #0: 'HighRes'\n\t#0 [len: 4] = true"), std::string::npos);
    EXPECT_NE(shown.find("GUID: { 0x20329 0x00 0x00 { 0xc0 0x00 0x00 0x00 0x00 0x00 0x00 0x46 }"), std::string::npos);
    EXPECT_NE(shown.find(DumpHex("ORVANE")), std::string::npos);
    EXPECT_NE(shown.find(DumpHex("\"Ann Lee\"@\"Acme\"@555-0100")), std::string::npos);
    EXPECT_NE(shown.find(DumpHex("\"Bob Berg\"@+49 30 1234")), std::string::npos);
    EXPECT_NE(shown.find("scan.fax"), std::string::npos);

    // The compressed RTF body, decompressed by tnef, and the attachments.
    fs::create_directory(scratch.dir / "out");
    // --save-body with --body-pref=r makes tnef decompress the RTF body into body.rtf in the out
    // directory, beside the attachments it extracts.
    std::string extracted = Shell("tnef --overwrite --save-body=body --body-pref=r -C '" +
                                  (scratch.dir / "out").string() + "' '" + file + "'");
    mf::Bytes rtf = Slurp(scratch.dir / "out" / "body.rtf");
    EXPECT_EQ(std::string(rtf.begin(), rtf.end()), fax.rtfText) << extracted;
    EXPECT_EQ(Slurp(scratch.dir / "out" / "scan.fax"), fax.scan) << extracted;
    EXPECT_EQ(Slurp(scratch.dir / "out" / "terms.txt"), fax.terms) << extracted;
}

TEST(TnefReaders, YtnefSavesTheAttachmentsByteForByte) {
    RequireReader("ytnef");
    Fax fax = MakeFax();
    Scratch scratch;
    Save(scratch.dir / "winmail.dat", Build(fax.message));
    fs::create_directory(scratch.dir / "out");
    // ytnef's -f names the directory it saves attachments into, under their file names.
    std::string saved = Shell("ytnef -f '" + (scratch.dir / "out").string() + "' '" +
                              (scratch.dir / "winmail.dat").string() + "'");
    EXPECT_EQ(Slurp(scratch.dir / "out" / "scan.fax"), fax.scan) << saved;
    EXPECT_EQ(Slurp(scratch.dir / "out" / "terms.txt"), fax.terms) << saved;
}

}  // namespace
