// Compressed RTF through the mail system's streams (MS-OXRTFCP for the
// coded form, MAPI's PR_RTF_SYNC_* properties for synchronisation), on top
// of the byte-level codec and text converter.
#include "faxmsg/rtf_streams.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mapi_holders.h"
#include "ovmapi/mapix.h"

namespace faxmsg {
namespace {

using detail::Com;
using detail::MapiBuffer;

// Implements compressed-RTF and property access as IStream objects that share StreamImpl's
// reference counting, refusing defaults and chunked CopyTo. Writing goes through
// CompressedRtfWriter: it reserves a header, passes coded or raw bytes to the underlying stream,
// and on Commit writes the real header and trims the stream. Reading decodes the whole compressed
// value into memory, after size checks, and serves it from RtfReader. TextToRtfStream converts
// plain text to RTF lazily as it is read, and PropertyStream opens a property on first use and
// buffers small writes. HrBodyFromTextFile chains these: file to memory, text to RTF, RTF into a
// compressed writer on PR_RTF_COMPRESSED.
constexpr ULONG kChunk = 16 * 1024;
// Passed to CopyTo as the byte count so the copy runs until the source reports end of data.
constexpr ULONGLONG kWholeStream = ~0ULL;

// Runs an operation that may throw (allocation) and turns the exception into
// a result code: nothing escapes a stream method.
template <class F>
HRESULT Guard(F&& operation) noexcept {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// A block of scratch memory from MAPIAllocateBuffer.
HRESULT AllocateChunk(MapiBuffer<BYTE>& chunk) noexcept {
    void* block = nullptr;
    SCODE sc = MAPIAllocateBuffer(kChunk, &block);
    if (FAILED(sc)) return sc;
    chunk.reset(static_cast<BYTE*>(block));
    return S_OK;
}

// Each Write call is capped at 1 << 30 bytes so the count fits a ULONG. A successful write of zero
// bytes counts as a full medium, which keeps the loop from spinning.
HRESULT WriteAll(IStream* to, const void* data, std::size_t size) noexcept {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    while (size > 0) {
        ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        ULONG written = 0;
        HRESULT hr = to->Write(bytes, piece, &written);
        if (FAILED(hr)) return hr;
        if (written == 0) return STG_E_MEDIUMFULL;
        bytes += written;
        size -= written;
    }
    return S_OK;
}

HRESULT SeekTo(IStream* stream, ULONGLONG position) noexcept {
    LARGE_INTEGER move;
    move.QuadPart = static_cast<LONGLONG>(position);
    return stream->Seek(move, STREAM_SEEK_SET, nullptr);
}

// On success the stream holder receives the reference added by QueryInterface. A null object is
// reported as E_NOINTERFACE rather than being dereferenced.
HRESULT AsStream(IUnknown* unknown, Com<IStream>& stream) noexcept {
    if (unknown == nullptr) return E_NOINTERFACE;
    return unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.out()));
}

// The common part of the streams made here: reference counting, the
// interface query and a CopyTo made of Read and the target's Write.
class StreamImpl : public IStream {
public:
    virtual ~StreamImpl() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IStream) {
            AddRef();
            *object = static_cast<IStream*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT Read(void*, ULONG, ULONG* read) override {
        if (read != nullptr) *read = 0;
        return STG_E_ACCESSDENIED;
    }
    HRESULT Write(const void*, ULONG, ULONG* written) override {
        if (written != nullptr) *written = 0;
        return STG_E_ACCESSDENIED;
    }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return STG_E_INVALIDFUNCTION; }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
    // Uses the virtual Read, so every subclass that overrides Read gets a working copy. For
    // example, a 20480-byte source with cb at its maximum reads 16384, then 4096, then 0 and stops
    // with both totals at 20480. The totals are reported even when the copy fails partway.
    HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                   ULARGE_INTEGER* pcbWritten) override {
        if (pcbRead != nullptr) pcbRead->QuadPart = 0;
        if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
        if (to == nullptr) return STG_E_INVALIDPOINTER;
        MapiBuffer<BYTE> chunk;
        if (HRESULT hr = AllocateChunk(chunk); FAILED(hr)) return hr;
        ULONGLONG left = cb.QuadPart;
        ULONGLONG totalRead = 0;
        ULONGLONG totalWritten = 0;
        HRESULT result = S_OK;
        while (left > 0) {
            ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(left, kChunk));
            ULONG got = 0;
            result = Read(chunk.get(), want, &got);
            if (FAILED(result) || got == 0) break;
            totalRead += got;
            left -= got;
            ULONG written = 0;
            result = to->Write(chunk.get(), got, &written);
            totalWritten += written;
            if (FAILED(result)) break;
            // A short write by the target means it could take no more, so the copy ends there with
            // STG_E_MEDIUMFULL.
            if (written != got) {
                result = STG_E_MEDIUMFULL;
                break;
            }
        }
        if (pcbRead != nullptr) pcbRead->QuadPart = totalRead;
        if (pcbWritten != nullptr) pcbWritten->QuadPart = totalWritten;
        return FAILED(result) ? result : S_OK;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = KnownSize();
        return S_OK;
    }
    HRESULT Clone(IStream** stream) override {
        if (stream != nullptr) *stream = nullptr;
        return STG_E_INVALIDFUNCTION;
    }

protected:
    // Only RtfReader knows a size; every other stream reports zero from Stat.
    virtual ULONGLONG KnownSize() const { return 0; }

private:
    // Starts at one: the creator's reference is the one MakeStream hands to the caller, so no
    // extra AddRef is needed.
    std::atomic<ULONG> refs_{1};
};

// ------------------------------------------------- compressed RTF, writing
class CompressedRtfWriter final : public StreamImpl {
public:
    CompressedRtfWriter(IStream* underlying, bool uncompressed)
        : underlying_(underlying), uncompressed_(uncompressed) {
        // The writer holds its own reference to the underlying stream for as long as it lives.
        underlying_->AddRef();
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
        if (written != nullptr) *written = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        // Errors are sticky: after any failed Write or Commit, every later call returns that same
        // error without touching the stream.
        if (failed_ != S_OK) return failed_;
        if (committed_) return E_UNEXPECTED;
        HRESULT hr = Guard([&]() -> HRESULT {
            if (HRESULT start = Start(); FAILED(start)) return start;
            std::span<const std::uint8_t> raw(static_cast<const std::uint8_t*>(pv), cb);
            if (uncompressed_) {
                // In raw mode the header stores rawSize + 12 as a 32-bit compressed size, so the
                // running total plus 12 must still fit in 32 bits.
                if (rawSize_ + cb > 0xFFFFFFFFULL - 12) return STG_E_MEDIUMFULL;
                rawSize_ += cb;
                return WriteAll(underlying_.get(), pv, cb);
            }
            if (!compressor_.Write(raw))
                return compressor_.rawSize() > 0xFFFFFFF0ULL ? STG_E_MEDIUMFULL : E_OUTOFMEMORY;
            if (!compressor_.TakeContent(pending_)) return E_OUTOFMEMORY;
            // Compressed output collects in pending_ and reaches the underlying stream only in
            // batches of at least a chunk, or at Commit.
            if (pending_.size() >= kChunk) return Flush();
            return S_OK;
        });
        if (FAILED(hr)) {
            failed_ = hr;
            return hr;
        }
        if (written != nullptr) *written = cb;
        return S_OK;
    }

    // Completes the coded data and the header, then commits the property.
    HRESULT Commit(DWORD flags) override {
        if (failed_ != S_OK) return failed_;
        // A repeated Commit only forwards to the underlying stream; the header is already final.
        if (committed_) return underlying_->Commit(flags);
        HRESULT hr = Guard([&]() -> HRESULT {
            // Start runs here as well, so a body with no writes still gets a header.
            if (HRESULT start = Start(); FAILED(start)) return start;
            CompressedRtfHeader header;
            if (uncompressed_) {
                header.compressionType = kCompressedRtfMela;
                header.rawSize = static_cast<std::uint32_t>(rawSize_);
                header.compressedSize = static_cast<std::uint32_t>(rawSize_ + 12);
                header.crc = 0;
            } else {
                if (!compressor_.Finish(header) || !compressor_.TakeContent(pending_))
                    return E_OUTOFMEMORY;
                if (HRESULT flushed = Flush(); FAILED(flushed)) return flushed;
            }
            // The header's compressed size counts 12 bytes of header fields, so the data ends at
            // start_ plus the header size plus compressedSize minus 12. With 100 raw bytes in raw
            // mode, compressedSize is 112 and the end lies 100 bytes past the header.
            ULONGLONG end = start_ + kCompressedRtfHeaderSize + header.compressedSize - 12;
            auto bytes = header.Encode();
            if (HRESULT seek = SeekTo(underlying_.get(), start_); FAILED(seek)) return seek;
            if (HRESULT put = WriteAll(underlying_.get(), bytes.data(), bytes.size()); FAILED(put))
                return put;
            if (HRESULT seek = SeekTo(underlying_.get(), end); FAILED(seek)) return seek;
            // Drop whatever an earlier, longer value left behind.
            ULARGE_INTEGER size;
            size.QuadPart = end;
            HRESULT sized = underlying_->SetSize(size);
            // Streams that cannot be resized are accepted as they are.
            if (FAILED(sized) && sized != STG_E_INVALIDFUNCTION && sized != E_NOTIMPL) return sized;
            return underlying_->Commit(flags);
        });
        if (FAILED(hr)) {
            failed_ = hr;
            return hr;
        }
        committed_ = true;
        return hr;
    }

private:
    // Reserves the header in front of the coded data on first use.
    HRESULT Start() {
        if (started_) return S_OK;
        ULARGE_INTEGER position{};
        LARGE_INTEGER none{};
        // The header goes at the stream's current position, not at zero; start_ records where it
        // is so Commit can come back and overwrite the zero bytes with the real header.
        if (HRESULT hr = underlying_->Seek(none, STREAM_SEEK_CUR, &position); FAILED(hr)) return hr;
        start_ = position.QuadPart;
        const BYTE zeros[kCompressedRtfHeaderSize] = {};
        if (HRESULT hr = WriteAll(underlying_.get(), zeros, sizeof zeros); FAILED(hr)) return hr;
        started_ = true;
        return S_OK;
    }
    HRESULT Flush() {
        if (pending_.empty()) return S_OK;
        HRESULT hr = WriteAll(underlying_.get(), pending_.data(), pending_.size());
        // The buffer is cleared even when the write fails; failed_ then stops any further use of
        // the writer.
        pending_.clear();
        return hr;
    }

    Com<IStream> underlying_;
    bool uncompressed_;
    RtfCompressor compressor_;
    std::vector<std::uint8_t> pending_;
    ULONGLONG start_ = 0;
    ULONGLONG rawSize_ = 0;
    bool started_ = false;
    bool committed_ = false;
    HRESULT failed_ = S_OK;
};

// ------------------------------------------------- compressed RTF, reading
// Reads at most limit bytes of a stream; MAPI_E_TOO_BIG when there are more.
HRESULT ReadBounded(IStream* stream, std::uint64_t limit, std::vector<std::uint8_t>& out) {
    out.clear();
    MapiBuffer<BYTE> chunk;
    if (HRESULT hr = AllocateChunk(chunk); FAILED(hr)) return hr;
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(chunk.get(), kChunk, &got);
        if (FAILED(hr)) return hr;
        if (got == 0) return S_OK;
        // Checked before appending, so out never grows past limit. With limit 100 and 90 bytes
        // held, a further 20 returns MAPI_E_TOO_BIG.
        if (out.size() + got > limit) return MAPI_E_TOO_BIG;
        out.insert(out.end(), chunk.get(), chunk.get() + got);
    }
}

// Serves a decoded RTF body from memory. It is read-only because Write keeps the refusing default.
class RtfReader final : public StreamImpl {
public:
    explicit RtfReader(std::vector<std::uint8_t> rtf) : rtf_(std::move(rtf)) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        if (read != nullptr) *read = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        // At the end, Read returns S_OK with zero bytes, which callers such as CopyTo take as end
        // of data.
        std::size_t take = std::min<std::size_t>(cb, rtf_.size() - position_);
        if (take != 0) std::memcpy(pv, rtf_.data() + position_, take);
        position_ += take;
        if (read != nullptr) *read = static_cast<ULONG>(take);
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                        : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(rtf_.size())
                                                    : -1;
        // An unknown origin gives base -1 and is refused, as is any move that would go before
        // zero. A position past the end is clamped, so on 10 bytes a move of 15 from the start
        // lands at 10.
        if (base < 0 || move.QuadPart < -base) return STG_E_INVALIDFUNCTION;
        ULONGLONG target = static_cast<ULONGLONG>(base + move.QuadPart);
        position_ = static_cast<std::size_t>(std::min<ULONGLONG>(target, rtf_.size()));
        if (newPosition != nullptr) newPosition->QuadPart = position_;
        return S_OK;
    }

protected:
    ULONGLONG KnownSize() const override { return rtf_.size(); }

private:
    std::vector<std::uint8_t> rtf_;
    std::size_t position_ = 0;
};

HRESULT DecodeStream(IStream* compressed, std::uint32_t maxRawSize,
                     std::vector<std::uint8_t>& rtf) {
    // LZFu never takes more than 9 bits per raw byte plus the header and the
    // end marker; a longer stream cannot be a valid body of that size.
    std::uint64_t limit = static_cast<std::uint64_t>(maxRawSize) / 8 * 9 + 64;
    std::vector<std::uint8_t> blob;
    HRESULT hr = ReadBounded(compressed, limit, blob);
    if (FAILED(hr)) return hr;
    // A reference of two bytes yields at most 17, so coded content never
    // grows more than ninefold: a header claiming more is damaged, and is
    // refused before the raw size is allocated.
    if (blob.size() >= kCompressedRtfHeaderSize) {
        // Bytes 4 to 7 of the header, read little-endian, give the raw size the header claims.
        std::uint64_t claimed =
            static_cast<std::uint64_t>(blob[4]) | static_cast<std::uint64_t>(blob[5]) << 8 |
            static_cast<std::uint64_t>(blob[6]) << 16 | static_cast<std::uint64_t>(blob[7]) << 24;
        if (claimed > (blob.size() - kCompressedRtfHeaderSize) * 9 + 64) {
            // A claim above maxRawSize is reported as too big rather than damaged, matching what a
            // full decode would return.
            return claimed > maxRawSize ? MAPI_E_TOO_BIG : MAPI_E_CORRUPT_DATA;
        }
    }
    // Every other decoder status is treated as damaged data.
    switch (DecompressRtf(blob, rtf, maxRawSize)) {
        case RtfDecodeStatus::kOk:
            return S_OK;
        case RtfDecodeStatus::kTooLarge:
            return MAPI_E_TOO_BIG;
        case RtfDecodeStatus::kOutOfMemory:
            return E_OUTOFMEMORY;
        default:
            return MAPI_E_CORRUPT_DATA;
    }
}

// ------------------------------------------------------------ text to RTF
class TextToRtfStream final : public StreamImpl {
public:
    TextToRtfStream(IStream* source, unsigned codePage, MapiBuffer<BYTE> chunk)
        : source_(source), converter_(codePage), chunk_(std::move(chunk)) {
        source_->AddRef();
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        if (read != nullptr) *read = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        return Guard([&]() -> HRESULT {
            // Keeps converting source chunks until cb bytes are ready or the source is exhausted.
            // The consumed prefix is dropped before each refill so pending_ holds only unread
            // text.
            while (pending_.size() - offset_ < cb && !finished_) {
                if (offset_ > 0) {
                    pending_.erase(0, offset_);
                    offset_ = 0;
                }
                ULONG got = 0;
                HRESULT hr = source_->Read(chunk_.get(), kChunk, &got);
                if (FAILED(hr)) return hr;
                bool ok = got > 0 ? converter_.Convert(
                                        std::span<const std::uint8_t>(chunk_.get(), got), pending_)
                                  : converter_.Finish(pending_);
                if (!ok) return E_OUTOFMEMORY;
                if (got == 0) finished_ = true;
            }
            std::size_t take = std::min<std::size_t>(cb, pending_.size() - offset_);
            if (take != 0) std::memcpy(pv, pending_.data() + offset_, take);
            offset_ += take;
            if (read != nullptr) *read = static_cast<ULONG>(take);
            return S_OK;
        });
    }

private:
    Com<IStream> source_;
    TextToRtfConverter converter_;
    MapiBuffer<BYTE> chunk_;
    std::string pending_;
    std::size_t offset_ = 0;
    bool finished_ = false;
};

// ------------------------------------------------------- property stream
class PropertyStream final : public StreamImpl {
public:
    PropertyStream(IMAPIProp* object, ULONG tag, ULONG flags, MapiBuffer<BYTE> buffer)
        : object_(object), tag_(tag), flags_(flags), buffer_(std::move(buffer)) {
        object_->AddRef();
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        if (read != nullptr) *read = 0;
        if (HRESULT hr = Open(); FAILED(hr)) return hr;
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
        return inner_->Read(pv, cb, read);
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
        if (written != nullptr) *written = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        const BYTE* bytes = static_cast<const BYTE*>(pv);
        // When bytes are already buffered, even a large write goes through the buffer, so it
        // cannot overtake them.
        if (used_ == 0 && cb >= kChunk) {
            // Nothing buffered and a whole chunk or more: it goes on as it
            // came, one write instead of one per chunk.
            if (HRESULT hr = Open(); FAILED(hr)) return hr;
            if (HRESULT hr = WriteAll(inner_.get(), bytes, cb); FAILED(hr)) return hr;
            if (written != nullptr) *written = cb;
            return S_OK;
        }
        ULONG left = cb;
        while (left > 0) {
            // For example, with 16000 bytes held and 1000 more arriving, 384 fill the buffer, it
            // is flushed, and the remaining 616 start a new batch.
            if (used_ == kChunk) {
                if (HRESULT hr = Flush(); FAILED(hr)) return hr;
            }
            ULONG take = std::min(left, kChunk - used_);
            std::memcpy(buffer_.get() + used_, bytes, take);
            used_ += take;
            bytes += take;
            left -= take;
        }
        if (written != nullptr) *written = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
        // Flush has opened the property, so inner_ is set whenever this line is reached.
        return inner_->Seek(move, origin, newPosition);
    }
    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
        return inner_->SetSize(size);
    }
    HRESULT Commit(DWORD flags) override {
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
        return inner_->Commit(flags);
    }
    HRESULT Stat(STATSTG* stat, DWORD flag) override {
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
        return inner_->Stat(stat, flag);
    }

private:
    HRESULT Open() {
        if (inner_) return S_OK;
        // A failed open is remembered, and every later call returns the same error without trying
        // again.
        if (openFailed_ != S_OK) return openFailed_;
        ULONG options = STGM_READ;
        // Modify access replaces read access rather than adding to it: the property is opened
        // write-only and exclusive, and MAPI_CREATE adds STGM_CREATE.
        if ((flags_ & MAPI_MODIFY) != 0) options = STGM_WRITE | STGM_SHARE_EXCLUSIVE;
        if ((flags_ & MAPI_CREATE) != 0) options |= STGM_CREATE;
        Com<IUnknown> opened;
        HRESULT hr = object_->OpenProperty(tag_, &IID_IStream, options,
                                           flags_ | MAPI_DEFERRED_ERRORS, opened.out());
        if (SUCCEEDED(hr)) hr = AsStream(opened.get(), inner_);
        if (FAILED(hr)) openFailed_ = hr;
        return hr;
    }
    // Opens the property when needed and hands the buffered bytes over.
    HRESULT Flush() {
        if (HRESULT hr = Open(); FAILED(hr)) return hr;
        if (used_ == 0) return S_OK;
        HRESULT hr = WriteAll(inner_.get(), buffer_.get(), used_);
        used_ = 0;
        return hr;
    }

    Com<IMAPIProp> object_;
    ULONG tag_;
    ULONG flags_;
    MapiBuffer<BYTE> buffer_;
    ULONG used_ = 0;
    Com<IStream> inner_;
    HRESULT openFailed_ = S_OK;
};

template <class T, class... Args>
HRESULT MakeStream(LPSTREAM* result, Args&&... args) {
    // On success *result holds the stream's initial reference, which the caller must release.
    T* stream = new (std::nothrow) T(std::forward<Args>(args)...);
    if (stream == nullptr) return E_OUTOFMEMORY;
    *result = stream;
    return S_OK;
}

}  // namespace

HRESULT RTFSync(LPMESSAGE message, ULONG flags, BOOL* updated) noexcept {
    if (updated != nullptr) *updated = FALSE;
    if (message == nullptr || updated == nullptr) return MAPI_E_INVALID_PARAMETER;
    // Only a changed body is handled; any other flag value, combined flags included, is reported
    // as unsupported.
    if (flags != RTF_SYNC_BODY_CHANGED) return MAPI_E_NO_SUPPORT;
    return Guard([&]() -> HRESULT {
        SizedSPropTagArray(6, syncTags) = {
            6,
            {PR_RTF_IN_SYNC, PR_RTF_SYNC_BODY_CRC, PR_RTF_SYNC_BODY_COUNT, PR_RTF_SYNC_BODY_TAG_A,
             PR_RTF_SYNC_PREFIX_COUNT, PR_RTF_SYNC_TRAILING_COUNT}};
        ULONG count = 0;
        MapiBuffer<SPropValue> values;
        HRESULT hr = message->GetProps(reinterpret_cast<LPSPropTagArray>(&syncTags), 0, &count,
                                       detail::OutBuffer<SPropValue>(values));
        if (FAILED(hr)) return hr;
        if (!values || count != 6) return MAPI_E_CALL_FAILED;
        const SPropValue& bodyTag = values.get()[3];
        // Index 3 is the body tag in syncTags. A value that is merely absent is expected, but any
        // other error on it stops the sync.
        if (PROP_TYPE(bodyTag.ulPropTag) == PT_ERROR && bodyTag.Value.err != MAPI_E_NOT_FOUND)
            return bodyTag.Value.err;
        // Without a body tag there is nothing to merge the new body into; with
        // one, the stored RTF still describes the old body. Either way the RTF
        // no longer matches PR_BODY: it goes, and readers take the plain body.
        SizedSPropTagArray(7, dropTags) = {
            7,
            {PR_RTF_IN_SYNC, PR_RTF_SYNC_BODY_CRC, PR_RTF_SYNC_BODY_COUNT, PR_RTF_SYNC_BODY_TAG_A,
             PR_RTF_SYNC_PREFIX_COUNT, PR_RTF_SYNC_TRAILING_COUNT, PR_RTF_COMPRESSED}};
        MapiBuffer<SPropProblemArray> problems;
        hr = message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&dropTags),
                                  detail::OutBuffer<SPropProblemArray>(problems));
        // Problems with single properties are collected but not examined, so a property that was
        // already absent does not fail the sync.
        if (FAILED(hr)) return hr;
        SPropValue inSync{};
        inSync.ulPropTag = PR_RTF_IN_SYNC;
        inSync.Value.b = FALSE;
        hr = message->SetProps(1, &inSync, nullptr);
        if (FAILED(hr)) return hr;
        *updated = TRUE;
        return S_OK;
    });
}

HRESULT WrapCompressedRTFStream(LPSTREAM compressed, ULONG flags, LPSTREAM* result) noexcept {
    if (result != nullptr) *result = nullptr;
    if (compressed == nullptr || result == nullptr) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        if ((flags & MAPI_MODIFY) != 0) {
            // An allocator that is out of memory fails the wrap itself, as
            // callers of the published function expect.
            MapiBuffer<BYTE> probe;
            if (HRESULT hr = AllocateChunk(probe); FAILED(hr)) return hr;
            return MakeStream<CompressedRtfWriter>(result, compressed,
                                                   (flags & STORE_UNCOMPRESSED_RTF) != 0);
        }
        std::vector<std::uint8_t> rtf;
        // The whole value is decoded at wrap time, so damaged or oversized data is reported by
        // this call rather than by a later Read.
        if (HRESULT hr = DecodeStream(compressed, kDefaultMaxRtfSize, rtf); FAILED(hr)) return hr;
        return MakeStream<RtfReader>(result, std::move(rtf));
    });
}

HRESULT HrTextToRtfStream(LPSTREAM source, ULONG codePage, ULONG positionCount,
                          const ULONG* positions, LPSTREAM* result) noexcept {
    (void)positionCount;  // attachment placeholders are not placed
    (void)positions;
    if (result != nullptr) *result = nullptr;
    if (source == nullptr || result == nullptr) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        MapiBuffer<BYTE> chunk;
        // The chunk is allocated before the stream, so a lack of memory surfaces here and not on
        // the first Read.
        if (HRESULT hr = AllocateChunk(chunk); FAILED(hr)) return hr;
        return MakeStream<TextToRtfStream>(result, source, codePage, std::move(chunk));
    });
}

HRESULT HrBodyFromTextFile(LPMESSAGE message, const char* path) noexcept {
    if (message == nullptr || path == nullptr) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        Com<IStream> file;
        HRESULT hr = OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer,
                                      STGM_READ | STGM_SHARE_EXCLUSIVE, path, nullptr, file.out());
        if (FAILED(hr)) return hr;
        STATSTG stat{};
        if (hr = file->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) return hr;

        Com<IStream> memory;
        if (hr = CreateStreamOnHGlobal(nullptr, TRUE, memory.out()); FAILED(hr)) return hr;
        ULARGE_INTEGER read{}, written{};
        // The file is first copied whole into memory and checked against its reported size, so a
        // short read fails the call before anything is written to the message.
        if (hr = file->CopyTo(memory.get(), stat.cbSize, &read, &written); FAILED(hr)) return hr;
        if (read.QuadPart != stat.cbSize.QuadPart || written.QuadPart != read.QuadPart)
            return MAPI_E_CALL_FAILED;
        if (hr = memory->Commit(STGC_DEFAULT); FAILED(hr)) return hr;
        if (hr = SeekTo(memory.get(), 0); FAILED(hr)) return hr;

        Com<IStream> rtf;
        // Code page 0 is passed through to the converter unchanged.
        if (hr = HrTextToRtfStream(memory.get(), 0, 0, nullptr, rtf.out()); FAILED(hr)) return hr;

        Com<IUnknown> opened;
        if (hr = message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_CREATE | STGM_WRITE,
                                       MAPI_MODIFY | MAPI_CREATE | MAPI_DEFERRED_ERRORS,
                                       opened.out());
            FAILED(hr))
            return hr;
        Com<IStream> property;
        if (hr = AsStream(opened.get(), property); FAILED(hr)) return hr;
        Com<IStream> wrapper;
        // Without STORE_UNCOMPRESSED_RTF, the writer compresses. Its Commit writes the header and
        // commits the property, so no RTF is stored without that final step.
        if (hr = WrapCompressedRTFStream(property.get(), MAPI_MODIFY | MAPI_CREATE, wrapper.out());
            FAILED(hr))
            return hr;
        ULARGE_INTEGER all;
        all.QuadPart = kWholeStream;
        if (hr = rtf->CopyTo(wrapper.get(), all, &read, &written); FAILED(hr)) return hr;
        if (written.QuadPart != read.QuadPart) return MAPI_E_CALL_FAILED;
        return wrapper->Commit(STGC_DEFAULT);
    });
}

HRESULT HrOpenPropertyStream(LPMAPIPROP object, ULONG tag, ULONG flags, LPSTREAM* result) noexcept {
    if (result != nullptr) *result = nullptr;
    if (object == nullptr || result == nullptr) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        MapiBuffer<BYTE> buffer;
        if (HRESULT hr = AllocateChunk(buffer); FAILED(hr)) return hr;
        // The property is not opened here, so an error opening it first appears on the stream's
        // first Read, Write, Seek, SetSize, Commit or Stat.
        return MakeStream<PropertyStream>(result, object, tag, flags, std::move(buffer));
    });
}

HRESULT HrReadRtfBody(LPMAPIPROP object, std::string& rtf, std::uint32_t maxRawSize) noexcept {
    // Cleared first, so every failure leaves rtf empty.
    rtf.clear();
    if (object == nullptr) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        Com<IUnknown> opened;
        HRESULT hr =
            object->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READ, 0, opened.out());
        if (FAILED(hr)) return hr;
        Com<IStream> stream;
        if (hr = AsStream(opened.get(), stream); FAILED(hr)) return hr;
        std::vector<std::uint8_t> bytes;
        // Reading is bounded by maxRawSize here, instead of by the default limit
        // WrapCompressedRTFStream uses.
        if (hr = DecodeStream(stream.get(), maxRawSize, bytes); FAILED(hr)) return hr;
        rtf.assign(bytes.begin(), bytes.end());
        return S_OK;
    });
}

}  // namespace faxmsg
