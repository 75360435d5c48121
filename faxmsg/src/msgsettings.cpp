/*
 * Holds the settings of one fax message: owned copies of its texts, growable text lists of
 * recipients and attachments, an optional FILETIME and a bit field of flags. Text setters copy
 * through SetString, which clamps the length to kMaxTextSize and always terminates; the cover,
 * bill-code, resolution and schedule setters also switch on ExSettings, which makes the builder
 * stamp the extended properties. The body is either an owned copy or a borrowed pointer, told
 * apart by the kRefBodyBorrowed bit in RefFlags. ResetMsgSettings sets the defaults and runs in
 * both constructor and destructor.
 */
#include "faxmsg/msgsettings.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace {

// Gives null on allocation failure instead of throwing, which keeps the setters noexcept.
std::unique_ptr<char[]> AllocateText(ULONG size) noexcept {
    return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

// Whether p points into the NUL-terminated text that starts at owned.
bool PointsInto(const char* p, const char* owned) noexcept {
    if (p == nullptr || owned == nullptr) {
        return false;
    }
    // The range ends just past the terminator. std::less orders even unrelated pointers, where the
    // plain < operator gives no defined result.
    const char* end = owned + std::strlen(owned) + 1;
    return !std::less<const char*>()(p, owned) && std::less<const char*>()(p, end);
}

}  // namespace

tagMsgSettings::tagMsgSettings() noexcept { ResetMsgSettings(); }

tagMsgSettings::~tagMsgSettings() {
    // Releases every owned text and both lists; a borrowed body is left to
    // its owner.
    ResetMsgSettings();
}

void tagMsgSettings::ResetMsgSettings() noexcept {
    // Defaults: Res and Line at -1, no extended settings, and send as the only flag set.
    ExSettings = 0;
    Res = -1;
    Line = -1;
    RefFlags = 0;
    MsgClass.reset();
    Subject.reset();
    CvrName.reset();
    FCvrName.reset();
    AttName.reset();
    BillCode.reset();
    SchedTime.reset();
    // Body is cleared as a raw pointer: a borrowed body is left alone, while an owned one goes
    // with ownedBody_.
    Body = nullptr;
    ownedBody_.reset();
    SchedFT.reset();
    Flags = kFlagMsgSend;
    ReleaseStringList(&Recips);
    ReleaseStringList(&Attachs);
}

void tagMsgSettings::SetRes(LONG value) noexcept {
    Res = value;
    // Setting a resolution switches on the extended settings, so the builder stamps it.
    ExSettings = 1;
}

int tagMsgSettings::SetString(std::unique_ptr<char[]>* slot, const char* text,
                              ULONG size) noexcept {
    // size counts the terminator; on null text or zero size the slot is left unchanged.
    if (slot == nullptr || text == nullptr || size == 0) {
        return 0;
    }
    // Example: "abc" with size 10 gives strnlen(text, 9) = 3 and size 4, so three bytes and a NUL
    // are stored; with size 2 only "a" is kept.
    size = std::min(size, kMaxTextSize);
    // Never looks further into the text than it may copy.
    size = std::min(size, static_cast<ULONG>(::strnlen(text, size - 1) + 1));
    // The copy is made before the old text is released, so a text may be set
    // from (part of) its own field.
    std::unique_ptr<char[]> copy = AllocateText(size);
    if (!copy) {
        // A failed allocation clears the slot, so the old text is lost as well.
        slot->reset();
        return 0;
    }
    std::memcpy(copy.get(), text, size - 1);
    copy[size - 1] = '\0';
    *slot = std::move(copy);
    return 1;
}

void tagMsgSettings::AddStringList(tagSTRLIST* list, const char* text) noexcept {
    if (list == nullptr || text == nullptr) {
        return;
    }
    // A negative count is treated as empty; at the largest LONG nothing more is added.
    const LONG count = std::max<LONG>(list->Count, 0);
    if (count == std::numeric_limits<LONG>::max()) {
        return;
    }
    // The list grows by one on each add: a new array, the old entries moved in, the old array
    // freed when replaced.
    auto items = std::unique_ptr<std::unique_ptr<char[]>[]>(new (std::nothrow)
                                                                std::unique_ptr<char[]>[count + 1]);
    if (!items) {
        return;
    }
    for (LONG i = 0; i < count && list->Items; ++i) {
        items[i] = std::move(list->Items[i]);
    }
    list->Items = std::move(items);
    list->Count = count + 1;
    // If the copy fails the entry stays null though counted, and ListEntry gives nullptr for it.
    const ULONG length = static_cast<ULONG>(::strnlen(text, kMaxTextSize));
    SetString(&list->Items[count], text, length + 1);
}

void tagMsgSettings::ReleaseStringList(tagSTRLIST* list) noexcept {
    list->Items.reset();
    list->Count = 0;
}

const char* tagMsgSettings::ListEntry(const tagSTRLIST& list, LONG index) noexcept {
    // An empty list or an index out of range gives nullptr.
    if (!list.Items || index < 0 || index >= list.Count) {
        return nullptr;
    }
    return list.Items[index].get();
}

void tagMsgSettings::SetBodyRef(int borrowed) noexcept {
    RefFlags = borrowed != 0 ? (RefFlags | kRefBodyBorrowed) : (RefFlags & ~kRefBodyBorrowed);
}

int tagMsgSettings::SetExtendedString(std::unique_ptr<char[]>* slot, const char* text,
                                      ULONG len) noexcept {
    // ExSettings switches on even when the copy then fails.
    ExSettings = 1;
    return SetString(slot, text, len + 1);
}

int tagMsgSettings::SetMsgClass(const char* text, ULONG len) noexcept {
    // len excludes the terminator; SetString receives len + 1.
    return SetString(&MsgClass, text, len + 1);
}

int tagMsgSettings::SetSubject(const char* text, ULONG len) noexcept {
    return SetString(&Subject, text, len + 1);
}

int tagMsgSettings::SetCvrName(const char* text, ULONG len) noexcept {
    return SetExtendedString(&CvrName, text, len);
}

int tagMsgSettings::SetFCvrName(const char* text, ULONG len) noexcept {
    return SetExtendedString(&FCvrName, text, len);
}

int tagMsgSettings::SetAttName(const char* text, ULONG len) noexcept {
    return SetExtendedString(&AttName, text, len);
}

int tagMsgSettings::SetBillCode(const char* text, ULONG len) noexcept {
    return SetExtendedString(&BillCode, text, len);
}

int tagMsgSettings::SetSchedTime(const char* text, ULONG len) noexcept {
    // Schedule text and FILETIME exclude each other: setting one clears the other.
    SchedFT.reset();
    return SetExtendedString(&SchedTime, text, len);
}

int tagMsgSettings::SetSchedFT(const FILETIME* value) noexcept {
    if (value == nullptr) {
        return 0;
    }
    SchedTime.reset();
    // An existing FILETIME allocation is reused.
    if (!SchedFT) {
        SchedFT.reset(new (std::nothrow) FILETIME{});
        if (!SchedFT) {
            return 0;
        }
    }
    SchedFT->dwLowDateTime = value->dwLowDateTime;
    SchedFT->dwHighDateTime = value->dwHighDateTime;
    ExSettings = 1;
    return 1;
}

int tagMsgSettings::SetBody(const char* text, ULONG len) noexcept {
    // A borrowed body is dropped, not freed, before the text is copied.
    if (DoBodyRef() != 0) {
        Body = nullptr;  // the caller's text; not ours to free
        SetBodyRef(0);
    }
    const int stored = SetString(&ownedBody_, text, len + 1);
    // Body follows the owned copy afterwards, which is null after a failed allocation.
    Body = ownedBody_.get();
    return stored;
}

int tagMsgSettings::SetBodyMem(const char* text) noexcept {
    if (DoBodyRef() == 0 && PointsInto(text, ownedBody_.get())) {
        // Borrowing the record's own copy would leave it pointing at freed
        // memory; the record keeps owning it instead.
        Body = text;
        return 1;
    }
    // Any owned copy is freed; the caller keeps the borrowed text alive as long as the record uses
    // it.
    ownedBody_.reset();
    Body = text;
    SetBodyRef(1);
    return 1;
}

// The simple accessors are defined here, not in the header, so that the
// library exports every member function of the class.
int tagMsgSettings::DoExSettings() const noexcept { return ExSettings; }
void tagMsgSettings::SetExSettings(int value) noexcept { ExSettings = value; }
LONG tagMsgSettings::GetRes() const noexcept { return Res; }
LONG tagMsgSettings::GetLine() const noexcept { return Line; }
void tagMsgSettings::SetLine(LONG value) noexcept { Line = value; }
LONG tagMsgSettings::GetFlags() const noexcept { return Flags; }
void tagMsgSettings::SetFlags(LONG value) noexcept { Flags = value; }
int tagMsgSettings::DoOptFlush() const noexcept { return TestFlag(kFlagOptFlush); }
int tagMsgSettings::DoMsgSave() const noexcept { return TestFlag(kFlagMsgSave); }
int tagMsgSettings::DoMsgEdit() const noexcept { return TestFlag(kFlagMsgEdit); }
int tagMsgSettings::DoMsgSend() const noexcept { return TestFlag(kFlagMsgSend); }
int tagMsgSettings::DoNoerror() const noexcept { return TestFlag(kFlagNoerror); }
int tagMsgSettings::DoBodyRTF() const noexcept { return TestFlag(kFlagBodyRTF); }
// Text and RTF share one bit: the body counts as text whenever the RTF bit is clear.
int tagMsgSettings::DoBodyTXT() const noexcept { return 1 - TestFlag(kFlagBodyRTF); }
int tagMsgSettings::DoBodyFile() const noexcept { return TestFlag(kFlagBodyFile); }
int tagMsgSettings::DoBodyRef() const noexcept { return (RefFlags & kRefBodyBorrowed) != 0 ? 1 : 0; }
void tagMsgSettings::SetOptFlush(int on) noexcept { ChangeFlag(kFlagOptFlush, on != 0); }
void tagMsgSettings::SetMsgSave(int on) noexcept { ChangeFlag(kFlagMsgSave, on != 0); }
void tagMsgSettings::SetMsgEdit(int on) noexcept { ChangeFlag(kFlagMsgEdit, on != 0); }
void tagMsgSettings::SetMsgSend(int on) noexcept { ChangeFlag(kFlagMsgSend, on != 0); }
void tagMsgSettings::SetNoerror(int on) noexcept { ChangeFlag(kFlagNoerror, on != 0); }
void tagMsgSettings::SetBodyRTF(int on) noexcept { ChangeFlag(kFlagBodyRTF, on != 0); }
// SetBodyTXT(1) clears the RTF bit and SetBodyTXT(0) sets it.
void tagMsgSettings::SetBodyTXT(int on) noexcept { ChangeFlag(kFlagBodyRTF, on == 0); }
void tagMsgSettings::SetBodyFile(int on) noexcept { ChangeFlag(kFlagBodyFile, on != 0); }
const char* tagMsgSettings::GetMsgClass() const noexcept { return MsgClass.get(); }
const char* tagMsgSettings::GetSubject() const noexcept { return Subject.get(); }
const char* tagMsgSettings::GetCvrName() const noexcept { return CvrName.get(); }
const char* tagMsgSettings::GetFCvrName() const noexcept { return FCvrName.get(); }
const char* tagMsgSettings::GetAttName() const noexcept { return AttName.get(); }
const char* tagMsgSettings::GetBillCode() const noexcept { return BillCode.get(); }
const char* tagMsgSettings::GetSchedTime() const noexcept { return SchedTime.get(); }
const char* tagMsgSettings::GetBody() const noexcept { return Body; }
const FILETIME* tagMsgSettings::GetSchedFT() const noexcept { return SchedFT.get(); }
void tagMsgSettings::AddRecip(const char* text) noexcept { AddStringList(&Recips, text); }
void tagMsgSettings::AddAttach(const char* text) noexcept { AddStringList(&Attachs, text); }
LONG tagMsgSettings::GetRecipCnt() const noexcept { return Recips.Count; }
LONG tagMsgSettings::GetAttachCnt() const noexcept { return Attachs.Count; }
const char* tagMsgSettings::GetRecip(LONG index) const noexcept { return ListEntry(Recips, index); }
const char* tagMsgSettings::GetAttach(LONG index) const noexcept { return ListEntry(Attachs, index); }
void tagMsgSettings::TracedbgMsgSet() const noexcept {}
// Gives 1 or 0, whatever the bit's value.
int tagMsgSettings::TestFlag(LONG bit) const noexcept { return (Flags & bit) != 0 ? 1 : 0; }
void tagMsgSettings::ChangeFlag(LONG bit, bool on) noexcept { Flags = on ? (Flags | bit) : (Flags & ~bit); }
