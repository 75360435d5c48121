/*
 * Pins down the tagMsgSettings record through its public members: the reset values of a fresh
 * record, the bit behind each Set/Do flag pair, how text setters copy, cap and refuse input, when
 * the extended-settings marker is raised, the two exclusive schedule forms, borrowed versus owned
 * bodies, the recipient and attachment lists, and the exported symbols. Each test builds its own
 * record, so no state passes between tests. Setters answer 1 on success and 0 on refusal. A
 * refused subject keeps the earlier text, while a refused body copy drops the earlier body.
 */
#include "faxmsg/msgsettings.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a null result into "<null>" so string comparisons report a missing text instead of
// building std::string from a null pointer.
std::string Text(const char* p) { return p == nullptr ? std::string("<null>") : std::string(p); }

// Flags start at 8, which the flag table below shows is the MsgSend bit alone; DoBodyTXT reads 1
// only because the RTF bit 0x20 is clear. Res and Line start at -1, and every text, the schedule
// and both lists start empty.
TEST(MsgSettings, FreshRecordHoldsTheResetValues) {
    tagMsgSettings record;
    EXPECT_EQ(record.GetFlags(), 8);
    EXPECT_EQ(record.DoMsgSend(), 1);
    EXPECT_EQ(record.DoBodyTXT(), 1);
    EXPECT_EQ(record.DoBodyRTF(), 0);
    EXPECT_EQ(record.DoMsgSave(), 0);
    EXPECT_EQ(record.DoExSettings(), 0);
    EXPECT_EQ(record.DoBodyRef(), 0);
    EXPECT_EQ(record.GetRes(), -1);
    EXPECT_EQ(record.GetLine(), -1);
    for (const char* text :
         {record.GetMsgClass(), record.GetSubject(), record.GetCvrName(), record.GetFCvrName(),
          record.GetAttName(), record.GetBillCode(), record.GetSchedTime(), record.GetBody()}) {
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(record.GetSchedFT(), nullptr);
    EXPECT_EQ(record.GetRecipCnt(), 0);
    EXPECT_EQ(record.GetAttachCnt(), 0);
    // Index 0 of an empty list is out of range and is expected to give null rather than fail.
    EXPECT_EQ(record.GetRecip(0), nullptr);
    EXPECT_EQ(record.GetAttach(0), nullptr);
}

// One row per flag: its name for the trace, the bit it owns in GetFlags, and member pointers to
// its setter and tester, so one loop can exercise all eight.
struct FlagAccess {
    const char* name;
    LONG bit;
    void (tagMsgSettings::*set)(int);
    int (tagMsgSettings::*test)() const;
    bool inverted;  // SetBodyTXT and DoBodyTXT work on the RTF bit the other way round
};

TEST(MsgSettings, EachFlagSetterAndTestWorksOnItsOwnBit) {
    // BodyRTF and BodyTXT share bit 0x20. Switching BodyTXT on clears it, so from a start of 0x7F
    // SetBodyTXT(-7) leaves 0x5F and SetBodyTXT(0) restores 0x7F.
    const std::vector<FlagAccess> flags = {
        {"OptFlush", 0x01, &tagMsgSettings::SetOptFlush, &tagMsgSettings::DoOptFlush, false},
        {"MsgSave", 0x02, &tagMsgSettings::SetMsgSave, &tagMsgSettings::DoMsgSave, false},
        {"MsgEdit", 0x04, &tagMsgSettings::SetMsgEdit, &tagMsgSettings::DoMsgEdit, false},
        {"MsgSend", 0x08, &tagMsgSettings::SetMsgSend, &tagMsgSettings::DoMsgSend, false},
        {"Noerror", 0x10, &tagMsgSettings::SetNoerror, &tagMsgSettings::DoNoerror, false},
        {"BodyRTF", 0x20, &tagMsgSettings::SetBodyRTF, &tagMsgSettings::DoBodyRTF, false},
        {"BodyTXT", 0x20, &tagMsgSettings::SetBodyTXT, &tagMsgSettings::DoBodyTXT, true},
        {"BodyFile", 0x40, &tagMsgSettings::SetBodyFile, &tagMsgSettings::DoBodyFile, false},
    };
    for (const FlagAccess& flag : flags) {
        SCOPED_TRACE(flag.name);
        // Starting from all bits clear and from all seven bits set shows that a setter touches its
        // own bit only. For OptFlush, 0 becomes 0x01 and then 0 again, while 0x7F stays 0x7F and
        // then drops to 0x7E.
        for (LONG start : {LONG{0}, LONG{0x7F}}) {
            tagMsgSettings record;
            record.SetFlags(start);
            // Any non-zero argument counts as "on"; the test answers exactly 0 or 1.
            (record.*flag.set)(-7);
            const LONG afterOn = flag.inverted ? (start & ~flag.bit) : (start | flag.bit);
            EXPECT_EQ(record.GetFlags(), afterOn);
            EXPECT_EQ((record.*flag.test)(), 1);
            (record.*flag.set)(0);
            const LONG afterOff = flag.inverted ? (start | flag.bit) : (start & ~flag.bit);
            EXPECT_EQ(record.GetFlags(), afterOff);
            EXPECT_EQ((record.*flag.test)(), 0);
        }
    }
    // With only the RTF bit set, the two body testers give opposite answers.
    tagMsgSettings record;
    record.SetFlags(0x20);
    EXPECT_EQ(record.DoBodyRTF(), 1);
    EXPECT_EQ(record.DoBodyTXT(), 0);
}

// len counts characters to copy, not bytes with a terminator: 3 keeps "Hel", lengths past the end
// stop at the text's end, and anything above 2047 keeps 2047 characters, so 2047, 2048 and 5000
// all store the same text.
TEST(MsgSettings, SetterTextRule) {
    const std::string longText(3000, 'x');
    struct Case {
        const char* name;
        const char* text;
        ULONG len;
        int result;
        std::string stored;  // "<old>" when the earlier subject must survive
    } cases[] = {
        {"first len characters", "Hello", 3, 1, "Hel"},
        {"len 0 stores the empty text", "Hello", 0, 1, ""},
        {"len equal to the length", "Hello", 5, 1, "Hello"},
        {"len beyond the length", "Hello", 100, 1, "Hello"},
        {"capped at 2047", longText.c_str(), 5000, 1, longText.substr(0, 2047)},
        {"2047 exactly", longText.c_str(), 2047, 1, longText.substr(0, 2047)},
        {"2048 capped", longText.c_str(), 2048, 1, longText.substr(0, 2047)},
        {"size wraps to 0", "Hello", 0xFFFFFFFFu, 0, "<old>"},
        {"null text", nullptr, 10, 0, "<old>"},
    };
    // Each case starts from a record holding "old", so a refused call (result 0) can be told apart
    // from one that stored the empty text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagMsgSettings record;
        ASSERT_EQ(record.SetSubject("old", 3), 1);
        EXPECT_EQ(record.SetSubject(c.text, c.len), c.result);
        EXPECT_EQ(Text(record.GetSubject()), c.stored == "<old>" ? "old" : c.stored);
    }
}

// SetString's size counts the terminating byte: strlen+1 keeps the whole class, 1 keeps only the
// empty text, and 0 is refused and leaves the field null. A null slot pointer is refused as well.
TEST(MsgSettings, SetStringRefusesMissingSlotTextOrSize) {
    tagMsgSettings record;
    EXPECT_EQ(record.SetString(nullptr, "text", 5), 0);
    EXPECT_EQ(record.SetString(&record.MsgClass, "IPM.Note.OVFAX.Submit", 0), 0);
    EXPECT_EQ(record.GetMsgClass(), nullptr);
    // The gateway stores the message class this way, straight into the field.
    const char* cls = "IPM.Note.OVFAX.Submit";
    EXPECT_EQ(record.SetString(&record.MsgClass, cls, static_cast<ULONG>(std::strlen(cls) + 1)), 1);
    EXPECT_EQ(Text(record.GetMsgClass()), cls);
    EXPECT_EQ(record.SetString(&record.MsgClass, "abc", 1), 1);
    EXPECT_EQ(Text(record.GetMsgClass()), "");
}

// Offset 10 into "Quarterly report" leaves "report", and 4 characters from the body's own start
// leave "body", so the source is read while the old value is still alive.
TEST(MsgSettings, ATextMayBeSetFromItsOwnField) {
    tagMsgSettings record;
    record.SetSubject("Quarterly report", 100);
    // The old text is the source of the new one: it must not be released first.
    EXPECT_EQ(record.SetSubject(record.GetSubject() + 10, 100), 1);
    EXPECT_EQ(Text(record.GetSubject()), "report");
    record.SetBody("body text", 100);
    EXPECT_EQ(record.SetBody(record.GetBody(), 4), 1);
    EXPECT_EQ(Text(record.GetBody()), "body");
}

// The five extended setters raise the extended-settings marker whether or not the copy succeeds,
// so a null text or a length of 0xFFFFFFFF still leaves DoExSettings at 1 while the setter returns
// 0. Message class, subject and body never touch the marker.
TEST(MsgSettings, ExtendedSettersMarkTheJobEvenWhenTheCopyFails) {
    using Setter = int (tagMsgSettings::*)(const char*, ULONG);
    const std::vector<std::pair<const char*, Setter>> extended = {
        {"CvrName", &tagMsgSettings::SetCvrName},     {"FCvrName", &tagMsgSettings::SetFCvrName},
        {"AttName", &tagMsgSettings::SetAttName},     {"BillCode", &tagMsgSettings::SetBillCode},
        {"SchedTime", &tagMsgSettings::SetSchedTime},
    };
    for (const auto& [name, setter] : extended) {
        SCOPED_TRACE(name);
        tagMsgSettings record;
        EXPECT_EQ((record.*setter)(nullptr, 4), 0);
        EXPECT_EQ(record.DoExSettings(), 1);
        tagMsgSettings wrapped;
        EXPECT_EQ((wrapped.*setter)("1234", 0xFFFFFFFFu), 0);
        EXPECT_EQ(wrapped.DoExSettings(), 1);
    }
    const std::vector<std::pair<const char*, Setter>> plain = {
        {"MsgClass", &tagMsgSettings::SetMsgClass},
        {"Subject", &tagMsgSettings::SetSubject},
        {"Body", &tagMsgSettings::SetBody},
    };
    for (const auto& [name, setter] : plain) {
        SCOPED_TRACE(name);
        tagMsgSettings record;
        EXPECT_EQ((record.*setter)("text", 4), 1);
        EXPECT_EQ(record.DoExSettings(), 0);
    }
    // SetRes raises the marker even for a value of 0. SetExSettings stores its argument as given,
    // so DoExSettings then answers 5 rather than 1, and SetLine leaves it alone.
    tagMsgSettings record;
    record.SetRes(0);
    EXPECT_EQ(record.GetRes(), 0);
    EXPECT_EQ(record.DoExSettings(), 1);
    record.SetExSettings(5);
    EXPECT_EQ(record.DoExSettings(), 5);
    record.SetLine(12);
    EXPECT_EQ(record.GetLine(), 12);
    EXPECT_EQ(record.DoExSettings(), 5);
}

// The schedule is one value in two forms: setting the FILETIME drops the text and setting the text
// drops the FILETIME, so at most one of GetSchedTime and GetSchedFT is non-null.
TEST(MsgSettings, ScheduleIsHeldAsTextOrFiletimeNeverBoth) {
    tagMsgSettings record;
    const FILETIME when{0x89ABCDEFu, 0x01D2F3A4u};

    ASSERT_EQ(record.SetSchedTime("2026-12-11 14:30:00", 100), 1);
    ASSERT_EQ(record.SetSchedFT(&when), 1);
    EXPECT_EQ(record.GetSchedTime(), nullptr);
    ASSERT_NE(record.GetSchedFT(), nullptr);
    EXPECT_EQ(record.GetSchedFT()->dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(record.GetSchedFT()->dwHighDateTime, when.dwHighDateTime);

    // The record keeps its own copy of the value.
    FILETIME changed = when;
    ASSERT_EQ(record.SetSchedFT(&changed), 1);
    changed.dwLowDateTime = 0;
    EXPECT_EQ(record.GetSchedFT()->dwLowDateTime, when.dwLowDateTime);

    ASSERT_EQ(record.SetSchedTime("2026-12-12 08:00:00", 100), 1);
    EXPECT_EQ(record.GetSchedFT(), nullptr);
    EXPECT_EQ(Text(record.GetSchedTime()), "2026-12-12 08:00:00");

    // A missing value changes nothing.
    EXPECT_EQ(record.SetSchedFT(nullptr), 0);
    // A refused SetSchedFT leaves the text form in place instead of clearing it.
    EXPECT_EQ(Text(record.GetSchedTime()), "2026-12-12 08:00:00");
}

// SetBodyMem stores the caller's pointer itself, marked by DoBodyRef, and the record must never
// free it. SetBody makes an owned copy and clears the mark. Unlike the subject, a failed body copy
// does not keep the earlier body: both the borrowed pointer and the mark are dropped, and GetBody
// turns null.
TEST(MsgSettings, BorrowedBodyIsNeverFreedAndACopyReplacesIt) {
    std::string callerText = "the caller's body";
    {
        tagMsgSettings record;
        record.SetBody("owned first", 100);
        EXPECT_EQ(record.SetBodyMem(callerText.c_str()), 1);
        EXPECT_EQ(record.DoBodyRef(), 1);
        // The same address comes back, showing that no copy was taken.
        EXPECT_EQ(record.GetBody(), callerText.c_str());
        // Destroying the record must leave the caller's text alone (the
        // sanitizers report a free of memory the record does not own).
    }
    // The caller's string must be intact after the record is gone.
    EXPECT_EQ(callerText, "the caller's body");

    tagMsgSettings record;
    record.SetBodyMem(callerText.c_str());
    // The copy is taken from the borrowed text itself, 3 characters, so it is read before the
    // borrowed pointer is forgotten.
    EXPECT_EQ(record.SetBody(callerText.c_str(), 3), 1);
    EXPECT_EQ(record.DoBodyRef(), 0);
    EXPECT_NE(record.GetBody(), callerText.c_str());
    EXPECT_EQ(Text(record.GetBody()), "the");

    // Replacing a borrowed body with a failed copy forgets it.
    record.SetBodyMem(callerText.c_str());
    EXPECT_EQ(record.SetBody(nullptr, 10), 0);
    EXPECT_EQ(record.DoBodyRef(), 0);
    EXPECT_EQ(record.GetBody(), nullptr);
}

// Borrowing from the record's own owned body, or from inside it, must keep that storage readable.
// The pointer still reads "body text", and own+5 later reads "text", which needs the owned buffer
// to outlive the first borrow.
TEST(MsgSettings, BorrowingItsOwnBodyKeepsItValid) {
    tagMsgSettings record;
    record.SetBody("body text", 100);
    const char* own = record.GetBody();
    EXPECT_EQ(record.SetBodyMem(own), 1);
    EXPECT_EQ(Text(record.GetBody()), "body text");
    EXPECT_EQ(record.SetBodyMem(own + 5), 1);
    EXPECT_EQ(Text(record.GetBody()), "text");
}

// Recipients and attachments are separate lists that copy each string on append and keep append
// order. A null entry is skipped, and indexes below 0 or at the count give null.
TEST(MsgSettings, ListsKeepCopiesInOrder) {
    tagMsgSettings record;
    std::vector<std::string> added;
    for (int i = 0; i < 40; ++i) {
        std::string address = "\"Ann Lee\"@\"Acme\"@+49 30 " + std::to_string(1000 + i);
        record.AddRecip(address.c_str());
        added.push_back(address);
        address[0] = '#';  // the record holds its own copy
    }
    // A null recipient is ignored, so the count stays at 40.
    record.AddRecip(nullptr);
    ASSERT_EQ(record.GetRecipCnt(), 40);
    for (LONG i = 0; i < 40; ++i) {
        EXPECT_EQ(Text(record.GetRecip(i)), added[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(record.GetRecip(-1), nullptr);
    EXPECT_EQ(record.GetRecip(record.GetRecipCnt()), nullptr);

    // The gateway appends through AddStringList on the fields themselves.
    const std::string longPath = "C:\\fax\\" + std::string(3000, 'a');
    record.AddStringList(&record.Attachs, "C:\\fax\\cover.fax");
    record.AddStringList(&record.Attachs, longPath.c_str());
    record.AddStringList(&record.Attachs, nullptr);
    // AddAttach appends to the same list that AddStringList(&Attachs) filled, giving three entries
    // from two accepted paths, one null and this one.
    record.AddAttach("C:\\fax\\page2.fax");
    ASSERT_EQ(record.GetAttachCnt(), 3);
    EXPECT_EQ(Text(record.GetAttach(0)), "C:\\fax\\cover.fax");
    EXPECT_EQ(Text(record.GetAttach(1)), longPath.substr(0, 2047));
    EXPECT_EQ(Text(record.GetAttach(2)), "C:\\fax\\page2.fax");
    EXPECT_EQ(record.GetAttach(3), nullptr);
    // Appending attachments leaves the recipient list untouched.
    EXPECT_EQ(record.GetRecipCnt(), 40);
}

// Programs built against the record call its members in the library, so
// every member function is exported, simple accessors included.
TEST(MsgSettingsExports, EveryMemberFunctionResolvesBySymbol) {
    // RTLD_NOLOAD returns the copy already mapped into the test process, so the symbols checked
    // belong to the library the other tests ran against; the library is opened afresh only when it
    // is not yet loaded.
    void* library = dlopen("libfaxmsg.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) library = dlopen("libfaxmsg.so", RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    struct Member {
        const char* name;
        const char* symbol;
    };
    // Itanium C++ ABI mangled names, each paired with a readable name that is printed only when
    // the lookup fails. Constructors and destructors appear twice because the ABI gives
    // complete-object and base-object variants separate symbols (C1/C2, D1/D2).
    const Member members[] = {
        {"tagMsgSettings::ChangeFlag(int, bool)", "_ZN14tagMsgSettings10ChangeFlagEib"},
        {"tagMsgSettings::SetAttName(char const*, unsigned int)", "_ZN14tagMsgSettings10SetAttNameEPKcj"},
        {"tagMsgSettings::SetBodyMem(char const*)", "_ZN14tagMsgSettings10SetBodyMemEPKc"},
        {"tagMsgSettings::SetBodyRTF(int)", "_ZN14tagMsgSettings10SetBodyRTFEi"},
        {"tagMsgSettings::SetBodyRef(int)", "_ZN14tagMsgSettings10SetBodyRefEi"},
        {"tagMsgSettings::SetBodyTXT(int)", "_ZN14tagMsgSettings10SetBodyTXTEi"},
        {"tagMsgSettings::SetCvrName(char const*, unsigned int)", "_ZN14tagMsgSettings10SetCvrNameEPKcj"},
        {"tagMsgSettings::SetMsgEdit(int)", "_ZN14tagMsgSettings10SetMsgEditEi"},
        {"tagMsgSettings::SetMsgSave(int)", "_ZN14tagMsgSettings10SetMsgSaveEi"},
        {"tagMsgSettings::SetMsgSend(int)", "_ZN14tagMsgSettings10SetMsgSendEi"},
        {"tagMsgSettings::SetNoerror(int)", "_ZN14tagMsgSettings10SetNoerrorEi"},
        {"tagMsgSettings::SetSchedFT(FILETIME const*)", "_ZN14tagMsgSettings10SetSchedFTEPK8FILETIME"},
        {"tagMsgSettings::SetSubject(char const*, unsigned int)", "_ZN14tagMsgSettings10SetSubjectEPKcj"},
        {"tagMsgSettings::SetBillCode(char const*, unsigned int)", "_ZN14tagMsgSettings11SetBillCodeEPKcj"},
        {"tagMsgSettings::SetBodyFile(int)", "_ZN14tagMsgSettings11SetBodyFileEi"},
        {"tagMsgSettings::SetFCvrName(char const*, unsigned int)", "_ZN14tagMsgSettings11SetFCvrNameEPKcj"},
        {"tagMsgSettings::SetMsgClass(char const*, unsigned int)", "_ZN14tagMsgSettings11SetMsgClassEPKcj"},
        {"tagMsgSettings::SetOptFlush(int)", "_ZN14tagMsgSettings11SetOptFlushEi"},
        {"tagMsgSettings::SetSchedTime(char const*, unsigned int)", "_ZN14tagMsgSettings12SetSchedTimeEPKcj"},
        {"tagMsgSettings::AddStringList(tagSTRLIST*, char const*)", "_ZN14tagMsgSettings13AddStringListEP10tagSTRLISTPKc"},
        {"tagMsgSettings::SetExSettings(int)", "_ZN14tagMsgSettings13SetExSettingsEi"},
        {"tagMsgSettings::ResetMsgSettings()", "_ZN14tagMsgSettings16ResetMsgSettingsEv"},
        {"tagMsgSettings::ReleaseStringList(tagSTRLIST*)", "_ZN14tagMsgSettings17ReleaseStringListEP10tagSTRLIST"},
        {"tagMsgSettings::SetExtendedString(std::unique_ptr<char [], std::default_delete<char []> >*, char const*, unsigned int)", "_ZN14tagMsgSettings17SetExtendedStringEPSt10unique_ptrIA_cSt14default_deleteIS1_EEPKcj"},
        {"tagMsgSettings::SetRes(int)", "_ZN14tagMsgSettings6SetResEi"},
        {"tagMsgSettings::SetBody(char const*, unsigned int)", "_ZN14tagMsgSettings7SetBodyEPKcj"},
        {"tagMsgSettings::SetLine(int)", "_ZN14tagMsgSettings7SetLineEi"},
        {"tagMsgSettings::AddRecip(char const*)", "_ZN14tagMsgSettings8AddRecipEPKc"},
        {"tagMsgSettings::SetFlags(int)", "_ZN14tagMsgSettings8SetFlagsEi"},
        {"tagMsgSettings::AddAttach(char const*)", "_ZN14tagMsgSettings9AddAttachEPKc"},
        {"tagMsgSettings::ListEntry(tagSTRLIST const&, int)", "_ZN14tagMsgSettings9ListEntryERK10tagSTRLISTi"},
        {"tagMsgSettings::SetString(std::unique_ptr<char [], std::default_delete<char []> >*, char const*, unsigned int)", "_ZN14tagMsgSettings9SetStringEPSt10unique_ptrIA_cSt14default_deleteIS1_EEPKcj"},
        {"tagMsgSettings::tagMsgSettings()", "_ZN14tagMsgSettingsC1Ev"},
        {"tagMsgSettings::tagMsgSettings()", "_ZN14tagMsgSettingsC2Ev"},
        {"tagMsgSettings::~tagMsgSettings()", "_ZN14tagMsgSettingsD1Ev"},
        {"tagMsgSettings::~tagMsgSettings()", "_ZN14tagMsgSettingsD2Ev"},
        {"tagMsgSettings::DoBodyFile() const", "_ZNK14tagMsgSettings10DoBodyFileEv"},
        {"tagMsgSettings::DoOptFlush() const", "_ZNK14tagMsgSettings10DoOptFlushEv"},
        {"tagMsgSettings::GetAttName() const", "_ZNK14tagMsgSettings10GetAttNameEv"},
        {"tagMsgSettings::GetCvrName() const", "_ZNK14tagMsgSettings10GetCvrNameEv"},
        {"tagMsgSettings::GetSchedFT() const", "_ZNK14tagMsgSettings10GetSchedFTEv"},
        {"tagMsgSettings::GetSubject() const", "_ZNK14tagMsgSettings10GetSubjectEv"},
        {"tagMsgSettings::GetBillCode() const", "_ZNK14tagMsgSettings11GetBillCodeEv"},
        {"tagMsgSettings::GetFCvrName() const", "_ZNK14tagMsgSettings11GetFCvrNameEv"},
        {"tagMsgSettings::GetMsgClass() const", "_ZNK14tagMsgSettings11GetMsgClassEv"},
        {"tagMsgSettings::GetRecipCnt() const", "_ZNK14tagMsgSettings11GetRecipCntEv"},
        {"tagMsgSettings::DoExSettings() const", "_ZNK14tagMsgSettings12DoExSettingsEv"},
        {"tagMsgSettings::GetAttachCnt() const", "_ZNK14tagMsgSettings12GetAttachCntEv"},
        {"tagMsgSettings::GetSchedTime() const", "_ZNK14tagMsgSettings12GetSchedTimeEv"},
        {"tagMsgSettings::TracedbgMsgSet() const", "_ZNK14tagMsgSettings14TracedbgMsgSetEv"},
        {"tagMsgSettings::GetRes() const", "_ZNK14tagMsgSettings6GetResEv"},
        {"tagMsgSettings::GetBody() const", "_ZNK14tagMsgSettings7GetBodyEv"},
        {"tagMsgSettings::GetLine() const", "_ZNK14tagMsgSettings7GetLineEv"},
        {"tagMsgSettings::GetFlags() const", "_ZNK14tagMsgSettings8GetFlagsEv"},
        {"tagMsgSettings::GetRecip(int) const", "_ZNK14tagMsgSettings8GetRecipEi"},
        {"tagMsgSettings::TestFlag(int) const", "_ZNK14tagMsgSettings8TestFlagEi"},
        {"tagMsgSettings::DoBodyRTF() const", "_ZNK14tagMsgSettings9DoBodyRTFEv"},
        {"tagMsgSettings::DoBodyRef() const", "_ZNK14tagMsgSettings9DoBodyRefEv"},
        {"tagMsgSettings::DoBodyTXT() const", "_ZNK14tagMsgSettings9DoBodyTXTEv"},
        {"tagMsgSettings::DoMsgEdit() const", "_ZNK14tagMsgSettings9DoMsgEditEv"},
        {"tagMsgSettings::DoMsgSave() const", "_ZNK14tagMsgSettings9DoMsgSaveEv"},
        {"tagMsgSettings::DoMsgSend() const", "_ZNK14tagMsgSettings9DoMsgSendEv"},
        {"tagMsgSettings::DoNoerror() const", "_ZNK14tagMsgSettings9DoNoerrorEv"},
        {"tagMsgSettings::GetAttach(int) const", "_ZNK14tagMsgSettings9GetAttachEi"},
    };
    // Each lookup is a separate expectation, so one missing symbol is reported by its readable
    // name without stopping the rest.
    for (const Member& m : members) EXPECT_NE(dlsym(library, m.symbol), nullptr) << m.name;
    // Called through the exported symbol, an accessor reads the record.
    using GetRes = LONG (*)(const tagMsgSettings*);
    auto getRes = reinterpret_cast<GetRes>(dlsym(library, "_ZNK14tagMsgSettings6GetResEv"));
    ASSERT_NE(getRes, nullptr);
    tagMsgSettings settings;
    settings.SetRes(1);
    EXPECT_EQ(getRes(&settings), settings.GetRes());
    // Balances the dlopen above; a handle from RTLD_NOLOAD also holds a reference, so this only
    // drops the one that call added.
    dlclose(library);
}

}  // namespace
