/*
 * Tests an in-process emulation of the registry API whose hives are kept as text files, one per
 * root, under ov::RegistryDirectory(). The RegistryTest fixture creates keys, builds hive file
 * paths and reads back text values. Most tests write through the Reg*A or Reg*W calls, then check
 * what reopening, querying, enumerating or reading the hive file gives. Some pin the exact line
 * each value takes on disk, or check that a damaged file is refused with ERROR_BADDB and left as
 * it was. Others run writers in parallel threads or read from a forked child, and the last test
 * drives the ov::detail serializer and parser directly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ovplatform/internal/registry_hive.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace {

constexpr const char* kMonitorKey = "SOFTWARE\\Kestrin\\Kestrin Print Monitor";

class RegistryTest : public ovtest::PrefixTest {
protected:
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function, so on
    // failure the test goes on with a null key; the disposition pointer is optional and passed
    // straight through.
    HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    // Each root hive lives in a file named after the root, so HKEY_LOCAL_MACHINE maps to
    // HKEY_LOCAL_MACHINE.reg inside the registry directory.
    std::filesystem::path HiveFile(const char* name) { return ov::RegistryDirectory() / (std::string(name) + ".reg"); }
    std::string QueryString(HKEY key, const char* name) {
        char buffer[256];
        DWORD size = sizeof buffer;
        DWORD type = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ) {
            return "<none>";
        }
        // Drops the last reported byte, taken as the terminating NUL: a stored "abcdef" reports
        // size 7 and gives six characters. So for a value stored as "pq" without a NUL to come
        // back as "pq", the query has to report a size of 3.
        return std::string(buffer, size - 1);
    }
};

TEST_F(RegistryTest, ValuesOfEachTypeSurviveInTheHiveFile) {
    DWORD disposition = 0;
    // The disposition check expects this key not to exist yet, so each test starts from hives that
    // lack it.
    HKEY key = Create(HKEY_LOCAL_MACHINE, kMonitorKey, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // sizeof counts the terminating NUL, which the hive line written for this value leaves out.
    const char text[] = "C:\\temp\\job 1.ovk";
    const DWORD number = 0xDEADBEEF;
    const BYTE blob[] = {0x00, 0xFF, 0x10, 0x00};
    ASSERT_EQ(RegSetValueExA(key, "CommandLine", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    // A null value name sets the key's default value, which reads back below under the empty name;
    // 8 is the seven letters of "default" plus its NUL.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("default"), 8),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A new handle reads what is on disk.
    HKEY reopened = nullptr;
    // The path differs from kMonitorKey only in case, so opening it shows that key lookup ignores
    // case; the value name "commandline" below does the same for values.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\KESTRIN\\kestrin print monitor", 0, KEY_READ,
                            &reopened),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryString(reopened, "commandline"), text);
    EXPECT_EQ(QueryString(reopened, ""), "default");
    DWORD type = 0;
    DWORD readNumber = 0;
    DWORD size = sizeof readNumber;
    ASSERT_EQ(RegQueryValueExA(reopened, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&readNumber), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(readNumber, number);
    // The buffer is twice the blob's size, so the size check shows that the query reports the four
    // stored bytes, not the room offered.
    BYTE readBlob[8] = {};
    size = sizeof readBlob;
    ASSERT_EQ(RegQueryValueExA(reopened, "Blob", nullptr, &type, readBlob, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(size, sizeof blob);
    EXPECT_EQ(std::memcmp(readBlob, blob, sizeof blob), 0);
    RegCloseKey(reopened);

    std::ifstream in(HiveFile("HKEY_LOCAL_MACHINE"));
    std::stringstream content;
    content << in.rdbuf();
    // The section header keeps the key's case as created, not the case used to reopen it.
    EXPECT_NE(content.str().find("[SOFTWARE\\Kestrin\\Kestrin Print Monitor]\n"), std::string::npos);
    // Inside quotes each backslash of the path appears twice in the file, which is four in this
    // C++ literal.
    EXPECT_NE(content.str().find("\"CommandLine\"=sz:\"C:\\\\temp\\\\job 1.ovk\"\n"), std::string::npos);
    // A DWORD is written as eight lowercase hex digits of its value.
    EXPECT_NE(content.str().find("\"Count\"=dword:deadbeef\n"), std::string::npos);
    // Binary data is written as one lowercase two-digit hex byte per entry, separated by commas,
    // with zero bytes included.
    EXPECT_NE(content.str().find("\"Blob\"=hex:00,ff,10,00\n"), std::string::npos);
    // The hives are separate.
    HKEY other = nullptr;
    // The same path under HKEY_CURRENT_USER does not exist, and the failed open leaves the output
    // handle null.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kMonitorKey, 0, KEY_READ, &other), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(other, nullptr);
}

TEST_F(RegistryTest, EveryValueTypeHasAFixedFormOnDiskAndReadsBackInAnotherProcess) {
    // The hive text is read by other builds and by people: its lines are
    // pinned, not only round-tripped.
    struct Case {
        const char* name;
        DWORD type;
        std::string data;
        const char* line;
    };
    // Each data string is built with an explicit length so that embedded and trailing NULs are
    // kept. The lines show that text types drop their trailing NUL, that the DWORD bytes 78 56 34
    // 12 are read little-endian as 12345678, and that a type with no named form is written as
    // hex(N), with N the type number in decimal, followed by its raw bytes.
    const Case cases[] = {
        {"Text", REG_SZ, std::string("C:\\a b\0", 7), "\"Text\"=sz:\"C:\\\\a b\"\n"},
        {"Path", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9), "\"Path\"=expand_sz:\"%TEMP%\\\\x\"\n"},
        {"Number", REG_DWORD, std::string("\x78\x56\x34\x12", 4), "\"Number\"=dword:12345678\n"},
        {"Blob", REG_BINARY, std::string("\x00\xff\x7f", 3), "\"Blob\"=hex:00,ff,7f\n"},
        {"List", 7, std::string("ab\0c\0\0", 6), "\"List\"=hex(7):61,62,00,63,00,00\n"},
        {"Wide", 11, std::string("\x01\x00\x00\x00\x00\x00\x00\x80", 8),
         "\"Wide\"=hex(11):01,00,00,00,00,00,00,80\n"},
    };
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Orvane\\Types");
    // The streamed name tells which case failed.
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                                 static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << c.name;
    RegCloseKey(key);

    std::ifstream in(HiveFile("HKEY_CURRENT_USER"));
    std::stringstream content;
    content << in.rdbuf();
    // Matching each whole line, newline included, pins the text form and not only the stored
    // value.
    for (const Case& c : cases) EXPECT_NE(content.str().find(c.line), std::string::npos) << c.line;

    // Another process reads every value with its type and bytes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int wrong = 0;
        HKEY reader = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Orvane\\Types", 0, KEY_READ, &reader) != ERROR_SUCCESS)
            _exit(100);
        for (const Case& c : cases) {
            // 64 bytes hold the largest case, which is nine bytes.
            BYTE buffer[64];
            DWORD size = sizeof buffer;
            DWORD type = 0;
            // The comparison uses the reported size, so embedded NULs and the trailing NUL of the
            // text types must come back exactly.
            if (RegQueryValueExA(reader, c.name, nullptr, &type, buffer, &size) != ERROR_SUCCESS ||
                type != c.type || std::string(reinterpret_cast<char*>(buffer), size) != c.data)
                ++wrong;
        }
        // _exit skips atexit handlers and static destructors, so the child does not run teardown
        // that belongs to the parent's test run.
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here instead of having its status read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "values read wrong in the other process (100: key missing)";
}

TEST_F(RegistryTest, QueryReportsSizesAndAsksForMoreRoom) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Orvane");
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcdef"), 7), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer with a size pointer asks only for the type and the needed size: 7, the
    // six letters plus the NUL.
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 7u);
    char buffer[8] = "xxxxxxx";
    // With room for 3 bytes the call fails with ERROR_MORE_DATA and still reports the 7 bytes
    // needed.
    size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    size = 7;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "abcdef");
    // A data buffer given without a size pointer is rejected with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A text set without its NUL, or with bytes after one, reads back terminated at the NUL.
    ASSERT_EQ(RegSetValueExA(key, "Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>("xy\0zz"), 5), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(key, "Raw"), "xy");
    ASSERT_EQ(RegSetValueExA(key, "NoNul", 0, REG_SZ, reinterpret_cast<const BYTE*>("pq"), 2), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(key, "NoNul"), "pq");
    RegCloseKey(key);
}

TEST_F(RegistryTest, TextsAreConvertedForAnsiAndWideCallers) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wide", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string text = u"Gr\u00FC\u00DFe \u20AC";
    // The size is in bytes and includes the terminating NUL: seven UTF-16 units plus one, times
    // two, is 16.
    ASSERT_EQ(RegSetValueExW(key, u"Port", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    // In that code page ü is FC, ß is DF and € is 80, one byte each.
    EXPECT_EQ(QueryString(key, "Port"), "Gr\xFC\xDF" "e \x80");  // Windows-1252
    char16_t wide[32] = {};
    DWORD size = sizeof wide;
    DWORD type = 0;
    // The lowercase name finds "Port", so value lookup ignores case for wide callers too.
    ASSERT_EQ(RegQueryValueExW(key, u"port", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size), ERROR_SUCCESS);
    // The wide read reports the UTF-16 size in bytes, 16, not the 8 bytes of the ANSI form.
    EXPECT_EQ(size, (text.size() + 1) * 2);
    EXPECT_EQ(std::u16string(wide), text);
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\wide", 0, KEY_READ, &again), ERROR_SUCCESS);
    RegCloseKey(again);
    RegCloseKey(key);
}

TEST_F(RegistryTest, NamesKeepTheirCaseAndEnumerate) {
    HKEY root = Create(HKEY_CLASSES_ROOT, "Root");
    DWORD disposition = 0;
    // "beta" is created first; the later "BETA" opens it, reports REG_OPENED_EXISTING_KEY and
    // leaves its name as first spelled.
    RegCloseKey(Create(root, "beta", &disposition));
    RegCloseKey(Create(root, "Alpha"));
    RegCloseKey(Create(root, "BETA", &disposition));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(RegSetValueExA(root, "Second", 0, REG_SZ, reinterpret_cast<const BYTE*>("2"), 2), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(root, "First", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_SUCCESS);

    std::vector<std::string> keys;
    char name[32];
    for (DWORD index = 0;; ++index) {
        DWORD nameSize = sizeof name;
        LONG status = RegEnumKeyExA(root, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(status, ERROR_SUCCESS);
        // The returned size counts the characters without the NUL.
        EXPECT_EQ(nameSize, std::strlen(name));
        keys.emplace_back(name);
    }
    // Subkeys come back sorted, not in creation order, since "beta" was created before "Alpha".
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta"}));
    DWORD tiny = 5;  // "Alpha" needs six with its NUL
    EXPECT_EQ(RegEnumKeyExA(root, 0, name, &tiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    std::vector<std::string> values;
    for (DWORD index = 0;; ++index) {
        DWORD nameSize = sizeof name;
        char data[8];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        LONG status = RegEnumValueA(root, index, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                    &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(status, ERROR_SUCCESS);
        // Reading data as a C string relies on each stored value carrying its NUL, which the
        // two-byte sets above include.
        values.push_back(std::string(name) + "=" + data);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"Second=2", "First=1"}));  // creation order
    RegCloseKey(root);
}

TEST_F(RegistryTest, DeletingValuesKeysAndTrees) {
    HKEY base = Create(HKEY_CURRENT_USER, "Software\\Test");
    RegCloseKey(Create(base, "Leaf"));
    HKEY branch = Create(base, "Branch\\Deep\\Deeper");
    ASSERT_EQ(RegSetValueExA(base, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_SUCCESS);

    // Value names ignore case, so "V" deletes "v" and the second delete finds nothing.
    EXPECT_EQ(RegDeleteValueA(base, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(base, "v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(base, "Branch"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKeyA(base, "leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(base, "leaf"), ERROR_FILE_NOT_FOUND);
    // RegDeleteTreeA removes the key together with every key below it, which RegDeleteKeyA
    // refused.
    EXPECT_EQ(RegDeleteTreeA(base, "Branch"), ERROR_SUCCESS);

    // The handle of a key deleted under it reports so.
    EXPECT_EQ(RegSetValueExA(branch, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_KEY_DELETED);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(branch, "x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(branch);

    RegCloseKey(Create(base, "A\\B"));
    ASSERT_EQ(RegSetValueExA(base, "kept?", 0, REG_SZ, reinterpret_cast<const BYTE*>("no"), 3), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(base, nullptr), ERROR_SUCCESS);  // everything below, not the key
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, KEY_READ, &probe), ERROR_SUCCESS);
    // nameSize is not reset between the two enumerations, since both are expected to find nothing.
    DWORD nameSize = 8;
    char name[8];
    EXPECT_EQ(RegEnumKeyExA(probe, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueA(probe, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(probe);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // a hive root stays
    RegCloseKey(base);
}

TEST_F(RegistryTest, HandlesAreCheckedAndNamesBounded) {
    HKEY key = nullptr;
    // A made-up handle value is refused by both close and open.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(std::uintptr_t{0x1234567})), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(std::uintptr_t{0x1234567}), "x", 0, KEY_READ, &key),
              ERROR_INVALID_HANDLE);
    // A null pointer for the output handle makes creation fail with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // A name one character over ov::detail::kMaxKeyNameLength is rejected.
    const std::string longName(ov::detail::kMaxKeyNameLength + 1, 'k');
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    // Opening one key twice gives two handles, each closed separately: closing first a second time
    // fails while second stays valid.
    HKEY first = Create(HKEY_CURRENT_USER, "Same");
    HKEY second = Create(HKEY_CURRENT_USER, "Same");
    EXPECT_NE(first, second);
    EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
}

TEST_F(RegistryTest, AwkwardNamesAndDataRoundTripThroughTheFile) {
    // Each name holds a character the hive text has to escape or keep apart: a quote, a backslash,
    // a percent sign, a tab, a newline and the non-ASCII byte E9. Each name is also stored as its
    // own data.
    const char* names[] = {"with \"quotes\"", "back\\slash in value name", "per%cent", "tab\there",
                           "line\nbreak", "caf\xE9"};
    // "]" could end a section header and "%20" must stay three literal characters, since the
    // reopen below finds the key under that spelling.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Odd]Key%20\\sub key");
    for (const char* name : names) {
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                                 static_cast<DWORD>(std::strlen(name) + 1)),
                  ERROR_SUCCESS)
            << name;
    }
    const BYTE empty = 0;
    // A zero-length binary value is stored and reads back with size 0.
    ASSERT_EQ(RegSetValueExA(key, "empty", 0, REG_BINARY, &empty, 0), ERROR_SUCCESS);
    // Six bytes under REG_DWORD are kept as given, neither cut to four nor refused.
    ASSERT_EQ(RegSetValueExA(key, "odd dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>("abcdef"), 6),
              ERROR_SUCCESS);
    RegCloseKey(key);
    HKEY reopened = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "odd]key%20\\SUB KEY", 0, KEY_READ, &reopened), ERROR_SUCCESS);
    for (const char* name : names) {
        EXPECT_EQ(QueryString(reopened, name), name);
    }
    DWORD size = 0;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(reopened, "empty", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    char odd[8] = {};
    size = sizeof odd;
    EXPECT_EQ(RegQueryValueExA(reopened, "odd dword", nullptr, &type, reinterpret_cast<BYTE*>(odd), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(std::string(odd, size), "abcdef");
    RegCloseKey(reopened);
}

TEST_F(RegistryTest, ADamagedHiveIsReportedAndLeftAlone) {
    // Each text must be refused as a whole: no header, a value before any key, an unterminated
    // string, a dword with fewer than eight hex digits, a bad hex digit, a type number beyond a
    // DWORD, an empty path segment, a bad percent escape, an unknown type word, and an escaped NUL
    // inside text.
    const std::string damaged[] = {
        "not a hive\n",
        "ORVANE REGISTRY 1\n\"orphan\"=sz:\"value before any key\"\n",
        "ORVANE REGISTRY 1\n[Key]\n\"v\"=sz:\"unterminated\n",
        "ORVANE REGISTRY 1\n[Key]\n\"v\"=dword:123\n",
        "ORVANE REGISTRY 1\n[Key]\n\"v\"=hex:0g\n",
        "ORVANE REGISTRY 1\n[Key]\n\"v\"=hex(99999999999):00\n",
        "ORVANE REGISTRY 1\n[Key\\\\Double]\n",
        "ORVANE REGISTRY 1\n[Key%zz]\n",
        "ORVANE REGISTRY 1\n[Key]\n\"v\"=float:1.0\n",
        std::string("ORVANE REGISTRY 1\n[Key]\n\"v\"=sz:\"a\\x00b\"\n"),
    };
    for (const auto& content : damaged) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // registry reads the file; binary mode keeps the bytes exact for the comparison below.
        std::ofstream(HiveFile("HKEY_LOCAL_MACHINE"), std::ios::binary | std::ios::trunc) << content;
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Key", 0, KEY_READ, &key), ERROR_BADDB) << content;
        // Creation is refused too, so no write can replace the damaged file with a freshly written
        // hive.
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_BADDB)
            << content;
        std::ifstream in(HiveFile("HKEY_LOCAL_MACHINE"), std::ios::binary);
        std::stringstream after;
        after << in.rdbuf();
        EXPECT_EQ(after.str(), content);  // never overwritten
    }
    // The other hives go on working.
    HKEY key = Create(HKEY_CURRENT_USER, "Fine");
    RegCloseKey(key);
}

TEST_F(RegistryTest, ConcurrentWritersThroughSeparateHandlesLoseNothing) {
    constexpr int kValues = 40;
    // Each thread opens its own handle to SOFTWARE\Busy and writes 40 DWORDs named by its prefix
    // and index; kValues needs no capture, being a constexpr local read only for its value.
    auto writer = [](const std::string& prefix) {
        HKEY key = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        for (int i = 0; i < kValues; ++i) {
            DWORD value = static_cast<DWORD>(i);
            RegSetValueExA(key, (prefix + std::to_string(i)).c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), 4);
        }
        RegCloseKey(key);
    };
    std::thread first(writer, "a");
    std::thread second(writer, "b");
    first.join();
    second.join();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", 0, KEY_READ, &key), ERROR_SUCCESS);
    // All 80 values must be present with their index as data, so neither writer's saves dropped
    // the other's values.
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kValues; ++i) {
            DWORD value = 0;
            DWORD size = 4;
            EXPECT_EQ(RegQueryValueExA(key, (prefix + std::to_string(i)).c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(i));
        }
    }
    RegCloseKey(key);
}

// Builds a tree in memory, then serializes, parses and serializes it again: equal texts mean the
// format round-trips, and the lookups below show that parsed names match in any case while keeping
// their spelling.
TEST(RegistryHive, SerializedHivesParseBackToTheSameTree) {
    ov::detail::RegistryKey root;
    // AddSubkey returns a reference to the new key, so the calls chain to build Outer\Inner]%.
    auto& key = root.AddSubkey("Outer").AddSubkey("Inner]%");
    // The default value, under the empty name, holds a quote and a newline that the text form must
    // escape.
    key.values.push_back({"", REG_SZ, "default \"text\"\n"});
    key.values.push_back({"bin", REG_BINARY, std::string("\0\x01\xff", 3)});
    key.values.push_back({"multi", 7, std::string("a\0b\0\0", 5)});
    // A key with no values and no subkeys must survive the round trip too.
    root.AddSubkey("empty key");
    const std::string text = ov::detail::SerializeHive(root);
    auto parsed = ov::detail::ParseHive(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ov::detail::SerializeHive(*parsed), text);
    ASSERT_NE(parsed->FindSubkey("EMPTY KEY"), nullptr);
    const auto* inner = parsed->FindSubkey("outer")->FindSubkey("inner]%");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->name, "Inner]%");
    EXPECT_EQ(inner->FindValue("")->data, "default \"text\"\n");
    EXPECT_EQ(inner->FindValue("MULTI")->type, 7u);
    EXPECT_EQ(inner->FindValue("bin")->data, std::string("\0\x01\xff", 3));
}

}  // namespace
