// Streams: over bytes in memory (property streams, memory streams) and over
// files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"

namespace ovmapi::detail {
namespace {

// BytesStream's size cap: 1 << 31 is 2147483648 bytes. Write refuses when position + cb would pass
// it, Seek refuses a target above it, and SetSize refuses a size above it, so a BytesStream's
// position and length never exceed it.
constexpr std::uint64_t kMaxStreamBytes = 1ull << 31;  // what a property or memory stream may hold

// Moves up to cb bytes from `from` to `to` in chunks. It stops when cb bytes are done, when the
// source reads 0 bytes, or when either call fails. The byte counts are reported even after a
// failure. A success code that is not S_OK from Read or Write comes back as plain S_OK.
HRESULT CopyBetween(IStream* from, IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                    ULARGE_INTEGER* pcbWritten) {
    if (to == nullptr) return STG_E_INVALIDPOINTER;
    std::uint64_t left = cb.QuadPart;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    // Large pieces: a stream backed by a file pays one system call each.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(left, 1), 1u << 20)));
    HRESULT result = S_OK;
    // The buffer is min(max(cb, 1), 1 MiB). A cb of 0 gives a 1-byte buffer and the loop never
    // runs. A cb of 5 MiB gives 1 MiB, so it takes five rounds when every read is full.
    while (left > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<std::uint64_t>(left, buffer.size()));
        ULONG got = 0;
        result = from->Read(buffer.data(), chunk, &got);
        if (FAILED(result)) break;
        // A read of zero bytes means the source has ended: the copy stops with S_OK, and the read
        // count is below cb.
        if (got == 0) break;
        read += got;
        ULONG put = 0;
        result = to->Write(buffer.data(), got, &put);
        // The written count is added before the checks, so a failing or short write still counts
        // its partial bytes.
        written += put;
        if (FAILED(result)) break;
        // A write that stores fewer bytes than were read is reported as STG_E_MEDIUMFULL.
        if (put != got) {
            result = STG_E_MEDIUMFULL;
            break;
        }
        left -= got;
    }
    if (pcbRead != nullptr) pcbRead->QuadPart = read;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = written;
    return FAILED(result) ? result : S_OK;
}

// Shared IStream behaviour for the stream classes below. QueryInterface answers only IUnknown and
// IStream. CopyTo goes through CopyBetween with `this` as the source. Revert succeeds without
// undoing anything, and region locks and Clone are refused.
template <class Derived>
class StreamBase : public ComObject<Derived, IStream> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IStream) {
            this->AddRef();
            *object = static_cast<IStream*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        // The counts are zeroed first, so a fault-check failure still leaves the caller defined
        // values.
        if (pcbRead != nullptr) pcbRead->QuadPart = 0;
        if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
        HRESULT fault = faults::Check("IStream::CopyTo");
        if (FAILED(fault)) return fault;
        return WithWarning(fault, Guarded([&] { return CopyBetween(this, to, cb, pcbRead, pcbWritten); }));
    }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Clone(IStream** stream) override {
        if (stream != nullptr) *stream = nullptr;
        return STG_E_INVALIDFUNCTION;
    }

protected:
    // Computes a seek target from an origin, without moving anything. Example: current 10, size
    // 100, STREAM_SEEK_END with move -30 gives 70. STREAM_SEEK_CUR with move -20 gives -10, which
    // is refused.
    static HRESULT NewPosition(std::uint64_t current, std::uint64_t size, LARGE_INTEGER move, DWORD origin,
                               std::uint64_t& position) {
        std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                            : origin == STREAM_SEEK_CUR ? static_cast<std::int64_t>(current)
                            : origin == STREAM_SEEK_END ? static_cast<std::int64_t>(size)
                                                        : -1;
        // Any origin other than the three STREAM_SEEK values maps to base -1 and is refused here.
        if (base < 0) return STG_E_INVALIDFUNCTION;
        std::int64_t target = base + move.QuadPart;
        // Only a negative target is refused here; each caller applies its own upper cap.
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position = static_cast<std::uint64_t>(target);
        return S_OK;
    }
};

// A stream whose whole content lives in one std::string. Commit hands that string to onCommit_.
// keepAlive_ is AddRef'd for the stream's lifetime, so whatever it points to outlives the stream.
class BytesStream final : public StreamBase<BytesStream> {
public:
    BytesStream(std::string data, bool writable, std::function<HRESULT(const std::string&)> onCommit, IUnknown* keepAlive)
        : data_(std::move(data)), writable_(writable), onCommit_(std::move(onCommit)), keepAlive_(keepAlive) {
        if (keepAlive_) keepAlive_->AddRef();
    }
    ~BytesStream() {
        if (keepAlive_) keepAlive_->Release();
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead != nullptr) *pcbRead = 0;
        HRESULT fault = faults::Check("IStream::Read");
        if (FAILED(fault)) return fault;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        // Seek may leave the position past the end. A read there returns 0 bytes with S_OK rather
        // than an error.
        std::size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
        std::size_t take = std::min<std::size_t>(cb, available);
        if (take != 0) std::memcpy(pv, data_.data() + position_, take);
        position_ += take;
        if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(take);
        return WithWarning(fault, S_OK);
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten != nullptr) *pcbWritten = 0;
        HRESULT fault = faults::Check("IStream::Write");
        if (FAILED(fault)) return fault;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        // The cap is checked before any resize. For example, position 2147483640 with cb 16 is
        // refused, and nothing changes.
        if (position_ + cb > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        return Guarded([&] {
            // Writing past the end fills the gap with zeros. For example, with content of size 4
            // and position 10, a 3-byte write resizes to 13, leaving bytes 4 to 9 as zero.
            if (data_.size() < position_ + cb) data_.resize(position_ + cb, '\0');
            if (cb != 0) std::memcpy(data_.data() + position_, pv, cb);
            position_ += cb;
            if (pcbWritten != nullptr) *pcbWritten = cb;
            return WithWarning(fault, S_OK);
        });
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        HRESULT fault = faults::Check("IStream::Seek");
        if (FAILED(fault)) return fault;
        std::uint64_t position = 0;
        if (HRESULT hr = NewPosition(position_, data_.size(), move, origin, position); FAILED(hr)) return hr;
        // Keeps position_ within the same cap as Write, so the later position_ + cb arithmetic
        // stays bounded.
        if (position > kMaxStreamBytes) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::size_t>(position);
        if (newPosition != nullptr) newPosition->QuadPart = position_;
        return WithWarning(fault, S_OK);
    }

    // SetSize leaves position_ untouched. After a shrink below the position, reads return 0 bytes
    // until a Seek. Growth is zero-filled.
    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (!writable_) return STG_E_ACCESSDENIED;
        if (size.QuadPart > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        return Guarded([&] {
            data_.resize(static_cast<std::size_t>(size.QuadPart), '\0');
            return S_OK;
        });
    }

    HRESULT Commit(DWORD) override {
        HRESULT fault = faults::Check("IStream::Commit");
        if (FAILED(fault)) return fault;
        // For a read-only stream or one with no callback, Commit succeeds without doing anything.
        if (!writable_ || !onCommit_) return WithWarning(fault, S_OK);
        return WithWarning(fault, Guarded([&] { return onCommit_(data_); }));
    }

    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        HRESULT fault = faults::Check("IStream::Stat");
        if (FAILED(fault)) return fault;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        // The reported size is the string's length, which Write and SetSize keep current.
        stat->cbSize.QuadPart = data_.size();
        stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        return WithWarning(fault, S_OK);
    }

private:
    std::string data_;
    std::size_t position_ = 0;
    bool writable_;
    std::function<HRESULT(const std::string&)> onCommit_;
    IUnknown* keepAlive_;
};

// A stream over an open file descriptor, which it owns and closes on destruction. position_ is
// kept in the object, and every read and write uses pread or pwrite at that offset, so the
// descriptor's own file offset is never used.
class FileStream final : public StreamBase<FileStream> {
public:
    FileStream(int fd, bool writable) : fd_(fd), writable_(writable) {}
    ~FileStream() { ::close(fd_); }

    // Into a property's stream the bytes go from file to file.
    HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead != nullptr) *pcbRead = 0;
        HRESULT fault = faults::Check("IStream::Read");
        if (FAILED(fault)) return fault;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        std::size_t done = 0;
        // pread may return fewer bytes than asked. The loop retries the rest, restarts after
        // EINTR, and stops at end of file with a short count.
        while (done < cb) {
            ssize_t got = ::pread(fd_, static_cast<char*>(pv) + done, cb - done, static_cast<off_t>(position_ + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return STG_E_ACCESSDENIED;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        position_ += done;
        if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(done);
        return WithWarning(fault, S_OK);
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten != nullptr) *pcbWritten = 0;
        HRESULT fault = faults::Check("IStream::Write");
        if (FAILED(fault)) return fault;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        std::size_t done = 0;
        // Loops over partial pwrite results. ENOSPC is reported as STG_E_MEDIUMFULL and any other
        // failure as STG_E_ACCESSDENIED.
        while (done < cb) {
            ssize_t put = ::pwrite(fd_, static_cast<const char*>(pv) + done, cb - done, static_cast<off_t>(position_ + done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_ACCESSDENIED;
            done += static_cast<std::size_t>(put);
        }
        position_ += done;
        if (pcbWritten != nullptr) *pcbWritten = static_cast<ULONG>(done);
        return WithWarning(fault, S_OK);
    }

    // The size for STREAM_SEEK_END comes from fstat on each call. There is no upper cap, so the
    // position may pass the end. A later Write there extends the file, and per POSIX the gap reads
    // as zeros.
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        HRESULT fault = faults::Check("IStream::Seek");
        if (FAILED(fault)) return fault;
        struct stat info{};
        if (::fstat(fd_, &info) != 0) return STG_E_ACCESSDENIED;
        std::uint64_t position = 0;
        if (HRESULT hr = NewPosition(position_, static_cast<std::uint64_t>(info.st_size), move, origin, position); FAILED(hr))
            return hr;
        position_ = position;
        if (newPosition != nullptr) newPosition->QuadPart = position_;
        return WithWarning(fault, S_OK);
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (!writable_) return STG_E_ACCESSDENIED;
        // ftruncate both shrinks and grows the file. Any failure is reported as STG_E_MEDIUMFULL.
        return ::ftruncate(fd_, static_cast<off_t>(size.QuadPart)) == 0 ? S_OK : STG_E_MEDIUMFULL;
    }

    HRESULT Commit(DWORD) override {
        HRESULT fault = faults::Check("IStream::Commit");
        if (FAILED(fault)) return fault;
        // Only a writable stream flushes to storage; for a read-only one, Commit just succeeds.
        if (writable_ && ::fsync(fd_) != 0) return STG_E_MEDIUMFULL;
        return WithWarning(fault, S_OK);
    }

    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        HRESULT fault = faults::Check("IStream::Stat");
        if (FAILED(fault)) return fault;
        struct stat info{};
        if (::fstat(fd_, &info) != 0) return STG_E_ACCESSDENIED;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = static_cast<std::uint64_t>(info.st_size);
        stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        // Converts seconds since 1970 into FILETIME 100-nanosecond ticks since 1601. For example,
        // an st_mtime of 0 gives 116444736000000000 ticks.
        std::uint64_t ticks = static_cast<std::uint64_t>(info.st_mtime) * 10000000ull + 116444736000000000ull;
        stat->mtime.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
        stat->mtime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return WithWarning(fault, S_OK);
    }

private:
    int fd_;
    std::uint64_t position_ = 0;
    bool writable_;
};

// A binary property's stream. Up to kLargeValueInline it keeps the bytes in
// memory like BytesStream; past that it moves them into a large value's file
// and reads and writes there, so a value of any size costs no memory. A
// large value it did not create (the property's current one, or one it
// handed over at Commit) is copied before the first change: the object's
// value changes at Commit only.
class PropertyStream final : public StreamBase<PropertyStream> {
public:
    // When a large value id is given, its size comes from valueSize and the initial bytes are not
    // used for the size. ownsValue_ starts false, so a value passed in here is never changed in
    // place or dropped by this stream.
    PropertyStream(ProfilePtr profile, std::string initial, std::int64_t value, std::uint64_t valueSize, bool writable,
                   std::function<HRESULT(Prop&&)> onCommit, IUnknown* keepAlive)
        : profile_(std::move(profile)),
          head_(std::move(initial)),
          value_(value),
          size_(value != 0 ? valueSize : head_.size()),
          writable_(writable),
          onCommit_(std::move(onCommit)),
          keepAlive_(keepAlive) {
        if (keepAlive_) keepAlive_->AddRef();
    }
    ~PropertyStream() {
        // Only a value this stream created and never handed over is dropped. Its file is closed
        // first, and both steps run under the profile mutex.
        if (ownsValue_ && value_ != 0) {
            std::lock_guard lock(profile_->Mutex());
            file_.reset();
            (void)DropLargeValue(profile_->Db(), value_);
        }
        if (keepAlive_) keepAlive_->Release();
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead != nullptr) *pcbRead = 0;
        HRESULT fault = faults::Check("IStream::Read");
        if (FAILED(fault)) return fault;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        return Guarded([&]() -> HRESULT {
            // Reads are bounded by size_, not by the file's length. A position at or past size_
            // yields 0 bytes.
            std::uint64_t available = position_ < size_ ? size_ - position_ : 0;
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(cb, available));
            auto* into = static_cast<char*>(pv);
            if (value_ == 0) {
                // While value_ is 0, head_ holds exactly size_ bytes, because the constructor,
                // Write and SetSize keep them equal. So this memcpy stays in range.
                if (take != 0) std::memcpy(into, head_.data() + position_, take);
            } else {
                // A value held elsewhere is opened on first read only; after that, file_ is
                // reused.
                if (HRESULT hr = OpenValue(); FAILED(hr)) return hr;
                std::size_t done = 0;
                while (done < take) {
                    ssize_t got = ::pread(file_.get(), into + done, take - done, static_cast<off_t>(position_ + done));
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0) return STG_E_ACCESSDENIED;
                    if (got == 0) break;
                    done += static_cast<std::size_t>(got);
                }
                std::memset(into + done, 0, take - done);  // grown by SetSize, never written
            }
            position_ += take;
            if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(take);
            return WithWarning(fault, S_OK);
        });
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten != nullptr) *pcbWritten = 0;
        HRESULT fault = faults::Check("IStream::Write");
        if (FAILED(fault)) return fault;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        if (position_ + cb > ovmapi::kMaxStreamValueBytes) return STG_E_MEDIUMFULL;
        return Guarded([&]() -> HRESULT {
            const auto* from = static_cast<const char*>(pv);
            // Bytes stay in memory only while no large value exists and the write's end fits
            // kLargeValueInline. Once value_ is set, every later write goes to the file, even a
            // small one.
            if (value_ == 0 && position_ + cb <= kLargeValueInline) {
                if (head_.size() < position_ + cb) head_.resize(position_ + cb, '\0');
                if (cb != 0) std::memcpy(head_.data() + position_, from, cb);
            } else {
                // The first change, or the first write past the inline limit, gets this stream a
                // value of its own. Any bytes held in memory are moved into it at offset 0, and
                // this write then lands at position_.
                if (HRESULT hr = MakeOwnValue(); FAILED(hr)) return hr;
                if (HRESULT hr = WriteAt(from, cb, position_); FAILED(hr)) return hr;
            }
            position_ += cb;
            // size_ only grows here. A write that lands before the end keeps the length.
            size_ = std::max(size_, position_);
            if (pcbWritten != nullptr) *pcbWritten = cb;
            return WithWarning(fault, S_OK);
        });
    }

    // FileStream::CopyTo's way in: the file's bytes go into the value's file
    // inside the kernel. S_FALSE: too small to leave memory, copy as usual.
    HRESULT WriteFromFile(int from, std::uint64_t offset, std::uint64_t count) {
        if (!writable_) return STG_E_ACCESSDENIED;
        // This test runs before the size and fault checks. So a small copy returns S_FALSE without
        // touching the stream, and the caller copies through the buffer instead.
        if (value_ == 0 && position_ + count <= kLargeValueInline) return S_FALSE;
        if (position_ + count > ovmapi::kMaxStreamValueBytes) return STG_E_MEDIUMFULL;
        HRESULT fault = faults::Check("IStream::Write");
        if (FAILED(fault)) return fault;
        return Guarded([&]() -> HRESULT {
            if (HRESULT hr = MakeOwnValue(); FAILED(hr)) return hr;
            // The file-to-file copy reports an errno value. ENOSPC and EDQUOT become
            // STG_E_MEDIUMFULL; any other error becomes STG_E_ACCESSDENIED.
            if (int error = ov::CopyFileBytes(from, offset, file_.get(), static_cast<std::int64_t>(position_), count);
                error != 0)
                return error == ENOSPC || error == EDQUOT ? STG_E_MEDIUMFULL : STG_E_ACCESSDENIED;
            position_ += count;
            size_ = std::max(size_, position_);
            return WithWarning(fault, S_OK);
        });
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        HRESULT fault = faults::Check("IStream::Seek");
        if (FAILED(fault)) return fault;
        std::uint64_t position = 0;
        if (HRESULT hr = NewPosition(position_, size_, move, origin, position); FAILED(hr)) return hr;
        // The cap matches Write's, so a position taken here cannot yet be past the largest value
        // allowed.
        if (position > ovmapi::kMaxStreamValueBytes) return STG_E_INVALIDFUNCTION;
        position_ = position;
        if (newPosition != nullptr) newPosition->QuadPart = position_;
        return WithWarning(fault, S_OK);
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (!writable_) return STG_E_ACCESSDENIED;
        // Refused before a byte is copied: the caller learns at once.
        if (size.QuadPart > ovmapi::kMaxStreamValueBytes) return STG_E_MEDIUMFULL;
        return Guarded([&]() -> HRESULT {
            // Only a stream still held in memory can shrink in memory. Once value_ is set, even a
            // size below kLargeValueInline is applied to the file.
            if (value_ == 0 && size.QuadPart <= kLargeValueInline) {
                head_.resize(static_cast<std::size_t>(size.QuadPart), '\0');
            } else {
                if (HRESULT hr = MakeOwnValue(); FAILED(hr)) return hr;
                // Bytes past a new, shorter end read as zeros if it grows again.
                if (::ftruncate(file_.get(), static_cast<off_t>(size.QuadPart)) != 0) return STG_E_MEDIUMFULL;
            }
            size_ = size.QuadPart;
            return S_OK;
        });
    }

    HRESULT Commit(DWORD) override {
        HRESULT fault = faults::Check("IStream::Commit");
        if (FAILED(fault)) return fault;
        if (!writable_ || !onCommit_) return WithWarning(fault, S_OK);
        return WithWarning(fault, Guarded([&]() -> HRESULT {
            Prop prop;
            // Inline bytes are copied into the property. Otherwise the property carries the value
            // id and size_.
            if (value_ == 0) {
                prop.bytes = head_;
            } else {
                if (ownsValue_) {
                    std::lock_guard lock(profile_->Mutex());
                    // Only a value this stream created is finished, with its file and final size.
                    // A value received at construction is passed on unchanged.
                    if (HRESULT hr = FinishLargeValue(profile_->Db(), value_, file_.get(), size_); FAILED(hr)) return hr;
                }
                prop.large = value_;
                prop.largeSize = size_;
            }
            if (HRESULT hr = onCommit_(std::move(prop)); FAILED(hr)) return hr;
            // The object holds the value now; later writes work on a copy.
            ownsValue_ = false;
            return S_OK;
        }));
    }

    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        HRESULT fault = faults::Check("IStream::Stat");
        if (FAILED(fault)) return fault;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size_;
        stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        return WithWarning(fault, S_OK);
    }

private:
    // The value's file, for reading a value held elsewhere.
    HRESULT OpenValue() {
        // This returns early once file_ is open, including after MakeOwnValue has set it. The
        // profile mutex guards the database lookup.
        if (file_.valid()) return S_OK;
        std::lock_guard lock(profile_->Mutex());
        return OpenLargeValue(profile_->Db(), value_, file_);
    }
    // Writes count bytes at the given offset, looping over partial writes and retrying after
    // EINTR. ENOSPC and EDQUOT become STG_E_MEDIUMFULL. A zero-byte write or any other error
    // becomes STG_E_ACCESSDENIED.
    HRESULT WriteAt(const char* from, std::size_t count, std::uint64_t at) {
        for (std::size_t done = 0; done < count;) {
            ssize_t put = ::pwrite(file_.get(), from + done, count - done, static_cast<off_t>(at + done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return put < 0 && (errno == ENOSPC || errno == EDQUOT) ? STG_E_MEDIUMFULL : STG_E_ACCESSDENIED;
            done += static_cast<std::size_t>(put);
        }
        return S_OK;
    }
    // A value of this stream's own to change, moving the bytes held in
    // memory or copying a value held elsewhere.
    HRESULT MakeOwnValue() {
        // This runs once per ownership. Commit clears ownsValue_, so the next change after a
        // Commit copies the committed value again.
        if (ownsValue_) return S_OK;
        std::lock_guard lock(profile_->Mutex());
        Database& db = profile_->Db();
        std::int64_t own = 0;
        ov::UniqueFd file;
        if (value_ != 0) {
            // An existing value is copied into a new one, so the object's value stays as it was
            // until Commit.
            if (HRESULT hr = CopyLargeValue(db, value_, own, file); FAILED(hr)) return hr;
        } else {
            if (HRESULT hr = CreateLargeValue(db, own, file); FAILED(hr)) return hr;
        }
        // ownsValue_ is set before the in-memory bytes are moved. If that write fails, the
        // destructor still drops the new value, and head_ is left as it was.
        file_ = std::move(file);
        value_ = own;
        ownsValue_ = true;
        if (!head_.empty()) {
            if (HRESULT hr = WriteAt(head_.data(), head_.size(), 0); FAILED(hr)) return hr;
            // Swapping with an empty string frees head_'s storage, which clear() would keep.
            std::string().swap(head_);
        }
        return S_OK;
    }

    // Supplies the mutex and the database that every large-value call above uses.
    ProfilePtr profile_;
    std::string head_;         // the bytes while they are held in memory
    std::int64_t value_ = 0;   // the large value once they are not
    bool ownsValue_ = false;   // a pending value of this stream's own
    ov::UniqueFd file_;        // the value's file
    // The logical length. position_ may be past it after a Seek.
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    bool writable_;
    std::function<HRESULT(Prop&&)> onCommit_;
    IUnknown* keepAlive_;
};

// When the destination is a PropertyStream, the bytes are handed to it by file descriptor. Any
// other destination, or an S_FALSE answer, falls back to the buffered copy.
HRESULT FileStream::CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) {
    if (auto* property = dynamic_cast<PropertyStream*>(to)) {
        if (pcbRead != nullptr) pcbRead->QuadPart = 0;
        if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
        // Both fault points of the buffered path are checked, so a copy taking this path fails
        // where the generic one would.
        for (const char* step : {"IStream::CopyTo", "IStream::Read"})
            if (HRESULT fault = faults::Check(step); FAILED(fault)) return fault;
        struct stat info{};
        if (::fstat(fd_, &info) != 0) return STG_E_ACCESSDENIED;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // The count is clamped to what remains in the file. For example, with a 1000-byte file,
        // position 400 and cb 10000, the count is 600. A position past the end gives 0.
        const std::uint64_t count = std::min(cb.QuadPart, position_ < size ? size - position_ : 0);
        HRESULT hr = property->WriteFromFile(fd_, position_, count);
        if (hr == S_OK) {
            position_ += count;
            if (pcbRead != nullptr) pcbRead->QuadPart = count;
            if (pcbWritten != nullptr) pcbWritten->QuadPart = count;
            return S_OK;
        }
        // Real failures are returned as they are. Only S_FALSE falls through to the generic copy.
        if (hr != S_FALSE) return hr;
    }
    return StreamBase<FileStream>::CopyTo(to, cb, pcbRead, pcbWritten);
}

}  // namespace

// Writes *stream without checking it, so the caller must pass a valid pointer.
HRESULT CreatePropertyStream(ProfilePtr profile, std::string initial, std::int64_t value, std::uint64_t valueSize,
                             bool writable, std::function<HRESULT(Prop&&)> onCommit, IUnknown* keepAlive,
                             LPSTREAM* stream) {
    *stream = new PropertyStream(std::move(profile), std::move(initial), value, valueSize, writable,
                                 std::move(onCommit), keepAlive);
    return S_OK;
}

HRESULT CreateBytesStream(std::string initial, bool writable, std::function<HRESULT(const std::string&)> onCommit,
                          IUnknown* keepAlive, LPSTREAM* stream) {
    *stream = new BytesStream(std::move(initial), writable, std::move(onCommit), keepAlive);
    return S_OK;
}

}  // namespace ovmapi::detail

using namespace ovmapi::detail;

// Builds a writable, empty BytesStream with no commit callback and nothing kept alive.
// fDeleteOnRelease has no effect.
extern "C" HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    (void)fDeleteOnRelease;
    if (ppstm == nullptr) return E_INVALIDARG;
    *ppstm = nullptr;
    // Wrapping an existing memory block is refused; only a null handle, meaning a new stream, is
    // accepted.
    if (hGlobal != nullptr) return E_INVALIDARG;  // only new blocks are offered
    HRESULT fault = ovmapi::faults::Check("CreateStreamOnHGlobal");
    if (FAILED(fault)) return fault;
    return Guarded([&] { return WithWarning(fault, CreateBytesStream({}, true, {}, nullptr, ppstm)); });
}

extern "C" HRESULT OpenStreamOnFile(LPALLOCATEBUFFER lpAllocateBuffer, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                                    LPCSTR lpszFileName, LPCSTR lpszPrefix, LPSTREAM* lppStream) {
    (void)lpAllocateBuffer;
    (void)lpFreeBuffer;
    (void)lpszPrefix;
    if (lppStream == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppStream = nullptr;
    if (lpszFileName == nullptr) return MAPI_E_INVALID_PARAMETER;
    HRESULT fault = ovmapi::faults::Check("OpenStreamOnFile");
    if (FAILED(fault)) return fault;
    return Guarded([&]() -> HRESULT {
        std::string path = ov::MapPath(lpszFileName);
        // Either write flag makes the stream writable. STGM_READWRITE opens read-write, and
        // STGM_WRITE alone opens write-only.
        bool writable = (ulFlags & (STGM_WRITE | STGM_READWRITE)) != 0;
        // STGM_CREATE is ignored on a read-only open.
        const bool create = (ulFlags & STGM_CREATE) != 0 && writable;
        // Opened without blocking, so that a FIFO or a device named as a file
        // is refused at once instead of holding the caller for ever; a
        // created file is never reached through a link, and it is emptied
        // only once the lock below is held.
        int flags = O_CLOEXEC | O_NONBLOCK | (writable ? ((ulFlags & STGM_READWRITE) ? O_RDWR : O_WRONLY) : O_RDONLY);
        if (create) flags |= O_CREAT | O_NOFOLLOW;
        // The 0600 mode applies only when O_CREAT actually creates the file.
        int fd = ::open(path.c_str(), flags, 0600);
        // A missing file gives MAPI_E_NOT_FOUND; every other open failure gives MAPI_E_NO_ACCESS.
        if (fd < 0) return errno == ENOENT ? MAPI_E_NOT_FOUND : MAPI_E_NO_ACCESS;
        struct stat info{};
        // Anything but a regular file is refused. Non-blocking mode is then cleared, so later
        // reads and writes block as usual.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return MAPI_E_NO_ACCESS;
        }
        // Sharing: a writer holds a write lock; an exclusive or deny-write
        // reader holds a read lock, which fails while someone writes. These
        // are POSIX record locks: they hold against every opener that goes
        // through this call and against other programs that lock the file
        // with fcntl or lockf; a program that writes without locking is not
        // seen (the platform has no mandatory sharing modes).
        DWORD share = ulFlags & 0x70;
        // Readers sharing in any other mode take no lock, and conflict with no one.
        if (writable || share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE) {
            // A zeroed l_start and l_len cover the whole file, including bytes added later.
            struct flock lock{};
            lock.l_type = writable ? F_WRLCK : F_RDLCK;
            lock.l_whence = SEEK_SET;
            // F_OFD_SETLK does not wait, so a conflicting lock fails at once. The lock belongs to
            // this open file description, so two opens in the same process also conflict. It is
            // released when the stream closes the descriptor.
            if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
                ::close(fd);
                return STG_E_ACCESSDENIED;
            }
        }
        // Truncation comes after the lock is taken, so a file another writer holds is refused
        // rather than emptied.
        if (create && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return MAPI_E_NO_ACCESS;
        }
        *lppStream = new FileStream(fd, writable);
        return WithWarning(fault, S_OK);
    });
}
