/*
 * Tests the automation layer from the bottom up: GUID text, case-insensitive name lookup, Variant
 * argument conversion and the one-line wire encoding of requests, then whole remote objects
 * started from a registered local server. The RemoteObjects fixture registers the com_test_server
 * binary under a fixed class id and program id before each test. It also exports a marker path
 * inside the test prefix, so the spawned server can leave a file proving it ended by itself. Error
 * info is checked to be per thread and consumed on read. Registry scripts are parsed for keys,
 * values, flags, replacements and each kind of syntax error.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ovcom/regscript.h"
#include "ovcom/remote.h"
#include "ovtest/temp_prefix.h"

using namespace ov::com;

namespace {

// Class id the fixture registers the server binary under; the registry checks read the
// LocalServer32 key built from its formatted text.
constexpr CLSID kCounterClass = {0x1A2B3C4D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Program id that CreateRemoteObject and CreateObject resolve to find the registered server.
constexpr const char* kCounterProgId = "OvTest.Counter";

// ParseGuid accepts lower-case hex in the braced registry form, while FormatGuid writes upper
// case. A round trip therefore normalises case rather than reproducing the input. Data4 holds the
// last eight hex pairs in order, so B0 comes first and 46 last.
TEST(Guid, ParsesAndFormatsTheRegistryForm) {
    auto guid = ParseGuid("{f3d77976-d084-11d2-b01e-0080c84ad146}");
    ASSERT_TRUE(guid.has_value());
    EXPECT_EQ(guid->Data1, 0xF3D77976u);
    EXPECT_EQ(guid->Data2, 0xD084);
    EXPECT_EQ(guid->Data3, 0x11D2);
    EXPECT_EQ(guid->Data4[0], 0xB0);
    EXPECT_EQ(guid->Data4[7], 0x46);
    EXPECT_EQ(FormatGuid(*guid), "{F3D77976-D084-11D2-B01E-0080C84AD146}");
    // Rejected forms, in order: empty text, missing braces, one hex digit short in the last group,
    // a non-hex character, and a wrong separator.
    for (const char* bad : {"", "F3D77976-D084-11D2-B01E-0080C84AD146",
                            "{F3D77976-D084-11D2-B01E-0080C84AD14}",
                            "{F3D77976-D084-11D2-B01E-0080C84AD14G}",
                            "{F3D77976+D084-11D2-B01E-0080C84AD146}"}) {
        EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
    }
}

// LookUpNames ignores case and fills ids in request order. On an unknown name it still fills every
// slot, using DISPID_UNKNOWN for the miss, and returns DISP_E_UNKNOWNNAME.
TEST(DispatchNames, MatchWithoutRegardToCaseAndReportUnknownOnes) {
    constexpr DispatchMember members[] = {{1, "subject", DISPATCH_PROPERTYGET},
                                          {14, "sendfax", DISPATCH_METHOD}};
    std::vector<DISPID> ids;
    EXPECT_EQ(LookUpNames(members, 2, {"SendFax", "SUBJECT"}, &ids), S_OK);
    EXPECT_EQ(ids, (std::vector<DISPID>{14, 1}));
    EXPECT_EQ(LookUpNames(members, 2, {"subject", "nosuch"}, &ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids, (std::vector<DISPID>{1, DISPID_UNKNOWN}));
}

// ToInt trims blanks around numeric text and maps true to -1. It refuses trailing junk and doubles
// outside the 32-bit range, such as 1e12. ToText refuses an empty Variant rather than producing
// empty text.
TEST(ArgumentConversion, FollowsAutomationRules) {
    EXPECT_EQ(ToInt(Variant{std::string(" 42 ")}), 42);
    EXPECT_EQ(ToInt(Variant{true}), -1);
    EXPECT_FALSE(ToInt(Variant{std::string("4x")}).has_value());
    EXPECT_FALSE(ToInt(Variant{1e12}).has_value());
    EXPECT_EQ(ToBool(Variant{std::int32_t{0}}), false);
    EXPECT_EQ(ToBool(Variant{std::string("TRUE")}), true);
    EXPECT_EQ(ToText(Variant{std::int32_t{7}}), "7");
    EXPECT_FALSE(ToText(Variant{}).has_value());
}

// A request carrying quotes, a newline, a negative int, a bool, a double and an empty Variant must
// survive encoding and decoding unchanged.
TEST(WireFormat, RoundTripsAndRefusesMalformedLines) {
    Request call;
    call.kind = Request::Kind::Invoke;
    call.member = 10;
    call.flags = DISPATCH_METHOD;
    call.args = {std::string("Ann \"A\"\n"), std::int32_t{-5}, true, 2.5, Variant{}};
    auto back = DecodeRequest(EncodeRequest(call));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->member, 10);
    EXPECT_EQ(back->args, call.args);
    // The newline inside the first argument must come out escaped; otherwise a reader that splits
    // on lines would cut the message in two.
    EXPECT_EQ(EncodeRequest(call).find('\n'), std::string::npos);

    // Malformed inputs: non-objects, missing fields, non-string names, negative flags, a member id
    // beyond 32 bits, a nested array as an argument, 4294967296 (one past the largest 32-bit
    // unsigned value), an unknown op, and an unclosed object.
    for (const char* bad : {"", "[]", "{}", "{\"op\":\"names\"}", "{\"op\":\"names\",\"names\":[1]}",
                            "{\"op\":\"invoke\",\"member\":1,\"flags\":-1,\"args\":[]}",
                            "{\"op\":\"invoke\",\"member\":99999999999,\"flags\":1,\"args\":[]}",
                            "{\"op\":\"invoke\",\"member\":1,\"flags\":1,\"args\":[[1]]}",
                            "{\"op\":\"invoke\",\"member\":1,\"flags\":1,\"args\":[4294967296]}",
                            "{\"op\":\"other\"}", "{\"op\":\"names\",\"names\":[\"a\"]"}) {
        EXPECT_FALSE(DecodeRequest(bad).has_value()) << bad;
    }
    // One byte over kMaxMessageBytes is refused even though it is only blanks.
    EXPECT_FALSE(DecodeRequest(std::string(kMaxMessageBytes + 1, ' ')).has_value());
}

// Puts the release marker under the prefix_ path inherited from PrefixTest.
class RemoteObjects : public ovtest::PrefixTest {
protected:
    // The server is registered again before each test, so a test that rewrites or removes the
    // registration does not affect the next one.
    void SetUp() override {
        auto server = ovtest::BinaryDirectory() / "com_test_server";
        ASSERT_EQ(RegisterLocalServer(kCounterClass, kCounterProgId, server.string(),
                                      "test counter"),
                  S_OK);
        marker_ = prefix_.path() / "released";
        // The server inherits this variable when it is spawned. It writes "<marker>.<pid>" after
        // ServeObject returns. Overwrite is on, so each test replaces the path left by the
        // previous one.
        setenv("COM_TEST_RELEASE_MARKER", marker_.c_str(), 1);
    }

    // On a failed lookup, EXPECT records the failure and the helper returns DISPID_UNKNOWN. The
    // empty() guard keeps it from indexing an empty vector.
    static DISPID Id(IDispatch* object, const std::string& name) {
        std::vector<DISPID> ids;
        EXPECT_EQ(object->GetIDsOfNames({name}, &ids), S_OK);
        return ids.empty() ? DISPID_UNKNOWN : ids[0];
    }

    // Signal 0 delivers nothing; kill returns 0 only while the pid can still be signalled.
    static bool ProcessAlive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

    std::filesystem::path marker_;
};

// Two creations must give two processes with separate counters. Setting the first to 40, then
// adding "2", gives 42, while the second still reads 0.
TEST_F(RemoteObjects, EachObjectLivesInItsOwnProcessUntilReleased) {
    IDispatch* first = nullptr;
    IDispatch* second = nullptr;
    ASSERT_EQ(CreateRemoteObject(kCounterProgId, &first), S_OK);
    ASSERT_EQ(CreateRemoteObject(kCounterProgId, &second), S_OK);
    long pid1 = RemoteProcessId(first);
    long pid2 = RemoteProcessId(second);
    ASSERT_GT(pid1, 0);
    EXPECT_NE(pid1, pid2);

    Variant result;
    // "VALUE" in upper case still resolves. The put passes a null result pointer, which the
    // server's put branch never touches.
    ASSERT_EQ(first->Invoke(Id(first, "VALUE"), DISPATCH_PROPERTYPUT, {std::int32_t{40}}, nullptr), S_OK);
    // The server converts the string "2" with ToInt, so 40 + 2 comes back as the int32 42.
    ASSERT_EQ(first->Invoke(Id(first, "Add"), DISPATCH_METHOD, {std::string("2")}, &result), S_OK);
    EXPECT_EQ(result, Variant{std::int32_t{42}});
    ASSERT_EQ(second->Invoke(Id(second, "value"), DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result, Variant{std::int32_t{0}}) << "objects share no state";
    ASSERT_EQ(first->Invoke(Id(first, "pid"), DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result, Variant{static_cast<std::int32_t>(pid1)});

    // "add" with no arguments hits the server's argument-count check before any conversion.
    EXPECT_EQ(first->Invoke(Id(first, "add"), DISPATCH_METHOD, {}, nullptr), DISP_E_BADPARAMCOUNT);
    std::vector<DISPID> ids;
    EXPECT_EQ(first->GetIDsOfNames({"nosuch"}, &ids), DISP_E_UNKNOWNNAME);

    // The checks right after Release expect the server to be gone already, with no wait in
    // between.
    first->Release();
    EXPECT_FALSE(ProcessAlive(pid1)) << "releasing the object ends its process";
    // The file name matches what the server writes: the marker path, a dot, then its own pid.
    EXPECT_TRUE(std::filesystem::exists(marker_.string() + "." + std::to_string(pid1)))
        << "the server saw the release and ended on its own";
    // The second object is untouched: its counter is still 0, so adding 1 returns 1.
    EXPECT_TRUE(ProcessAlive(pid2));
    ASSERT_EQ(second->Invoke(Id(second, "add"), DISPATCH_METHOD, {std::int32_t{1}}, &result), S_OK);
    EXPECT_EQ(result, Variant{std::int32_t{1}});
    second->Release();
    EXPECT_FALSE(ProcessAlive(pid2));
}

// The server is copied to a path with blanks in both the directory and file names. Registration
// must store the command in quotes.
TEST_F(RemoteObjects, ServerInADirectoryWithBlanks) {
    const auto directory = prefix_.path() / "Program Files" / "Orvane Fax";
    std::filesystem::create_directories(directory);
    const auto server = directory / "com test server";
    std::filesystem::copy_file(ovtest::BinaryDirectory() / "com_test_server", server);
    ASSERT_EQ(RegisterLocalServer(kCounterClass, kCounterProgId, server.string(), "test counter"), S_OK);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + FormatGuid(kCounterClass) + "\\LocalServer32").c_str(),
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    char command[1024];
    DWORD size = sizeof command;
    ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(command), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::string(command), "\"" + server.string() + "\"");  // quoted as Windows writes it

    // Both the quoted registration and an unquoted one left by an older
    // installer start the server.
    for (bool quoted : {true, false}) {
        if (!quoted) {
            ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                                    ("CLSID\\" + FormatGuid(kCounterClass) + "\\LocalServer32").c_str(), 0,
                                    KEY_WRITE, &key),
                      ERROR_SUCCESS);
            const std::string plain = server.string();
            // The length is plain.size() + 1 so that the terminating NUL is part of the REG_SZ
            // data.
            ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(plain.c_str()),
                                     static_cast<DWORD>(plain.size() + 1)),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
        IDispatch* object = nullptr;
        // This uses CreateObject rather than CreateRemoteObject. The positive RemoteProcessId
        // afterwards shows it still started the server out of process.
        ASSERT_EQ(CreateObject(kCounterProgId, &object), S_OK) << quoted;
        Variant result;
        ASSERT_EQ(object->Invoke(Id(object, "add"), DISPATCH_METHOD, {std::int32_t{5}}, &result), S_OK);
        EXPECT_EQ(result, Variant{std::int32_t{5}});
        EXPECT_GT(RemoteProcessId(object), 0);
        object->Release();
    }
}

// "crash" makes the server call _exit in the middle of the call. The dropped connection must
// surface as RPC_E_DISCONNECTED, and a later call on the same proxy must get the same code. The
// ten-second bound catches a client that waits forever.
TEST_F(RemoteObjects, AServerDyingInACallIsReportedWithoutHanging) {
    IDispatch* object = nullptr;
    ASSERT_EQ(CreateRemoteObject(kCounterProgId, &object), S_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object->Invoke(Id(object, "crash"), DISPATCH_METHOD, {}, nullptr), RPC_E_DISCONNECTED);
    // The id is passed directly because Id would call GetIDsOfNames on the dead proxy and fail its
    // S_OK expectation.
    EXPECT_EQ(object->Invoke(1, DISPATCH_PROPERTYGET, {}, nullptr), RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    object->Release();
}

// The out pointer is preset to a non-null value, so the check below proves a failed creation
// writes nullptr.
TEST_F(RemoteObjects, CreationFailsClearlyForUnknownOrBrokenClasses) {
    IDispatch* object = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(CreateRemoteObject(std::string("No.Such.Class"), &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);

    constexpr CLSID broken = {0x0BADC0DE, 1, 2, {0, 0, 0, 0, 0, 0, 0, 1}};
    // The registration points at a file that does not exist, so starting the server fails with
    // CO_E_SERVER_EXEC_FAILURE rather than a registry error.
    ASSERT_EQ(RegisterLocalServer(broken, "OvTest.Broken", (prefix_.path() / "missing").string(), "x"),
              S_OK);
    EXPECT_EQ(CreateRemoteObject(std::string("OvTest.Broken"), &object), CO_E_SERVER_EXEC_FAILURE);

    // A program that starts but never serves: the client gives up, no hang.
    ASSERT_EQ(RegisterLocalServer(broken, "OvTest.Broken", "/bin/true", "x"), S_OK);
    // /bin/true starts and exits without ever taking the connection, and creation still fails with
    // the same code.
    EXPECT_EQ(CreateRemoteObject(std::string("OvTest.Broken"), &object), CO_E_SERVER_EXEC_FAILURE);

    // Once unregistered, the program id no longer resolves, so the error reverts to
    // class-not-registered.
    ASSERT_EQ(UnregisterLocalServer(broken, "OvTest.Broken"), S_OK);
    EXPECT_EQ(CreateRemoteObject(std::string("OvTest.Broken"), &object), REGDB_E_CLASSNOTREG);

    // Class ids as text, well formed or not, and in-process entries naming
    // nothing loadable.
    EXPECT_EQ(CreateObject("{0BADC0DE-0001-0002-0000-00000000000}", &object), CO_E_CLASSSTRING);
    // This is well-formed text for the now-unregistered broken id, so it gets REGDB_E_CLASSNOTREG
    // rather than the CO_E_CLASSSTRING given to the malformed text just before.
    EXPECT_EQ(CreateObject("{0BADC0DE-0001-0002-0000-000000000001}", &object), REGDB_E_CLASSNOTREG);
    // An empty name counts as an unknown class, not as a malformed class string.
    EXPECT_EQ(CreateObject("", &object), REGDB_E_CLASSNOTREG);
    HKEY key = nullptr;
    // An InprocServer32 entry naming a missing library makes creation by class id fail with
    // CO_E_DLLNOTFOUND. No module is left loaded afterwards.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + FormatGuid(broken) + "\\InprocServer32").c_str(), 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string missing = (prefix_.path() / "missing.dll").string();
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing.c_str()),
                             static_cast<DWORD>(missing.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(CreateObject(broken, &object), CO_E_DLLNOTFOUND);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(LoadedServerModules(), 0u);
}

// Error info belongs to the thread that set it and is taken at most once.
TEST(ErrorInformation, BelongsToTheThreadAndIsTakenOnce) {
    ErrorInfo info;
    info.source = "Ovfaxexchsub.ovfaxexchsubmit";
    info.description = "no such message";
    SetErrorInfo(&info);
    // The new thread has its own slot, so GetErrorInfo there returns false even though the main
    // thread has info pending.
    std::thread other([] {
        ErrorInfo seen;
        EXPECT_FALSE(GetErrorInfo(&seen)) << "another thread has its own";
    });
    other.join();
    ErrorInfo taken;
    ASSERT_TRUE(GetErrorInfo(&taken));
    EXPECT_EQ(taken.description, "no such message");
    EXPECT_FALSE(GetErrorInfo(&taken)) << "taking it clears it";
    SetErrorInfo(&info);
    // Setting null discards the info set just before, so nothing remains to take.
    SetErrorInfo(nullptr);
    EXPECT_FALSE(GetErrorInfo(&taken));
}

// The script exercises several rules. '' inside text is one quote, and %NAME% is replaced from the
// map. %% gives a single %, val names a value, and d '0x10' parses as hex to 16. NoRemove and
// ForceRemove are kept as key flags.
TEST(RegistryScripts, ReadsKeysValuesFlagsAndReplacements) {
    auto script = ParseRegistryScript(
        "HKCR\n{\n  A.B = s 'It''s %NAME%'\n  {\n    val Count = d '0x10'\n    CLSID = s '100%%'\n  }\n"
        "  NoRemove CLSID\n  {\n    ForceRemove {DD02EA92-E82F-11d2-8F21-0080C87739DA} = s 'x'\n  }\n}\n",
        {{"NAME", "me"}});
    ASSERT_TRUE(script);
    ASSERT_EQ(script->roots.size(), 1u);
    // Only A.B and the NoRemove CLSID are top-level keys. The bare "CLSID = s '100%%'" inside
    // A.B's block is a subkey with a default value, so it appears in subkeys and not in values.
    const auto& keys = script->roots[0].keys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].name, "A.B");
    ASSERT_EQ(keys[0].values.size(), 2u);
    EXPECT_EQ(keys[0].values[0].text, "It's me");
    EXPECT_EQ(keys[0].values[1].name, "Count");
    EXPECT_TRUE(keys[0].values[1].number);
    EXPECT_EQ(keys[0].values[1].dword, 16u);
    EXPECT_EQ(keys[0].subkeys.at(0).values.at(0).text, "100%");
    EXPECT_EQ(keys[1].flag, RegistryKey::Flag::NoRemove);
    EXPECT_EQ(keys[1].subkeys.at(0).flag, RegistryKey::Flag::ForceRemove);
    EXPECT_EQ(keys[1].subkeys.at(0).name, "{DD02EA92-E82F-11d2-8F21-0080C87739DA}");

    struct Bad {
        const char* text;
        const char* why;
    } bad[] = {
        {"HKXX { }", "unknown root"},
        {"HKCR { A = s 'open }", "unterminated text"},
        {"HKCR { A = s '%NOPE%' }", "no value for"},
        {"HKCR { A = q 'x' }", "unknown value type"},
        {"HKCR { A = d 'ten' }", "bad number"},
        {"HKCR { A { B }", "a key name expected"},
        {"HKCR { val X = s 'y' }", "outside a key"},
    };
    // Each bad script must fail, and its error text must contain the given phrase.
    for (const auto& b : bad) {
        std::string error;
        EXPECT_FALSE(ParseRegistryScript(b.text, {}, &error)) << b.text;
        EXPECT_NE(error.find(b.why), std::string::npos) << b.text << " -> " << error;
    }
    // A hundred nested keys that are never closed; the parser must still return a failure.
    std::string deep = "HKCR {";
    for (int i = 0; i < 100; ++i) deep += " K {";
    EXPECT_FALSE(ParseRegistryScript(deep, {}));
}

}  // namespace
