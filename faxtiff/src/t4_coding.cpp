// Group 3 one-dimensional coding. The encoder finds runs 64 pixels at a time
// (count trailing zeros on the changes of a word) and emits each run, make-up
// and terminating code together, with one look-up.
// The decoder takes the next 15 code bits from a 64-bit reservoir to a table
// that resolves as many short codes as they hold at once, and anything else
// through a 13-bit table; all tables are computed by the compiler from the
// code tables, and the decoder gives exactly the results of walking the code
// tree one bit at a time (DecodeLineReference).
#include "faxtiff/t4_coding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "t4_codes.h"

namespace faxtiff {
namespace {

constexpr int kLinePixels = FAX_LINE_PIXELS;
constexpr int kLineBytes = FAX_LINE_BYTES;
// Any pixel count above a full line behaves the same; capping it keeps an
// endless stream of make-up codes from overflowing the count.
constexpr int kOverLongCount = kLinePixels + 1;

constexpr std::array<std::uint8_t, 256> MakeBitReverse() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        int reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (i & (1 << bit)) reversed |= 0x80 >> bit;
        }
        table[i] = static_cast<std::uint8_t>(reversed);
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kBitReverse = MakeBitReverse();

// ------------------------------------------------------------------ encoder

// A code turned round so that it can be shifted into a least-significant-
// bit-first accumulator.
struct LsbCode {
    std::uint16_t bits = 0;
    std::uint8_t length = 0;
};

constexpr LsbCode ToLsbFirst(t4::Code code) {
    LsbCode out;
    out.length = code.length;
    for (int i = 0; i < code.length; ++i) {
        if (code.bits & (1u << (code.length - 1 - i))) out.bits |= static_cast<std::uint16_t>(1u << i);
    }
    return out;
}

struct EncoderTables {
    LsbCode terminating[2][64];  // [white][run]
    LsbCode makeUp[2][40];       // [white][run / 64 - 1], 64 to 2560
};

constexpr EncoderTables MakeEncoderTables() {
    EncoderTables t{};
    for (int run = 0; run < 64; ++run) {
        t.terminating[1][run] = ToLsbFirst(t4::kWhiteTerminating[run]);
        t.terminating[0][run] = ToLsbFirst(t4::kBlackTerminating[run]);
    }
    for (int i = 0; i < 27; ++i) {
        t.makeUp[1][i] = ToLsbFirst(t4::kWhiteMakeUp[i]);
        t.makeUp[0][i] = ToLsbFirst(t4::kBlackMakeUp[i]);
    }
    for (int i = 0; i < 13; ++i) {
        t.makeUp[1][27 + i] = ToLsbFirst(t4::kExtendedMakeUp[i]);
        t.makeUp[0][27 + i] = ToLsbFirst(t4::kExtendedMakeUp[i]);
    }
    return t;
}
constexpr EncoderTables kEncoder = MakeEncoderTables();

// Eight bytes of a line with pixel i in bit i: the bytes in order from the
// least significant one, the bits of each byte turned round. Runs are then
// found from the least significant bit, where clearing the lowest set bit
// takes one subtraction that does not wait for the bit's position.
std::uint64_t LoadPixels64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    value = ((value >> 1) & 0x5555555555555555u) | ((value & 0x5555555555555555u) << 1);
    value = ((value >> 2) & 0x3333333333333333u) | ((value & 0x3333333333333333u) << 2);
    return ((value >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((value & 0x0F0F0F0F0F0F0F0Fu) << 4);
}

// The codes of every run length 0 to 2623 in one word each, computed by the
// compiler from the code tables: the make-up code (for 64 and more)
// followed by the terminating code, least significant bit first in the low
// half (at most 27 bits), the length in the high half, where taking either
// half costs no mask.
struct RunCodes {
    std::uint64_t code[2 * (t4::kLongestRun + 1)] = {};  // [run * 2 + white]

    constexpr RunCodes() {
        for (int colour = 0; colour < 2; ++colour) {
            for (int run = 0; run <= t4::kLongestRun; ++run) {
                std::uint32_t bits = 0;
                int length = 0;
                if (run >= 64) {
                    const LsbCode makeUp = kEncoder.makeUp[colour][run / 64 - 1];
                    bits = makeUp.bits;
                    length = makeUp.length;
                }
                const LsbCode terminating = kEncoder.terminating[colour][run % 64];
                bits |= static_cast<std::uint32_t>(terminating.bits) << length;
                length += terminating.length;
                code[run * 2 + colour] = bits | (static_cast<std::uint64_t>(length) << 32);
            }
        }
    }
};

constexpr RunCodes kRuns{};

constexpr int LongestRunCode() {
    int longest = 0;
    for (const std::uint64_t code : kRuns.code) longest = std::max(longest, static_cast<int>(code >> 32));
    return longest;
}
static_assert(LongestRunCode() <= 27, "the bit writers take codes of at most 27 bits");

// Collects code bits least significant bit first. Checked, it stores them
// 32 at a time within the capacity. Unchecked, it relies on the caller
// having room for the longest possible result and 8 bytes more: every code
// is followed by a store of 8 bytes, of which the whole bytes count, so that
// no branch depends on the lengths of the codes (a halftone's runs would
// make it unpredictable).
template <bool kChecked>
class LsbBitWriter {
public:
    LsbBitWriter(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

    bool Put(std::uint64_t code) {
        bits_ |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) << count_;
        count_ += static_cast<int>(code >> 32);
        if constexpr (!kChecked) {
            // Fewer than 8 bits were waiting and a code has at most 27: at
            // most 4 whole bytes are done.
            StoreLittleEndian(out_ + position_, bits_, 8);
            const int done = count_ >> 3;
            position_ += static_cast<std::size_t>(done);
            bits_ >>= 8 * done;
            count_ &= 7;
            return true;
        }
        if (count_ >= 32) {
            if (kChecked && position_ + 4 > capacity_) return false;
            StoreLittleEndian(out_ + position_, bits_, 4);
            position_ += 4;
            bits_ >>= 32;
            count_ -= 32;
        }
        return true;
    }

    // Fill bits up to the byte boundary, then 0x00 0x80: four more fill bits
    // and an EOL that ends on the byte boundary.
    int FinishWithEol() {
        const std::size_t pending = static_cast<std::size_t>((count_ + 7) / 8);
        if (position_ + pending + 2 > capacity_) return -1;
        for (std::size_t i = 0; i < pending; ++i) out_[position_++] = static_cast<std::uint8_t>(bits_ >> (8 * i));
        out_[position_++] = 0x00;
        out_[position_++] = 0x80;
        return static_cast<int>(position_);
    }

private:
    static void StoreLittleEndian(std::uint8_t* to, std::uint64_t value, std::size_t bytes) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(to, &value, bytes);
        } else {
            for (std::size_t i = 0; i < bytes; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t position_ = 0;
    std::uint64_t bits_ = 0;
    int count_ = 0;
};

// Runs are found 64 pixels at a time: a pixel that differs from the one
// before it (the pixel before the line counts as white) starts a new run;
// the changes of a word are taken lowest bit first (count trailing zeros).
// kShortLine: the line has no more pixels than the longest run that can be
// coded, so that no run needs checking.
template <bool kChecked, bool kShortLine>
int EncodeRuns(const std::uint8_t* line, std::size_t lineBytes, std::uint8_t* out, std::size_t capacity) {
    const RunCodes& runs = kRuns;
    LsbBitWriter<kChecked> writer(out, capacity);
    // Where the current run started, in pixels from the first pixel of the
    // word at `byte` (negative, in wrapping arithmetic, when in an earlier
    // word): a run is then the distance between two bits of the same word.
    std::size_t runStart = 0;
    std::size_t colour = 1;  // white; word-sized, as it takes part in an index
    std::uint64_t previous = 1;
    std::size_t byte = 0;
    for (; byte < lineBytes; byte += 8, runStart -= 64) {
        // Stretches in the colour of the pixel before them hold no change.
        const std::uint64_t uniform = previous != 0 ? ~std::uint64_t{0} : 0;
        while (byte + 16 <= lineBytes) {
            std::uint64_t first;
            std::uint64_t second;
            std::memcpy(&first, line + byte, 8);
            std::memcpy(&second, line + byte + 8, 8);
            if (((first ^ uniform) | (second ^ uniform)) != 0) break;
            byte += 16;
            runStart -= 128;
        }
        if (byte >= lineBytes) break;
        std::uint64_t word;
        const std::size_t available = lineBytes - byte;
        if (available >= 8) [[likely]] {
            word = LoadPixels64(line + byte);
        } else {
            std::uint8_t tail[8] = {};
            std::memcpy(tail, line + byte, available);
            word = LoadPixels64(tail);
            // Padding in the colour of the last pixel starts no run.
            if ((word >> (8 * available - 1)) & 1) word |= ~std::uint64_t{0} << (8 * available);
        }
        std::uint64_t changes = word ^ ((word << 1) | previous);
        previous = word >> 63;
        while (changes != 0) {
            const auto bit = static_cast<unsigned>(std::countr_zero(changes));
            changes &= changes - 1;
            const std::size_t run = bit - runStart;
            if (!kShortLine && run > static_cast<std::size_t>(t4::kLongestRun)) return -1;
            if (!writer.Put(runs.code[run * 2 + colour])) return -1;
            runStart = bit;
            colour ^= 1;
        }
    }
    if (lineBytes > 0) {
        const std::size_t run = lineBytes * 8 - (byte * 8 + runStart);
        if (run > static_cast<std::size_t>(t4::kLongestRun)) return -1;
        if (!writer.Put(runs.code[run * 2 + colour])) return -1;
    }
    return writer.FinishWithEol();
}

// --------------------------------------------------------------- code tree

enum LeafKind : std::uint8_t { kLeafRun, kLeafMakeUp, kLeafEol, kLeafInvalid, kLeafZeroRun };

constexpr int kMaxNodes = 512;
constexpr int kTableBits = 13;  // the longest code (black make-up) has 13 bits
// Several short codes at once: 15 bits hold three codes of a halftone's
// one-pixel runs (white 6 bits, black 3) where 12 hold two. 128 KB a colour,
// of which a page touches few lines.
constexpr int kFastBits = 15;
// The fast table needs this many code bits at hand, the full table its 13.
constexpr int kLookupBits = kFastBits > kTableBits ? kFastBits : kTableBits;
constexpr int kPatternPixels = 16;
// The codes of an empty line, white 1728 then white 0, as they arrive.
constexpr std::uint32_t kWhiteLineCodes =
    ToLsbFirst(t4::kWhiteMakeUp[26]).bits |
    (static_cast<std::uint32_t>(ToLsbFirst(t4::kWhiteTerminating[0]).bits) << t4::kWhiteMakeUp[26].length);
static_assert(t4::kWhiteMakeUp[26].length + t4::kWhiteTerminating[0].length == 17);
// An empty line as the encoder writes it from a byte boundary, five bytes
// read as a little-endian number: its 17 code bits, 22 zeros (seven fill
// bits, the four of the EOL's first byte and its eleven) and the EOL's 1.
constexpr std::uint64_t kBlankLineBytes = kWhiteLineCodes | (std::uint64_t{1} << 39);
constexpr int kBlankLineLength = kEmptyLineCodedBytes;
static_assert(kBlankLineBytes >> (8 * kBlankLineLength) == 0);

struct Node {
    // >= 0: index of the next node; < 0: a leaf, -1 - (kind << 12 | run).
    int child[2] = {0, 0};
};

constexpr int Leaf(LeafKind kind, int run) { return -1 - ((static_cast<int>(kind) << 12) | run); }
constexpr LeafKind LeafKindOf(int value) { return static_cast<LeafKind>((-1 - value) >> 12); }
constexpr int LeafRunOf(int value) { return (-1 - value) & 0xFFF; }

// run in bits 0 to 11, kind in 12 to 15, length in 16 to 20: one load.
struct TableEntry {
    std::uint32_t packed;
    constexpr TableEntry(std::uint32_t run = 0, std::uint32_t kind = 0, std::uint32_t length = 0)
        : packed(run | (kind << 12) | (length << 16)) {}
    constexpr int Run() const { return static_cast<int>(packed & 0xFFF); }
    constexpr int Kind() const { return static_cast<int>((packed >> 12) & 0xF); }
    constexpr int Length() const { return static_cast<int>(packed >> 16); }
};

// An entry of the fast table: what the next code bits hold when they start
// with codes the hot loop can take at once. The code bits taken are in bits
// 0 to 5, where a shift finds them without masking; the colour that follows
// (1 = white) is in bit 15, where it selects the half of the table for the
// next look-up; bits 13 and 14 hold the kind:
//  kFastPattern: one or more terminating codes, colours alternating, of at
//    most 16 pixels together: their number in bits 7 to 11 and the pixels
//    themselves from bit 31 down (the first pixel in bit 31, 1 = white);
//  kFastRun: one longer terminating code or a make-up code, the run in bits
//    16 to 31;
//  kFastOther: a code longer than the index, an EOL or an invalid code; the
//    full table decides.
enum FastKind : std::uint32_t { kFastOther = 0, kFastPattern = 1, kFastRun = 2 };
constexpr int kFastColourBit = 15;
constexpr int kFastKindShift = 13;
static_assert(kFastColourBit == kFastBits, "the colour after the codes picks the half of the table");
constexpr std::uint32_t kWhiteBit = 1u << kFastColourBit;
constexpr std::uint32_t FastEntry(FastKind kind, std::uint32_t value, std::uint32_t pixels,
                                  std::uint32_t length, int nextColour) {
    return length | (pixels << 7) | (static_cast<std::uint32_t>(nextColour) << kFastColourBit) |
           (static_cast<std::uint32_t>(kind) << kFastKindShift) | (value << 16);
}

struct CodeTree {
    Node nodes[kMaxNodes];
    int nodeCount = 1;  // node 0 is the root

    constexpr void Insert(t4::Code code, int leaf) {
        int node = 0;
        for (int i = code.length - 1; i > 0; --i) {
            const int bit = (code.bits >> i) & 1;
            int& next = nodes[node].child[bit];
            if (next == 0) next = nodeCount++;
            node = next;
        }
        nodes[node].child[code.bits & 1] = leaf;
    }

    // Eleven 0 bits lead to a node that absorbs further 0 bits and ends in
    // EOL at the first 1 bit. Every other unused branch is an invalid code,
    // among them the extended make-up codes (0000000 1...).
    constexpr void Complete() {
        int node = 0;
        for (int zeros = 1; zeros <= 11; ++zeros) {
            int& next = nodes[node].child[0];
            if (next == 0) next = nodeCount++;
            node = next;
        }
        nodes[node].child[0] = node;
        nodes[node].child[1] = Leaf(kLeafEol, 0);
        for (int i = 0; i < nodeCount; ++i) {
            for (int& child : nodes[i].child) {
                if (child == 0) child = Leaf(kLeafInvalid, 0);
            }
        }
    }
};

// Every table of the decoder, computed by the compiler from the code tables
// of t4_codes.h:
//  - tree: the code tree of each colour, which the reference decoder walks;
//  - table: indexed by the next 13 code bits (first bit in bit 0); walking
//    the tree along an index gives the first leaf it meets and so the code,
//    its kind and its length; an index of 13 0 bits is the start of an EOL;
//  - fast: indexed by the colour and the next 15 code bits; as many codes as
//    table finds one after the other in them, switching colour after each
//    terminating code, while they are terminating codes of 16 pixels
//    together, else the first code alone when it is short enough.
struct DecoderTables {
    CodeTree tree[2];  // [white]
    TableEntry table[2][1 << kTableBits];
    std::uint32_t fast[2 << kFastBits];  // [white << kFastBits | next bits]

    constexpr DecoderTables() {
        for (int run = 0; run < 64; ++run) {
            tree[1].Insert(t4::kWhiteTerminating[run], Leaf(kLeafRun, run));
            tree[0].Insert(t4::kBlackTerminating[run], Leaf(kLeafRun, run));
        }
        for (int i = 0; i < 27; ++i) {
            tree[1].Insert(t4::kWhiteMakeUp[i], Leaf(kLeafMakeUp, 64 * (i + 1)));
            tree[0].Insert(t4::kBlackMakeUp[i], Leaf(kLeafMakeUp, 64 * (i + 1)));
        }
        for (int colour = 0; colour < 2; ++colour) {
            tree[colour].Complete();
            FillTable(colour, 0, 0, 0);
        }
        for (int colour = 0; colour < 2; ++colour) {
            for (std::uint32_t index = 0; index < (1u << kFastBits); ++index) {
                fast[(static_cast<std::uint32_t>(colour) << kFastBits) | index] = MakeFastEntry(colour, index);
            }
        }
    }

    // Fills every index whose low `depth` bits lead from the root to node.
    constexpr void FillTable(int colour, int node, int depth, std::uint32_t prefix) {
        if (depth == kTableBits) {
            table[colour][prefix] = TableEntry{0, kLeafZeroRun, kTableBits};
            return;
        }
        for (std::uint32_t bit = 0; bit < 2; ++bit) {
            const int next = tree[colour].nodes[node].child[bit];
            const std::uint32_t path = prefix | (bit << depth);
            if (next >= 0) {
                FillTable(colour, next, depth + 1, path);
                continue;
            }
            const TableEntry entry(static_cast<std::uint32_t>(LeafRunOf(next)),
                                   static_cast<std::uint32_t>(LeafKindOf(next)),
                                   static_cast<std::uint32_t>(depth + 1));
            for (std::uint32_t high = 0; high < (1u << (kTableBits - depth - 1)); ++high) {
                table[colour][path | (high << (depth + 1))] = entry;
            }
        }
    }

    constexpr std::uint32_t MakeFastEntry(int colour, std::uint32_t index) const {
        const TableEntry first = table[colour][index & ((1u << kTableBits) - 1)];
        if (first.Length() > kFastBits || first.Kind() > kLeafMakeUp) return FastEntry(kFastOther, 0, 0, 0, colour);
        if (first.Kind() == kLeafMakeUp || first.Run() > kPatternPixels) {
            return FastEntry(kFastRun, static_cast<std::uint32_t>(first.Run()), 0,
                             static_cast<std::uint32_t>(first.Length()),
                             first.Kind() == kLeafRun ? colour ^ 1 : colour);
        }
        std::uint32_t pattern = 0;
        int pixels = 0;
        int used = 0;
        int current = colour;
        for (;;) {
            // Bits past the 15 are unknown: a code counts only when it ends
            // within them.
            const TableEntry next = table[current][(index >> used) & ((1u << kTableBits) - 1)];
            if (next.Kind() != kLeafRun || used + next.Length() > kFastBits ||
                pixels + next.Run() > kPatternPixels) {
                break;
            }
            const std::uint32_t ink = current == 1 ? (1u << next.Run()) - 1 : 0;
            pattern = (pattern << next.Run()) | ink;
            pixels += next.Run();
            used += next.Length();
            current ^= 1;
        }
        return FastEntry(kFastPattern, pattern << (kPatternPixels - pixels), static_cast<std::uint32_t>(pixels),
                         static_cast<std::uint32_t>(used), current);
    }
};

constexpr DecoderTables kDecoder{};

}  // namespace

namespace {

// Writes a line's pixels run by run into a line buffer with eight bytes to
// spare. The caller counts the pixels written (`at`, the position of the
// next one); the pixels of the byte being filled wait in a word (pixel
// at & ~7 in the most significant bit, every bit after pixel `at` 0). After
// each run the whole word is stored at that byte and shifted by the bytes
// finished, so that a run costs no branch on where a byte or a word ends.
class PixelWriter {
public:
    static constexpr int kSpare = 8;

    explicit PixelWriter(std::uint8_t* line) : line_(line) {}

    // Up to 16 pixels, left-aligned in the top 16 bits of `pattern`.
    [[gnu::always_inline]] void PutPattern(std::uint64_t pattern, int at, int count) {
        pending_ |= pattern >> (at & 7);
        Store(at, at + count);
    }

    // colour: all ones for white, 0 for black.
    [[gnu::always_inline]] void Put(int run, std::uint64_t colour, int at) {
        if (run > 56) [[unlikely]] {
            // To the byte boundary, whole bytes, then what is left.
            const int head = (8 - (at & 7)) & 7;
            PutShort(head, colour, at);
            at += head;
            run -= head;
            // Whole words, the last one reaching at most 7 bytes past the
            // run (into the spare bytes, or into what later runs overwrite).
            const int whole = run >> 3;
            std::uint8_t* next = line_ + (at >> 3);
            for (int done = 0; done < whole; done += 8) std::memcpy(next + done, &colour, sizeof colour);
            at += 8 * whole;
            run &= 7;
        }
        PutShort(run, colour, at);
    }

    // The whole line white at once (and 1728 pixels written).
    void WhiteLine() {
        std::memset(line_, 0xFF, kLineBytes);
        pending_ = 0;
    }

    // The pixels from `at` on are white; the line goes to out.
    void FinishWhiteInto(std::uint8_t* out, int at) {
        std::uint8_t* next = line_ + (at >> 3);
        if ((at & 7) != 0) *next++ = static_cast<std::uint8_t>((pending_ >> 56) | (0xFFu >> (at & 7)));
        std::memset(next, 0xFF, static_cast<std::size_t>(line_ + kLineBytes - next));
        std::memcpy(out, line_, kLineBytes);
    }

private:
    // At most 56 pixels, so that they fit beside the 7 waiting.
    [[gnu::always_inline]] void PutShort(int run, std::uint64_t colour, int at) {
        const std::uint64_t from = ~std::uint64_t{0} >> (at & 7);
        pending_ |= from & ~(from >> run) & colour;
        Store(at, at + run);
    }

    // Stores the word at the byte of pixel `from` and keeps the pixels of
    // the byte of pixel `to` waiting.
    [[gnu::always_inline]] void Store(int from, int to) {
        std::uint64_t word = pending_;
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(line_ + (from >> 3), &word, sizeof word);
        pending_ <<= (to & ~7) - (from & ~7);  // at most 56
    }

    std::uint8_t* line_;
    std::uint64_t pending_ = 0;
};

// Paints pixels [start, start + length) in the given colour bit by bit.
void PaintBits(std::uint8_t* line, int start, int length, bool white) {
    for (int pixel = start; pixel < start + length; ++pixel) {
        const auto mask = static_cast<std::uint8_t>(0x80u >> (pixel & 7));
        if (white) {
            line[pixel >> 3] |= mask;
        } else {
            line[pixel >> 3] &= static_cast<std::uint8_t>(~mask);
        }
    }
}

// Whether all 1728 pixels are white. The line's 16-byte pieces are ANDed
// together in two registers and compared once at the end: a line with ink
// costs the same few loads, small beside coding its runs, and an empty line
// takes no branch on the way.
[[gnu::always_inline]] inline bool IsWhiteLine(const std::uint8_t* line) {
    static_assert(kLineBytes % 8 == 0);
#if defined(__SSE2__)
    // 216 bytes: thirteen pieces of 16 and a last 8.
    static_assert(kLineBytes % 16 == 8 && kLineBytes / 16 % 2 == 1);
    const auto load = [line](int at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at));
    };
    __m128i even = load(0);
    __m128i odd = load(16);
#pragma GCC unroll 8
    for (int at = 32; at + 32 <= kLineBytes - 8; at += 32) {
        even = _mm_and_si128(even, load(at));
        odd = _mm_and_si128(odd, load(at + 16));
    }
    even = _mm_and_si128(even, load(kLineBytes - 24));
    // The last 8 bytes, twice over.
    __m128i rest = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + kLineBytes - 8));
    rest = _mm_and_si128(_mm_unpacklo_epi64(rest, rest), _mm_and_si128(even, odd));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(rest, _mm_set1_epi32(-1))) == 0xFFFF;
#else
    constexpr int kWords = kLineBytes / 8;
    int word = 0;
    for (; word + 4 <= kWords; word += 4) {
        std::uint64_t block[4];
        std::memcpy(block, line + 8 * word, sizeof block);
        if ((block[0] & block[1] & block[2] & block[3]) != ~std::uint64_t{0}) return false;
    }
    std::uint64_t rest = ~std::uint64_t{0};
    for (; word < kWords; ++word) {
        std::uint64_t value;
        std::memcpy(&value, line + 8 * word, sizeof value);
        rest &= value;
    }
    return rest == ~std::uint64_t{0};
#endif
}

// Writes an empty line's five bytes at `to`, where room bytes may be
// written: as one store of eight (the last three 0, overwritten by the next
// line or left past the end) when there is room for it.
void PutEmptyLine(std::uint8_t* to, std::size_t room) {
    if (room >= sizeof kBlankLineBytes) {
        std::uint64_t bytes = kBlankLineBytes;
        if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
        std::memcpy(to, &bytes, sizeof bytes);
    } else {
        for (int i = 0; i < kBlankLineLength; ++i) to[i] = static_cast<std::uint8_t>(kBlankLineBytes >> (8 * i));
    }
}

void CompleteLine(std::uint8_t* out, int capacity) {
    if (capacity > kLineBytes) std::memset(out + kLineBytes, 0xFF, static_cast<std::size_t>(capacity - kLineBytes));
}

// A line that is not empty, coded run by run. Kept out of line so that the
// empty line's path above it stays a few instructions long.
[[gnu::noinline]] int EncodeLineWithInk(const std::uint8_t* line, std::size_t lineBytes,
                                        std::uint8_t* out, std::size_t capacity) {
    // No run costs more than 6 bits a pixel (a white run of one), the first
    // white run of 0 takes 8 and fill and EOL at most 23: with that much
    // room, and the 8 bytes the unchecked writer stores past its end, no
    // bound needs checking on the way.
    if (lineBytes <= (std::size_t{1} << 24) && capacity >= 6 * lineBytes + 5 + 8) {
        return lineBytes * 8 <= static_cast<std::size_t>(t4::kLongestRun)
                   ? EncodeRuns<false, true>(line, lineBytes, out, capacity)
                   : EncodeRuns<false, false>(line, lineBytes, out, capacity);
    }
    return EncodeRuns<true, false>(line, lineBytes, out, capacity);
}

}  // namespace

const std::uint8_t* BitReverseTable() { return kBitReverse.data(); }

void ReverseBits(std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = kBitReverse[bytes[i]];
}

int EncodeLineLsbFirst(const std::uint8_t* line, std::size_t lineBytes, std::uint8_t* out,
                       std::size_t capacity) {
    if ((line == nullptr && lineBytes != 0) || out == nullptr) return -1;
    // Empty lines, most of a page, are the same five bytes every time.
    if (lineBytes == static_cast<std::size_t>(kLineBytes) && capacity >= kBlankLineLength && IsWhiteLine(line)) {
        PutEmptyLine(out, capacity);
        return kBlankLineLength;
    }
    return EncodeLineWithInk(line, lineBytes, out, capacity);
}

int EncodeEmptyLinesLsbFirst(const std::uint8_t* first, std::size_t stride, int count,
                             std::uint8_t* out, std::size_t capacity) {
    if (first == nullptr || out == nullptr || count <= 0) return 0;
    const std::size_t fit = capacity / kBlankLineLength;
    const int most = fit < static_cast<std::size_t>(count) ? static_cast<int>(fit) : count;
    int line = 0;
    for (; line < most && IsWhiteLine(first + static_cast<std::size_t>(line) * stride); ++line) {
        const std::size_t at = static_cast<std::size_t>(line) * kBlankLineLength;
        PutEmptyLine(out + at, capacity - at);
    }
    return line;
}

// ------------------------------------------------------------------ decoder

void T4LineDecoder::Reset(CodedByteSource source, void* context, bool lsbFirst) {
    source_ = source;
    context_ = context;
    lsbFirst_ = lsbFirst;
    syncNeeded_ = true;
    ended_ = false;
    bits_ = 0;
    bitCount_ = 0;
    readPosition_ = 0;
    readFill_ = 0;
}

// Tops the bit accumulator up to more than 56 bits while coded bytes remain.
bool T4LineDecoder::Refill() {
    while (bitCount_ <= 56) {
        if (readPosition_ == readFill_) {
            if (ended_ || source_ == nullptr) break;
            const int got = source_(context_, block_, kBlockBytes);
            if (got <= 0) {
                ended_ = true;
                break;
            }
            readFill_ = got < kBlockBytes ? got : kBlockBytes;
            readPosition_ = 0;
            if (!lsbFirst_) ReverseBits(block_, static_cast<std::size_t>(readFill_));
        }
        if (readFill_ - readPosition_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, block_ + readPosition_, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            const int take = (64 - bitCount_) >> 3;
            const int filled = bitCount_ + 8 * take;
            const std::uint64_t mask = filled >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << filled) - 1;
            bits_ |= (word << bitCount_) & mask;
            bitCount_ = filled;
            readPosition_ += take;
        } else {
            bits_ |= static_cast<std::uint64_t>(block_[readPosition_++]) << bitCount_;
            bitCount_ += 8;
        }
    }
    return bitCount_ > 0;
}

int T4LineDecoder::NextBit() {
    if (bitCount_ == 0 && !Refill()) return -1;
    const int bit = static_cast<int>(bits_ & 1);
    bits_ >>= 1;
    --bitCount_;
    return bit;
}

T4LineDecoder::Outcome T4LineDecoder::RecognizeSlow(bool white, int& run) {
    const CodeTree& tree = kDecoder.tree[white ? 1 : 0];
    int node = 0;
    for (;;) {
        const int bit = NextBit();
        if (bit < 0) return Outcome::kEndOfData;
        const int next = tree.nodes[node].child[bit];
        if (next >= 0) {
            node = next;
            continue;
        }
        run = LeafRunOf(next);
        switch (LeafKindOf(next)) {
            case kLeafRun: return Outcome::kRun;
            case kLeafMakeUp: return Outcome::kMakeUp;
            case kLeafEol: return Outcome::kEol;
            default: return Outcome::kInvalid;
        }
    }
}

bool T4LineDecoder::SynchronizeSlow() {
    int zeros = 0;
    for (;;) {
        const int bit = NextBit();
        if (bit < 0) return false;
        if (bit == 1) {
            if (zeros >= 11) return true;
            zeros = 0;
        } else {
            ++zeros;
        }
    }
}

// As SynchronizeSlow, a run of 0 bits at a time.
bool T4LineDecoder::Synchronize() {
    int zeros = 0;
    for (;;) {
        if (bitCount_ == 0 && !Refill()) return false;
        if (bits_ == 0) {
            zeros += bitCount_;
            if (zeros > 11) zeros = 11;
            bits_ = 0;
            bitCount_ = 0;
            continue;
        }
        const int trailing = std::countr_zero(bits_);
        zeros += trailing;
        Consume(trailing + 1);
        if (zeros >= 11) return true;
        zeros = 0;
    }
}

// The hot loop keeps the bit reservoir in registers and tops it up from the
// block eight bytes at a time without a branch per byte; it takes the next
// 15 code bits to the fast table, which paints a whole halftone's worth of
// short runs, or one longer run, with one look-up; the reservoir is topped
// up only when it holds fewer than 15 bits. Whatever the fast table leaves
// (EOLs, invalid codes, a line that would grow too long) goes through the
// full table one code at a time, and the last few
// bits of the data through the tree walk, so that every outcome is the tree
// walk's.
int T4LineDecoder::DecodeLine(std::uint8_t* out, int capacity) {
    if (out == nullptr || capacity < kLineBytes) return 0;
    if (syncNeeded_) {
        if (!Synchronize()) return 0;
        syncNeeded_ = false;
    }
    const DecoderTables& tables = kDecoder;
    std::uint8_t line[kLineBytes + PixelWriter::kSpare];
    // The reservoir and the block cursor live in locals while codes are
    // taken, and go back to the members around every slower step.
    std::uint64_t bits = bits_;
    int bitCount = bitCount_;
    const std::uint8_t* cursor = block_ + readPosition_;
    const std::uint8_t* end = block_ + readFill_;
    auto save = [&]() __attribute__((always_inline)) {
        bits_ = bits;
        bitCount_ = bitCount;
        readPosition_ = static_cast<int>(cursor - block_);
    };
    auto load = [&]() __attribute__((always_inline)) {
        bits = bits_;
        bitCount = bitCount_;
        cursor = block_ + readPosition_;
        end = block_ + readFill_;
    };
    // At least 56 bits at hand afterwards while the block holds eight bytes,
    // taken as one word; otherwise Refill goes byte by byte and to the supply.
    auto topUp = [&]() __attribute__((always_inline)) {
        if (end - cursor >= 8) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, cursor, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            const int take = (63 - bitCount) >> 3;
            const int filled = bitCount + 8 * take;  // 56 to 63
            bits |= (word << bitCount) & ((std::uint64_t{1} << filled) - 1);
            bitCount = filled;
            cursor += take;
        } else {
            save();
            Refill();
            load();
        }
    };
    for (;;) {
        // A new line, also after a dropped one. At most 1728 pixels are
        // written, the rest of the line is white.
        PixelWriter pixels(line);
        int count = 0;
        // The colour of the next run where the fast table wants it, in bit
        // kFastColourBit (set for white), so that the next index takes it
        // straight from the entry.
        std::uint32_t colour = kWhiteBit;
        if (bitCount < 48) topUp();
        // Most lines of a page are empty: white 1728 and white 0 at once, and
        // with enough bits at hand their EOL too.
        if (bitCount >= 17 && (bits & 0x1FFFF) == kWhiteLineCodes) {
            bits >>= 17;
            bitCount -= 17;
            // Eleven or more fill and EOL zeros, then the EOL's 1 bit.
            if (bits != 0 && std::countr_zero(bits) >= 11) {
                const int skipped = std::countr_zero(bits) + 1;
                bits = skipped < 64 ? bits >> skipped : 0;
                bitCount -= skipped;
                save();
                std::memset(out, 0xFF, kLineBytes);
                CompleteLine(out, capacity);
                return kLineBytes;
            }
            pixels.WhiteLine();
            count = kLinePixels;
            colour = 0;
        }
        for (;;) {
            Outcome outcome;
            int run;
            if (bitCount < kLookupBits) topUp();
            if (bitCount >= kLookupBits) [[likely]] {
                const std::uint32_t fast =
                    tables.fast[colour | (bits & ((1u << kFastBits) - 1))];
                // The kinds are single bits, each tested on its own.
                if ((fast & (kFastPattern << kFastKindShift)) != 0) {
                    const int painted = static_cast<int>((fast >> 7) & 0x1F);
                    if (count + painted <= kLinePixels) [[likely]] {
                        bits >>= fast & 63;
                        bitCount -= static_cast<int>(fast & 63);
                        pixels.PutPattern((static_cast<std::uint64_t>(fast) >> 16) << 48, count, painted);
                        count += painted;
                        colour = fast & kWhiteBit;
                        continue;
                    }
                } else if ((fast & (kFastRun << kFastKindShift)) != 0) {
                    run = static_cast<int>(fast >> 16);
                    bits >>= fast & 63;
                    bitCount -= static_cast<int>(fast & 63);
                    if (count + run <= kLinePixels) [[likely]] {
                        pixels.Put(run, colour != 0 ? ~std::uint64_t{0} : 0, count);
                        count += run;
                    } else {
                        count = kOverLongCount;
                    }
                    colour = fast & kWhiteBit;
                    continue;
                }
                // One code at a time.
                const TableEntry entry = tables.table[colour >> kFastColourBit][bits & ((1u << kTableBits) - 1)];
                run = entry.Run();
                const int leaf = entry.Kind();
                if (leaf <= kLeafMakeUp) {
                    bits >>= entry.Length();
                    bitCount -= entry.Length();
                    if (count + run <= kLinePixels) {
                        pixels.Put(run, colour != 0 ? ~std::uint64_t{0} : 0, count);
                        count += run;
                    } else {
                        count = kOverLongCount;
                    }
                    if (leaf == kLeafRun) colour ^= kWhiteBit;
                    continue;
                }
                if (leaf == kLeafInvalid) {
                    bits >>= entry.Length();
                    bitCount -= entry.Length();
                    outcome = Outcome::kInvalid;
                } else {
                    // Eleven or more 0 bits: the EOL ends at the next 1 bit.
                    outcome = Outcome::kEol;
                    for (;;) {
                        if (bits != 0) {
                            const int skipped = std::countr_zero(bits) + 1;
                            bits = skipped < 64 ? bits >> skipped : 0;
                            bitCount -= skipped;
                            break;
                        }
                        bits = 0;
                        bitCount = 0;
                        save();
                        const bool more = Refill();
                        load();
                        if (!more) {
                            outcome = Outcome::kEndOfData;
                            break;
                        }
                    }
                }
            } else {
                // The last few bits of the data.
                save();
                outcome = RecognizeSlow(colour != 0, run);
                load();
                if (outcome == Outcome::kRun || outcome == Outcome::kMakeUp) {
                    if (count + run <= kLinePixels) {
                        pixels.Put(run, colour != 0 ? ~std::uint64_t{0} : 0, count);
                        count += run;
                    } else {
                        count = kOverLongCount;
                    }
                    if (outcome == Outcome::kRun) colour ^= kWhiteBit;
                    continue;
                }
            }
            save();
            if (outcome == Outcome::kEol) {
                if (count <= kLinePixels) {
                    pixels.FinishWhiteInto(out, count);
                    CompleteLine(out, capacity);
                    return kLineBytes;
                }
                break;  // an over-long line is dropped
            }
            if (outcome == Outcome::kInvalid) {
                const bool synchronized = Synchronize();
                load();
                if (!synchronized) return 0;
                break;
            }
            // End of data: a complete last line whose EOL is missing (pages
            // written without the closing EOLs) still counts.
            if (count == kLinePixels) {
                pixels.FinishWhiteInto(out, count);
                CompleteLine(out, capacity);
                return kLineBytes;
            }
            return 0;
        }
    }
}

// Empty lines coded as the encoder codes them, one after the other from a
// byte boundary, are the same five bytes each: while the next code bit is
// the first of a byte still in the block, they are passed five bytes at a
// time, without taking them into the reservoir. Anything else (other fill,
// a line that is not empty, the block's last bytes) is left to DecodeLine.
int T4LineDecoder::SkipBlankLines(int limit) {
    if (syncNeeded_ || (bitCount_ & 7) != 0 || readPosition_ * 8 < bitCount_) return 0;
    int position = readPosition_ - bitCount_ / 8;
    int count = 0;
    while (count < limit && position + 8 <= readFill_) {
        std::uint64_t word;
        std::memcpy(&word, block_ + position, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        if ((word & ((std::uint64_t{1} << (8 * kBlankLineLength)) - 1)) != kBlankLineBytes) break;
        position += kBlankLineLength;
        ++count;
    }
    if (count > 0) {
        bits_ = 0;
        bitCount_ = 0;
        readPosition_ = position;
    }
    return count;
}

int T4LineDecoder::DecodeLines(std::uint8_t* out, int lines) {
    if (out == nullptr) return 0;
    int done = 0;
    while (done < lines) {
        std::uint8_t* row = out + static_cast<std::size_t>(done) * kLineBytes;
        // A stretch of empty lines is written white in one go.
        if (const int blank = SkipBlankLines(lines - done); blank > 0) {
            std::memset(row, 0xFF, static_cast<std::size_t>(blank) * kLineBytes);
            done += blank;
            continue;
        }
        if (DecodeLine(row, kLineBytes) != kLineBytes) break;
        ++done;
    }
    return done;
}

int T4LineDecoder::DecodeLineReference(std::uint8_t* out, int capacity) {
    if (out == nullptr || capacity < kLineBytes) return 0;
    if (syncNeeded_) {
        if (!SynchronizeSlow()) return 0;
        syncNeeded_ = false;
    }
    for (;;) {
        int count = 0;
        bool white = true;
        int position = 0;  // writing position in pixels
        bool restart = false;
        while (!restart) {
            int run = 0;
            const Outcome outcome = RecognizeSlow(white, run);
            switch (outcome) {
                case Outcome::kRun:
                case Outcome::kMakeUp:
                    count = count + run > kLinePixels ? kOverLongCount : count + run;
                    if (count <= kLinePixels) {
                        PaintBits(out, position, run, white);
                        position += run;
                    }
                    if (outcome == Outcome::kRun) white = !white;
                    break;
                case Outcome::kEol:
                    if (count <= kLinePixels) {
                        PaintBits(out, position, (8 - (position & 7)) & 7, true);
                        const int nextByte = (position + 7) >> 3;
                        std::memset(out + nextByte, 0xFF, static_cast<std::size_t>(capacity - nextByte));
                        return kLineBytes;
                    }
                    restart = true;
                    break;
                case Outcome::kInvalid:
                    if (!SynchronizeSlow()) return 0;
                    restart = true;
                    break;
                case Outcome::kEndOfData:
                    if (count == kLinePixels) {
                        CompleteLine(out, capacity);
                        return kLineBytes;
                    }
                    return 0;
            }
        }
    }
}

}  // namespace faxtiff
