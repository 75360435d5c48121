// Lays out a compound file in one pass: FAT sectors, DIFAT sectors, the
// directory, the mini FAT, the mini stream, then every large stream, each
// contiguous. Everything up to the mini stream is built in memory; the large
// streams follow it in order, so they go out piece by piece and a stream
// read from elsewhere is never held whole. The sibling trees are balanced binary trees coloured so that
// they are valid red-black trees (MS-CFB 2.6.4).
#include <algorithm>
#include <cstring>

#include "byte_io.h"
#include "cfb.h"

namespace ov::msgfile::cfb {

using detail::StoreU16;
using detail::StoreU32;
using detail::StoreU64;

// Returns negative, zero or positive like strcmp. Length decides first, so "Zz" sorts before "aaa"
// (2 < 3). Only equal lengths compare unit by unit: "abc" against "ABD" compares 'C' with 'D' and
// gives -1. "Name" and "NAME" give 0, which Build treats as a duplicate.
int CompareNames(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Names here are ASCII; upper-casing a-z is MS-CFB's rule for them.
        auto upper = [](char16_t c) -> char16_t { return (c >= u'a' && c <= u'z') ? c - 32 : c; };
        char16_t x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The root is always nodes_[0], so kRoot (0) is a valid parent from the start, and it becomes
// directory entry 0 in Build.
Builder::Builder() {
    Node root;
    root.name = u"Root Entry";
    root.type = EntryType::kRoot;
    nodes_.push_back(std::move(root));
}

// Each byte of name is widened to its own char16_t code unit. parent must be kRoot or an id
// returned earlier. Checks on name length and duplicates wait until Build. Elements are reached by
// index because push_back may move the vector's storage.
Builder::NodeId Builder::AddNode(NodeId parent, std::string_view name, EntryType type) {
    Node node;
    node.name.assign(name.begin(), name.end());
    node.type = type;
    nodes_.push_back(std::move(node));
    NodeId id = nodes_.size() - 1;
    nodes_[parent].children.push_back(id);
    return id;
}

Builder::NodeId Builder::AddStorage(NodeId parent, std::string_view name) {
    return AddNode(parent, name, EntryType::kStorage);
}

// The node owns the bytes; Node::data() later hands out a span into owned.
void Builder::AddStream(NodeId parent, std::string_view name, Bytes data) {
    NodeId id = AddNode(parent, name, EntryType::kStream);
    nodes_[id].owned = std::move(data);
}

// usesView is a separate flag so that data() picks the view even when the span is empty.
void Builder::AddStreamView(NodeId parent, std::string_view name,
                            std::span<const std::uint8_t> data) {
    NodeId id = AddNode(parent, name, EntryType::kStream);
    nodes_[id].view = data;
    nodes_[id].usesView = true;
}

// Only a pointer is kept. Node::size() then takes source->size, and Build pulls the bytes through
// read or appendTo.
void Builder::AddStreamSource(NodeId parent, std::string_view name, const ByteSource& source) {
    NodeId id = AddNode(parent, name, EntryType::kStream);
    nodes_[id].source = &source;
}

// No direct sink is passed, so every sourced stream is read piece by piece into out, however
// large.
Status Builder::Build(const Guid& rootClass, Bytes& out) const {
    out.clear();
    return Build(rootClass, [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return Status::Ok();
    });
}

namespace {

// Rounds up, e.g. CeilDiv(100, 64) = 2 and CeilDiv(0, 64) = 0.
std::size_t CeilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Layout facts per directory index, worked out before anything is serialised. depth is used only
// to pick which siblings are painted red.
struct DirRecord {
    std::uint32_t left = kNoStream;
    std::uint32_t right = kNoStream;
    std::uint32_t child = kNoStream;
    std::uint8_t color = 1;  // black
    std::uint32_t start = kEndOfChain;
    std::uint64_t size = 0;
    int depth = 0;
};

// Midpoint splitting keeps every null link at depth d or d+1, so painting the
// deepest level red gives equal black counts on all paths and no red parent.
std::uint32_t BuildSiblingTree(const std::vector<std::uint32_t>& sorted, std::size_t lo,
                               std::size_t hi, int depth, std::vector<DirRecord>& dir,
                               int& maxDepth) {
    // Works on the half-open range [lo, hi) of sorted and returns the subtree's directory index,
    // or kNoStream when the range is empty. For four siblings s0..s3, s2 is the root at depth 0,
    // s1 and s3 sit at depth 1, and s0 at depth 2, so maxDepth is 2 and only s0 turns red.
    if (lo >= hi) return kNoStream;
    std::size_t mid = lo + (hi - lo) / 2;
    std::uint32_t index = sorted[mid];
    dir[index].depth = depth;
    maxDepth = std::max(maxDepth, depth);
    dir[index].left = BuildSiblingTree(sorted, lo, mid, depth + 1, dir, maxDepth);
    dir[index].right = BuildSiblingTree(sorted, mid + 1, hi, depth + 1, dir, maxDepth);
    return index;
}

}  // namespace

Status Builder::Build(const Guid& rootClass, const Sink& sink, const SourceSink& direct) const {
    // Directory order: breadth first from the root, so the root is entry 0.
    std::vector<NodeId> order{kRoot};
    // Maps a node id to its directory index. Each index is assigned as the child is appended to
    // order; the root keeps 0.
    std::vector<std::uint32_t> dirIndex(nodes_.size(), 0);
    // order.size() is read again on every pass, so order doubles as the breadth-first queue.
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (NodeId child : nodes_[order[i]].children) {
            dirIndex[child] = static_cast<std::uint32_t>(order.size());
            order.push_back(child);
        }
    }
    std::vector<DirRecord> dir(order.size());

    for (NodeId id : order) {
        const Node& node = nodes_[id];
        // The root's own name is checked as well; "Root Entry" has 10 units.
        if (node.name.size() > kMaxNameChars)
            return {ErrorCode::kInvalidMessage, "storage or stream name longer than 31 characters"};
        // A node without children keeps child = kNoStream.
        if (node.children.empty()) continue;
        std::vector<std::uint32_t> sorted;
        sorted.reserve(node.children.size());
        for (NodeId child : node.children) sorted.push_back(dirIndex[child]);
        // sorted holds directory indexes, so order[a] leads back to the node whose name is
        // compared.
        std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            return CompareNames(nodes_[order[a]].name, nodes_[order[b]].name) < 0;
        });
        // After sorting, names that compare equal sit next to each other, so checking neighbours
        // finds every duplicate, including names that differ only in case.
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            if (CompareNames(nodes_[order[sorted[i - 1]]].name, nodes_[order[sorted[i]]].name) == 0)
                return {ErrorCode::kInvalidMessage, "two entries of one storage share a name"};
        }
        int maxDepth = 0;
        // The root of the balanced sibling tree becomes the parent's child link.
        dir[dirIndex[id]].child = BuildSiblingTree(sorted, 0, sorted.size(), 0, dir, maxDepth);
        // maxDepth 0 means a single child, which stays black. With three children the middle one
        // is black at depth 0 and both others turn red at depth 1.
        if (maxDepth > 0) {
            for (std::uint32_t index : sorted)
                if (dir[index].depth == maxDepth) dir[index].color = 0;
        }
    }

    // Stream sizes decide mini stream or regular sectors.
    std::size_t miniSectors = 0;
    // Counts are in allocation units: a 100-byte stream takes 2 mini sectors, and a 5000-byte
    // stream takes 10 regular sectors. A stream of exactly 4096 bytes goes to regular sectors.
    std::size_t bigSectors = 0;
    for (NodeId id : order) {
        const Node& node = nodes_[id];
        if (node.type != EntryType::kStream) continue;
        std::uint64_t size = node.size();
        if (size > 0x7FFFFFFFu) return {ErrorCode::kTooLarge, "a stream exceeds 2 GiB"};
        // Empty streams take no sectors; their start becomes kEndOfChain below.
        if (size == 0) continue;
        if (size < kMiniStreamCutoff)
            miniSectors += CeilDiv(size, kMiniSectorSize);
        else
            bigSectors += CeilDiv(size, kSectorSize);
    }
    const std::size_t entriesPerSector = kSectorSize / kDirEntrySize;
    const std::size_t idsPerSector = kSectorSize / 4;
    // Four 128-byte entries fit in a sector, so 9 directory entries need 3 sectors. The mini FAT
    // holds 128 ids per sector.
    const std::size_t dirSectors = CeilDiv(order.size(), entriesPerSector);
    const std::size_t miniFatSectors = CeilDiv(miniSectors * 4, kSectorSize);
    const std::size_t miniStreamBytes = miniSectors * kMiniSectorSize;
    const std::size_t miniStreamSectors = CeilDiv(miniStreamBytes, kSectorSize);
    const std::size_t fixedSectors = dirSectors + miniFatSectors + miniStreamSectors + bigSectors;

    // FAT sectors must also map themselves and the DIFAT sectors, so the counts are raised until
    // they cover their own total. With fixedSectors = 200, the total 201 needs 2 FAT sectors, the
    // total 202 still needs 2, and the loop stops. Each DIFAT sector lists 127 FAT sectors beyond
    // the header's 109. The counts only grow.
    std::size_t fatSectors = 1;
    std::size_t difatSectors = 0;
    for (;;) {
        std::size_t total = fatSectors + difatSectors + fixedSectors;
        std::size_t needFat = CeilDiv(total, idsPerSector);
        std::size_t needDifat = needFat > kHeaderDifatSlots
                                    ? CeilDiv(needFat - kHeaderDifatSlots, idsPerSector - 1)
                                    : 0;
        if (needFat == fatSectors && needDifat == difatSectors) break;
        fatSectors = std::max(fatSectors, needFat);
        difatSectors = std::max(difatSectors, needDifat);
    }
    // The header is not a numbered sector, so it is left out of this count.
    const std::size_t totalSectors = fatSectors + difatSectors + fixedSectors;
    // Keep files well inside what 32-bit readers handle.
    if (totalSectors > (std::size_t{1} << 22))
        return {ErrorCode::kTooLarge, "the file would exceed 2 GiB"};

    // fat spans whole FAT sectors; slots past the last used sector stay kFreeSect. next is the
    // next sector number to hand out. allocateChain gives out a contiguous run, links each sector
    // to the next, ends the run with kEndOfChain, and returns kEndOfChain without using a number
    // when count is 0.
    std::vector<std::uint32_t> fat(fatSectors * idsPerSector, kFreeSect);
    std::uint32_t next = 0;
    auto allocateChain = [&](std::size_t count) -> std::uint32_t {
        if (count == 0) return kEndOfChain;
        std::uint32_t first = next;
        for (std::size_t i = 0; i < count; ++i, ++next)
            fat[next] = (i + 1 == count) ? kEndOfChain : next + 1;
        return first;
    };
    // The sector numbers follow the order of the head exactly: FAT from sector 0, then DIFAT,
    // directory, mini FAT and mini stream. Large streams come after these, in directory order.
    const std::uint32_t firstFat = next;
    for (std::size_t i = 0; i < fatSectors; ++i) fat[next++] = kFatSect;
    const std::uint32_t firstDifat = difatSectors ? next : kEndOfChain;
    for (std::size_t i = 0; i < difatSectors; ++i) fat[next++] = kDifSect;
    const std::uint32_t dirStart = allocateChain(dirSectors);
    const std::uint32_t miniFatStart = allocateChain(miniFatSectors);
    const std::uint32_t miniStreamStart = allocateChain(miniStreamSectors);

    // Mini sectors are handed out in directory order as one run, so each small stream's chain is
    // contiguous too.
    std::vector<std::uint32_t> miniFat(miniFatSectors * idsPerSector, kFreeSect);
    std::uint32_t nextMini = 0;
    // The root entry describes the mini stream: its size is the whole number of 64-byte mini
    // sectors, not the sum of the streams' sizes.
    dir[0].start = miniStreamSectors ? miniStreamStart : kEndOfChain;
    dir[0].size = miniStreamBytes;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const Node& node = nodes_[order[i]];
        // Storages and the root's children that are storages get start 0 and size 0.
        if (node.type != EntryType::kStream) {
            dir[i].start = 0;
            continue;
        }
        std::uint64_t size = node.size();
        dir[i].size = size;
        if (size == 0) {
            dir[i].start = kEndOfChain;
        } else if (size < kMiniStreamCutoff) {
            std::size_t count = CeilDiv(size, kMiniSectorSize);
            dir[i].start = nextMini;
            for (std::size_t k = 0; k < count; ++k, ++nextMini)
                miniFat[nextMini] = (k + 1 == count) ? kEndOfChain : nextMini + 1;
        } else {
            // Large streams are numbered in the same directory order the streaming loop writes
            // them in, so each chain's sector numbers match its real position in the file.
            dir[i].start = allocateChain(CeilDiv(size, kSectorSize));
        }
    }

    // The head: the header and every sector before the first large stream.
    const std::size_t headSectors = fatSectors + difatSectors + dirSectors + miniFatSectors + miniStreamSectors;
    // The header takes the first 512 bytes, so sector n starts at (n + 1) * 512; sectorAt applies
    // that offset. Zero filling already supplies name terminators and reserved fields.
    Bytes out((headSectors + 1) * kSectorSize, 0);
    auto sectorAt = [&](std::uint32_t sector) { return out.data() + (sector + 1) * kSectorSize; };

    std::uint8_t* header = out.data();
    static constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(header, kSignature, sizeof kSignature);
    // The header fields are the minor and major version, byte order, and the sector and mini
    // sector shifts (2^9 = 512 and 2^6 = 64, matching kSectorSize and kMiniSectorSize).
    StoreU16(header + 0x18, 0x003E);
    StoreU16(header + 0x1A, 0x0003);
    StoreU16(header + 0x1C, 0xFFFE);
    StoreU16(header + 0x1E, 0x0009);
    StoreU16(header + 0x20, 0x0006);
    // Then come the FAT sector count, directory start, mini stream cutoff, mini FAT start and
    // count, and the first DIFAT sector with the DIFAT count.
    StoreU32(header + 0x2C, static_cast<std::uint32_t>(fatSectors));
    StoreU32(header + 0x30, dirStart);
    StoreU32(header + 0x38, static_cast<std::uint32_t>(kMiniStreamCutoff));
    StoreU32(header + 0x3C, miniFatStart);
    StoreU32(header + 0x40, static_cast<std::uint32_t>(miniFatSectors));
    StoreU32(header + 0x44, firstDifat);
    StoreU32(header + 0x48, static_cast<std::uint32_t>(difatSectors));
    // The header lists the first 109 FAT sectors; the slots it does not need stay kFreeSect.
    for (std::size_t i = 0; i < kHeaderDifatSlots; ++i) {
        StoreU32(header + 0x4C + 4 * i,
                 i < fatSectors ? firstFat + static_cast<std::uint32_t>(i) : kFreeSect);
    }
    // DIFAT sectors: 127 FAT sector numbers each, then the next DIFAT sector.
    for (std::size_t d = 0; d < difatSectors; ++d) {
        // With 120 FAT sectors, one DIFAT sector holds FAT indexes 109 to 119, then kFreeSect up
        // to slot 126, and kEndOfChain in slot 127.
        std::uint8_t* at = sectorAt(firstDifat + static_cast<std::uint32_t>(d));
        for (std::size_t k = 0; k < idsPerSector - 1; ++k) {
            std::size_t fatIndex = kHeaderDifatSlots + d * (idsPerSector - 1) + k;
            StoreU32(at + 4 * k, fatIndex < fatSectors
                                     ? firstFat + static_cast<std::uint32_t>(fatIndex)
                                     : kFreeSect);
        }
        StoreU32(at + 4 * (idsPerSector - 1), d + 1 < difatSectors
                                                  ? firstDifat + static_cast<std::uint32_t>(d + 1)
                                                  : kEndOfChain);
    }
    // fat.size() is fatSectors * 128, so it fills the FAT sectors exactly.
    for (std::size_t i = 0; i < fat.size(); ++i)
        StoreU32(sectorAt(firstFat) + 4 * i, fat[i]);  // FAT sectors are contiguous
    // The mini FAT was allocated as one run, so it can be written straight across.
    for (std::size_t i = 0; i < miniFat.size(); ++i)
        StoreU32(sectorAt(miniFatStart) + 4 * i, miniFat[i]);

    const std::array<std::uint8_t, 16> rootClsid = rootClass.ToBytes();
    std::uint8_t* dirBase = sectorAt(dirStart);
    // Slots after the last entry stay unused (type 0) but carry kNoStream links.
    for (std::size_t i = 0; i < dirSectors * entriesPerSector; ++i) {
        std::uint8_t* e = dirBase + i * kDirEntrySize;
        if (i >= order.size()) {
            StoreU32(e + 0x44, kNoStream);
            StoreU32(e + 0x48, kNoStream);
            StoreU32(e + 0x4C, kNoStream);
            continue;
        }
        const Node& node = nodes_[order[i]];
        for (std::size_t k = 0; k < node.name.size(); ++k)
            StoreU16(e + 2 * k, static_cast<std::uint16_t>(node.name[k]));
        // The length is in bytes and includes the NUL: "Root Entry" gives (10 + 1) * 2 = 22.
        StoreU16(e + 0x40, static_cast<std::uint16_t>((node.name.size() + 1) * 2));
        e[0x42] = static_cast<std::uint8_t>(node.type);
        // The root is always black.
        e[0x43] = i == 0 ? 1 : dir[i].color;
        StoreU32(e + 0x44, dir[i].left);
        StoreU32(e + 0x48, dir[i].right);
        StoreU32(e + 0x4C, dir[i].child);
        // Only the root carries a class id; the others stay zero.
        if (i == 0) std::memcpy(e + 0x50, rootClsid.data(), rootClsid.size());
        StoreU32(e + 0x74, dir[i].start);
        StoreU64(e + 0x78, dir[i].size);
    }

    // Small streams live in the mini stream, which is contiguous, so a mini
    // sector's offset is simply its number times 64.
    for (std::size_t i = 1; i < order.size(); ++i) {
        const Node& node = nodes_[order[i]];
        // Only streams of 1 to 4095 bytes are copied here.
        if (node.type != EntryType::kStream || dir[i].size == 0 || dir[i].size >= kMiniStreamCutoff) continue;
        Bytes pulled;
        std::span<const std::uint8_t> data = node.data();
        // A sourced small stream is read whole, which is under 4096 bytes.
        if (node.source != nullptr) {
            pulled.resize(dir[i].size);
            if (!node.source->read(0, pulled)) return {ErrorCode::kIoError, "cannot read a stream's bytes"};
            data = pulled;
        }
        std::memcpy(sectorAt(miniStreamStart) + dir[i].start * kMiniSectorSize, data.data(), data.size());
    }
    // The whole head goes out in one call; out is then released so only stream pieces stay in
    // memory.
    if (Status s = sink(out); !s) return s;
    out = Bytes();

    // Large streams follow in directory order, each padded to whole sectors.
    constexpr std::size_t kPiece = 256 * 1024;  // a multiple of the sector size
    Bytes piece;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const Node& node = nodes_[order[i]];
        if (node.type != EntryType::kStream || dir[i].size < kMiniStreamCutoff) continue;
        const std::uint64_t padded = CeilDiv(dir[i].size, kSectorSize) * kSectorSize;
        // In-memory streams go out whole, followed by zero padding: 5000 bytes pad to 5120, so 120
        // zeros follow.
        if (node.source == nullptr) {
            std::span<const std::uint8_t> data = node.data();
            if (Status s = sink(data); !s) return s;
            piece.assign(padded - data.size(), 0);
            if (Status s = sink(piece); !s) return s;
            continue;
        }
        // The source writes its own bytes through direct; only the padding passes through sink.
        // The caller must keep the two in file order.
        if (direct && node.source->appendTo) {
            if (Status s = direct(*node.source); !s) return s;
            piece.assign(padded - dir[i].size, 0);
            if (Status s = sink(piece); !s) return s;
            continue;
        }
        // Each piece is zero-filled and only its first real bytes are read. For a 300000-byte
        // stream padded to 300032, the first piece is 262144 real bytes and the second is 37888
        // bytes, of which 37856 are real and 32 are zeros.
        for (std::uint64_t at = 0; at < padded; at += kPiece) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, padded - at));
            const std::size_t real =
                at < dir[i].size ? static_cast<std::size_t>(std::min<std::uint64_t>(take, dir[i].size - at)) : 0;
            piece.assign(take, 0);
            if (real != 0 && !node.source->read(at, std::span(piece.data(), real)))
                return {ErrorCode::kIoError, "cannot read a stream's bytes"};
            if (Status s = sink(piece); !s) return s;
        }
    }
    return Status::Ok();
}

}  // namespace ov::msgfile::cfb
