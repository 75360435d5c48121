// The scripting bridge against a test object held in this process and one
// served by its own process: values both ways, names, errors as scripts see
// them, the limits of the safe profile, releases, and the comscript program.
#include "ovscript/script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ovcom/remote.h"
#include "ovtest/scoped_env.h"
#include "ovtest/temp_prefix.h"
#include "test_object.h"

namespace {

namespace fs = std::filesystem;
using ov::com::ComPtr;
using ov::com::IDispatch;
using ov::script::Libraries;
using ov::script::Options;
using ov::script::Outcome;
using ov::script::State;
using ov::script::Status;

constexpr ov::com::CLSID kTestClass = {0x5C0A7E11, 0x2B3D, 0x4E5F, {0x90, 1, 2, 3, 4, 5, 6, 7}};
constexpr const char* kTestProgId = "OvScriptTest.Object";

// Uses EXPECT rather than ASSERT so the calling test goes on and reports the creation error text;
// the returned pointer is null on failure, so callers check it before use.
std::unique_ptr<State> NewState(Options options = {}) {
    std::string error;
    auto state = State::Create(options, &error);
    EXPECT_TRUE(state) << error;
    return state;
}

// Each test gets a prefix in which the test server is registered.
class ScriptTest : public ovtest::PrefixTest {
protected:
    // Registers the test server program under kTestProgId in this test's prefix, so that
    // CreateObject('OvScriptTest.Object') in scripts and in the comscript program starts it as a
    // separate process; the test stops at once if the server binary was not built.
    void SetUp() override {
        fs::path server = ovtest::BinaryDirectory() / "script_test_server";
        ASSERT_TRUE(fs::exists(server)) << server;
        ASSERT_EQ(ov::com::RegisterLocalServer(kTestClass, kTestProgId, server.string(), "test"),
                  ov::com::S_OK);
    }
};

// ---- both kinds of object: held here, or served by another process

enum class Where { InProcess, LocalServer };

// Runs every test below twice, once with an object living in this process and once with one served
// by the registered server process, so both paths through the bridge must give the same results.
class BothObjects : public ScriptTest, public ::testing::WithParamInterface<Where> {
protected:
    // Runs code with `obj` bound to a fresh test object.
    Outcome RunWithObject(const std::string& code) {
        // Each call gets a fresh state, so globals, limits and counters from one case never carry
        // into the next.
        auto state = NewState();
        // Brace-initialises an Outcome as status, message and result code so the caller's ok()
        // check fails with a readable reason.
        if (!state) return {Status::RuntimeError, "no state", 0};
        std::string prologue;
        if (GetParam() == Where::InProcess) {
            // The proxy made by SetObject holds its own reference, so this local pointer may
            // release its reference when the block ends while the script still uses the object.
            ComPtr<IDispatch> object(ovscript_test::NewTestObject());
            EXPECT_TRUE(state->SetObject("obj", object.get()));
        } else {
            prologue = "obj = CreateObject('OvScriptTest.Object') ";
        }
        // Run prefixes the chunk name with '=', so errors read "test:N: ..." with no quotes or
        // path.
        return state->Run(prologue + code, "test");
    }
};

TEST_P(BothObjects, ValuesCrossBothWays) {
    struct Case {
        const char* value;     // a Lua expression
        const char* kind;      // what the object received
        const char* returned;  // a check on what echo gave back, as `back`
    };
    // -2147483648 is the smallest 32-bit integer and must come back as a Lua integer; 2147483648
    // is one past the largest and is expected to arrive as a number and return as a float. The
    // last two texts check that empty strings and embedded zero bytes keep their exact length.
    const Case cases[] = {
        {"nil", "empty", "back == nil"},
        {"true", "boolean", "back == true"},
        {"false", "boolean", "back == false"},
        {"42", "integer", "back == 42 and math.type(back) == 'integer'"},
        {"-2147483648", "integer", "back == -2147483648 and math.type(back) == 'integer'"},
        {"2147483648", "number", "back == 2147483648 and math.type(back) == 'float'"},
        {"1.5", "number", "back == 1.5"},
        {"'text'", "text", "back == 'text'"},
        {"''", "text", "back == ''"},
        {"'a\\0b'", "text", "back == 'a\\0b' and #back == 3"},
    };
    for (const Case& c : cases) {
        // Builds a three-part chunk: bind v, ask the object what kind it received, then echo it
        // back; each assert carries the actual value in its message so a failure names what went
        // wrong.
        std::string code = std::string("local v = ") + c.value + "\n" +
                           "local kind = obj:kind(v)\n"
                           "assert(kind == '" +
                           c.kind +
                           "', 'received as ' .. kind)\n"
                           "local back = obj:echo(v)\n"
                           "assert(" +
                           c.returned + ", 'came back as ' .. tostring(back))\n";
        Outcome outcome = RunWithObject(code);
        EXPECT_TRUE(outcome.ok()) << c.value << ": " << outcome.message;
    }
}

// Member names reach the object in several letter cases, and count() reports how many arguments
// arrived, nils included, so three arguments with a nil in the middle give 3.
TEST_P(BothObjects, PropertiesAndMethodsAnswerToAnyLetterCase) {
    Outcome outcome = RunWithObject(R"(
        obj.Value = 40
        assert(obj.VALUE == 40 and obj.value == 40)
        assert(obj:ADD(2) == 42 and obj:Add(-2) == 40)
        obj.text = 'hello'; assert(obj.Text == 'hello')
        obj.flag = true; assert(obj.flag == true)
        obj.ratio = 0.25; assert(obj.ratio == 0.25)
        assert(obj:count() == 0 and obj:count(1, nil, 'x') == 3)
        local add = obj.add          -- a method read as a member is a function
        assert(type(add) == 'function' and add(obj, 1) == 41)
        assert(tostring(obj):find('IDispatch', 1, true))
        assert(obj == obj)
    )");
    EXPECT_TRUE(outcome.ok()) << outcome.message;
}

TEST_P(BothObjects, TextsAreInTheSystemCodePage) {
    // Sets the code page the bridge converts with for as long as this object lives, so strings the
    // script writes as raw single bytes are turned into UTF-8 on the way in and back on the way
    // out.
    ovtest::ScopedEnv codePage("ORVANE_CODEPAGE", "1252");
    // "café" and the euro sign in Windows-1252 reach the object as UTF-8.
    Outcome outcome = RunWithObject(R"(
        assert(obj:hex('caf\xE9') == '636166C3A9', obj:hex('caf\xE9'))
        assert(obj:hex('\x80') == 'E282AC')
        assert(obj:echo('caf\xE9 \x80') == 'caf\xE9 \x80')
        obj.text = '\xE9'; assert(obj.text == '\xE9')
    )");
    EXPECT_TRUE(outcome.ok()) << outcome.message;
}

// The name generator gives the two instantiations readable suffixes instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Script, BothObjects,
                         ::testing::Values(Where::InProcess, Where::LocalServer),
                         [](const auto& info) {
                             return info.param == Where::InProcess ? "InProcess" : "LocalServer";
                         });

// ---- errors

TEST_F(ScriptTest, FailuresBecomeErrorsWithTheirResultCodeAndLine) {
    struct Case {
        const char* statement;  // runs on line 2
        Status status;
        std::uint32_t hresult;
        const char* message;
    };
    // Messages are matched as substrings, so some cases check only a fragment, such as the refused
    // argument's type, and not the full text.
    const Case cases[] = {
        {"local x = obj.nosuch", Status::RuntimeError, 0x80020006,
         "test:2: obj.nosuch: Unknown name. (HRESULT 0x80020006)"},
        {"obj.NoSuch = 1", Status::RuntimeError, 0x80020006, "test:2: obj.NoSuch: Unknown name."},
        {"obj:nosuch(1)", Status::RuntimeError, 0x80020006, "test:2: obj.nosuch: Unknown name."},
        {"obj:add('abc')", Status::RuntimeError, 0x80020005,
         "test:2: obj.add: Type mismatch. (HRESULT 0x80020005)"},
        {"obj:add({})", Status::RuntimeError, 0x80020005,
         "obj.add: Type mismatch: argument 1 is a table"},
        {"obj.value = print", Status::RuntimeError, 0x80020005, "argument 1 is a function"},
        {"obj:add(1, 2)", Status::RuntimeError, 0x8002000E,
         "obj.add: Invalid number of parameters."},
        {"obj:fail(0x80070057)", Status::RuntimeError, 0x80070057,
         "test:2: obj.fail: The parameter is incorrect. (HRESULT 0x80070057)"},
        {"obj:fail(0x80041234)", Status::RuntimeError, 0x80041234,
         "test:2: obj.fail: failed (HRESULT 0x80041234)"},
        {"CreateObject('No.Such.Class')", Status::RuntimeError, 0x80040154,
         "test:2: No.Such.Class: Class not registered (HRESULT 0x80040154)"},
        {"obj.add(5)", Status::RuntimeError, 0, "test:2: call methods with a colon: obj:add(...)"},
        {"local v = obj[1]", Status::RuntimeError, 0, "named by texts, not by a number"},
        {"error('plain')", Status::RuntimeError, 0, "test:2: plain"},
        {"local x = 1 +\n\nend", Status::SyntaxError, 0, "test:4: unexpected symbol near 'end'"},
        {"x = = 1", Status::SyntaxError, 0, "test:2:"},
    };
    for (const Case& c : cases) {
        // A fresh state and object per case keep a failure in one statement from affecting the
        // next.
        auto state = NewState();
        ComPtr<IDispatch> object(ovscript_test::NewTestObject());
        ASSERT_TRUE(state->SetObject("obj", object.get()));
        Outcome outcome = state->Run(std::string("local first = 1\n") + c.statement, "test");
        EXPECT_EQ(outcome.status, c.status) << c.statement << ": " << outcome.message;
        // HRESULT is signed, so both sides are compared as unsigned 32-bit values to match the hex
        // literals in the table.
        EXPECT_EQ(static_cast<std::uint32_t>(outcome.hresult), c.hresult) << c.statement;
        EXPECT_NE(outcome.message.find(c.message), std::string::npos)
            << c.statement << ": " << outcome.message;
    }
}

TEST_F(ScriptTest, ScriptsCatchErrorObjectsAndReadTheirFields) {
    auto state = NewState();
    ComPtr<IDispatch> object(ovscript_test::NewTestObject());
    // The third argument is the name shown in errors and in e.source; SetObject falls back to the
    // global name only when it is empty.
    ASSERT_TRUE(state->SetObject("Item", object.get(), "Form.Item"));
    // The error objects caught here expose hresult, description, source and member as fields, and
    // getmetatable returns a fixed string for both error values and proxies, which keeps their
    // real metatables hidden from scripts.
    Outcome outcome = state->Run(R"(
        local ok, e = pcall(function() return Item:fail(0x80070057) end)
        assert(not ok)
        assert(e.hresult == 0x80070057, e.hresult)
        assert(e.description == 'The parameter is incorrect.', e.description)
        assert(e.source == 'Form.Item' and e.member == 'fail')
        assert(tostring(e) == 'check:2: Form.Item.fail: The parameter is incorrect. (HRESULT 0x80070057)',
               tostring(e))
        assert(getmetatable(e) == 'ComError')
        ok, e = pcall(CreateObject, 'No.Such.Class')
        assert(e.hresult == 0x80040154 and e.source == 'No.Such.Class' and e.member == nil)
        ok, e = pcall(function() Item.missing = 1 end)
        assert(e.hresult == 0x80020006 and e.member == 'missing')
        -- the object's own metatable is out of reach
        assert(getmetatable(Item) == 'IDispatch')
        assert(not pcall(setmetatable, Item, {}))
    )",
                                 "check");
    EXPECT_TRUE(outcome.ok()) << outcome.message;
}

// An object that leaves error information on the thread names the failure
// itself; without it, or with empty texts, the usual text of the code and
// the name the script gave the object stand in.
TEST_F(ScriptTest, ErrorInformationOfTheObjectDescribesTheFailure) {
    auto state = NewState();
    ComPtr<IDispatch> object(ovscript_test::NewTestObject());
    ASSERT_TRUE(state->SetObject("Item", object.get(), "Form.Item"));
    Outcome outcome = state->Run(R"(
        local cases = {
            {{0x80004005, 'Disk full', 'Ovfax.Store'}, 'Disk full', 'Ovfax.Store',
             'Ovfax.Store.raise: Disk full (HRESULT 0x80004005)'},
            {{0x80070057, 'Bad page number'}, 'Bad page number', 'Form.Item',
             'Form.Item.raise: Bad page number (HRESULT 0x80070057)'},
            {{0x80070057}, 'The parameter is incorrect.', 'Form.Item',
             'Form.Item.raise: The parameter is incorrect. (HRESULT 0x80070057)'},
            {{0x80041234, nil, 'Ovfax.Store'}, nil, 'Ovfax.Store',
             'Ovfax.Store.raise: failed (HRESULT 0x80041234)'},
            {{0x80041234, '', ''}, nil, 'Form.Item', 'Form.Item.raise: failed (HRESULT 0x80041234)'},
        }
        for i, c in ipairs(cases) do
            local ok, e = pcall(function() return Item:raise(table.unpack(c[1], 1, 3)) end)
            assert(not ok, i)
            assert(e.hresult == c[1][1], i)
            assert(e.description == c[2], i .. ': ' .. tostring(e.description))
            assert(e.source == c[3], i .. ': ' .. tostring(e.source))
            assert(e.member == 'raise', i)
            assert(tostring(e) == 'check:14: ' .. c[4], i .. ': ' .. tostring(e))
        end
    )",
                                 "check");
    // Beyond the run succeeding, each raise must have consumed the error information the object
    // left on the thread.
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    // The bridge took what each failure left.
    EXPECT_FALSE(ov::com::GetErrorInfo(nullptr));

    // Information an earlier call left behind is not mistaken for a later
    // failure.s: an unknown name, an argument the bridge refuses.
    const ov::com::ErrorInfo stale{ov::com::IID_IDispatch, "Stale.Source", "stale text"};
    // The stale information is set just before each run; the message must name the bridge's own
    // source, Form.Item, and the run must still leave no information behind, showing that these
    // failures do not read what an earlier call left.
    for (const char* statement : {"local x = Item.nosuch", "Item:add({})"}) {
        ov::com::SetErrorInfo(&stale);
        outcome = state->Run(statement, "again");
        EXPECT_EQ(outcome.status, Status::RuntimeError) << statement;
        EXPECT_EQ(outcome.message.find("stale"), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find("Form.Item"), std::string::npos) << outcome.message;
        EXPECT_FALSE(ov::com::GetErrorInfo(nullptr)) << statement;
    }
}

// ---- limits and the safe profile

TEST_F(ScriptTest, LimitsStopRunawayScripts) {
    struct Case {
        const char* name;
        std::uint64_t instructions;
        std::size_t memory;
        const char* code;
        Status status;
        const char* message;
    };
    // Instructions are counted in steps of 1000 per hook call until the limit is crossed, so a
    // limit of 100000 is reached after 100 hook calls; the memory limit 1 << 20 is the 1048576
    // bytes named in the message. Once a limit is hit, the hook fires on every instruction, so
    // loops that catch the error with pcall, run in coroutines, or run in the error handler of the
    // safe xpcall are still stopped.
    const Case cases[] = {
        {"endless loop", 100000, 0, "while true do end", Status::InstructionLimit,
         "loop:1: instruction limit of 100000 reached"},
        {"loop that catches the error", 100000, 0,
         "while true do pcall(function() while true do end end) end", Status::InstructionLimit,
         "instruction limit of 100000 reached"},
        {"loop in a coroutine", 100000, 0,
         "local co = coroutine.create(function() while true do end end)\n"
         "while true do coroutine.resume(co) end",
         Status::InstructionLimit, "instruction limit"},
        {"error handler that loops", 100000, 0,
         "xpcall(function() error('x') end, function() while true do end end) while true do end",
         Status::InstructionLimit, "instruction limit"},
        {"error handler that answers", 100000, 0,
         "local ok, v = xpcall(function(a) error({a}) end, function(e) return e[1] * 2 end, 21)\n"
         "assert(not ok and v == 42) while true do end",
         Status::InstructionLimit, "loop:2: instruction limit"},
        {"finalizer that loops", 100000, 0,
         "local ok = pcall(setmetatable, {}, {__gc = function() while true do end end})\n"
         "assert(not ok) collectgarbage() while true do end",
         Status::InstructionLimit, "loop:2: instruction limit"},
        {"runaway table", 0, 1 << 20, "local t = {} for i = 1, 1e9 do t[i] = i end",
         Status::MemoryLimit, "memory limit of 1048576 bytes reached"},
        {"runaway table caught", 0, 1 << 20,
         "local t = {} while true do pcall(function() t[#t + 1] = {} end) end", Status::MemoryLimit,
         "memory limit"},
        {"huge string", 0, 1 << 20, "local s = string.rep('x', 1 << 30)", Status::MemoryLimit,
         "memory limit"},
        {"both, memory first", 10000000, 1 << 20,
         "local s = '' while true do s = s .. s .. 'x' end", Status::MemoryLimit, "memory limit"},
    };
    // Each case builds its own state with only the limits it names; a zero means that limit is
    // off.
    for (const Case& c : cases) {
        Options options;
        options.maxInstructions = c.instructions;
        options.maxMemory = c.memory;
        auto state = NewState(options);
        ASSERT_TRUE(state);
        Outcome outcome = state->Run(c.code, "loop");
        EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(c.message), std::string::npos)
            << c.name << ": " << outcome.message;
        if (c.memory) {
            // Allocate refuses any growth that would pass the limit, so the memory still held
            // after a refused run must lie within it.
            EXPECT_LE(state->MemoryInUse(), c.memory) << c.name;
        }
        // The state stays usable, with its budget renewed for the next run.
        Outcome next =
            state->Run("local n = 0 for i = 1, 1000 do n = n + i end assert(n == 500500)", "next");
        EXPECT_TRUE(next.ok()) << c.name << ": " << next.message;
    }
}

// 2048 bytes is too little to open the libraries; Create sees the allocator's refusal and reports
// the memory limit rather than Lua's own error text.
TEST_F(ScriptTest, AStateTooSmallForTheLibrariesIsRefused) {
    Options options;
    options.maxMemory = 2048;
    std::string error;
    EXPECT_FALSE(State::Create(options, &error));
    EXPECT_NE(error.find("memory limit"), std::string::npos) << error;
}

TEST_F(ScriptTest, TheSafeProfileReachesNoFilesProcessesOrBytecode) {
    auto safe = NewState();
    // The safe load wrapper forces mode "t" whatever mode the script passes, 'b' and 'bt'
    // included, while still passing the environment table through, so x is set in env and not as a
    // global.
    Outcome outcome = safe->Run(R"(
        assert(os == nil and io == nil and package == nil and debug == nil and require == nil)
        assert(dofile == nil and loadfile == nil and string.dump == nil)
        assert(load('return 6 * 7')() == 42)
        local f, err = load('\27Lua\84\0\25\147\13\10\26\10')
        assert(f == nil and err:find('binary chunk'), err)
        f, err = load('\27Lua', 'chunk', 'b')
        assert(f == nil and err:find('binary chunk'), err)
        local env = {}
        load('x = 1', 'chunk', 'bt', env)()
        assert(env.x == 1 and x == nil)
    )",
                                "safe");
    EXPECT_TRUE(outcome.ok()) << outcome.message;

    Options full;
    full.libraries = Libraries::Full;
    // The full profile opens every standard library and keeps string.dump.
    auto own = NewState(full);
    outcome = own->Run("assert(io.write and os.time and string.dump and require)", "full");
    EXPECT_TRUE(outcome.ok()) << outcome.message;
}

TEST_F(ScriptTest, HostsSetValuesAndArguments) {
    // Strings set by the host are UTF-8 and reach the script in the code page set here; an empty
    // Variant becomes nil.
    ovtest::ScopedEnv codePage("ORVANE_CODEPAGE", "1252");
    auto state = NewState();
    ASSERT_TRUE(state->SetValue("count", std::int32_t{3}));
    ASSERT_TRUE(state->SetValue("name", std::string("Caf\xC3\xA9")));
    ASSERT_TRUE(state->SetValue("nothing", ov::com::Variant{}));
    // The script name lands in arg[0], outside the sequence, so #arg counts only the two
    // arguments.
    ASSERT_TRUE(state->SetArguments("send.lua", {"one", "--two"}));
    Outcome outcome = state->Run(R"(
        assert(count == 3 and name == 'Caf\xE9' and nothing == nil)
        assert(#arg == 2 and arg[0] == 'send.lua' and arg[1] == 'one' and arg[2] == '--two')
    )",
                                 "host");
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    // A null object is refused before the Lua state is touched.
    EXPECT_FALSE(state->SetObject("none", nullptr));
}

TEST_F(ScriptTest, HostsCallGlobalFunctionsUnderTheSameLimits) {
    Options options;
    // Call runs through the same protected path as Run, so the instruction limit also stops a
    // host-called function that never returns.
    options.maxInstructions = 100'000;
    auto state = NewState(options);
    ASSERT_TRUE(state->Run(R"(
        function add(a, b) return a + b end
        function greet(name) return 'hello ' .. name end
        function refuse() return false end
        function spin() while true do end end
        notAFunction = 3
    )",
                           "host")
                    .ok());
    struct Case {
        const char* function;
        std::vector<ov::com::Variant> arguments;
        ov::com::Variant result;
        bool found;
        Status status;
    } cases[] = {
        {"add", {std::int32_t{2}, std::int32_t{40}}, std::int32_t{42}, true, Status::Ok},
        {"greet", {std::string("you")}, std::string("hello you"), true, Status::Ok},
        {"refuse", {}, false, true, Status::Ok},
        {"missing", {}, ov::com::Variant{}, false, Status::Ok},
        {"notAFunction", {}, ov::com::Variant{}, false, Status::Ok},
        {"add", {std::int32_t{1}}, ov::com::Variant{}, true, Status::RuntimeError},  // nil + number
        {"spin", {}, ov::com::Variant{}, true, Status::InstructionLimit},
    };
    for (const Case& c : cases) {
        // result and found start opposite to the expected values, proving Call resets them on
        // entry and writes them itself.
        ov::com::Variant result = std::string("untouched");
        bool found = !c.found;
        Outcome outcome = state->Call(c.function, c.arguments, &result, &found);
        EXPECT_EQ(outcome.status, c.status) << c.function << ": " << outcome.message;
        EXPECT_EQ(found, c.found) << c.function;
        EXPECT_EQ(result, c.result) << c.function;
    }
    // The state stays usable after a call that failed.
    EXPECT_TRUE(state->Call("add", {std::int32_t{1}, std::int32_t{1}}).ok());
}

TEST_F(ScriptTest, RunFileNamesTheFileAndSkipsAShebangLine) {
    fs::path file = prefix_.path() / "script.lua";
    std::ofstream(file) << "#!/usr/bin/env comscript\nlocal a = 1\nerror('at three')\n";
    auto state = NewState();
    Outcome outcome = state->RunFile(file);
    EXPECT_EQ(outcome.status, Status::RuntimeError);
    EXPECT_EQ(outcome.message, file.string() + ":3: at three");
    // A file that cannot be read ends with FileError before any Lua runs.
    outcome = state->RunFile(prefix_.path() / "missing.lua");
    EXPECT_EQ(outcome.status, Status::FileError);
    EXPECT_NE(outcome.message.find("missing.lua"), std::string::npos);
}

// ---- releases

TEST_F(ScriptTest, ObjectsAreReleasedWhenCollectedAndWhenTheStateCloses) {
    // Counts references before the test so the checks below are relative; each proxy adds one
    // reference to the one held by this local pointer.
    long before = ovscript_test::TestObjectReferences();
    ComPtr<IDispatch> object(ovscript_test::NewTestObject());
    {
        auto state = NewState();
        ASSERT_TRUE(state->SetObject("a", object.get()));
        ASSERT_TRUE(state->SetObject("b", object.get()));
        EXPECT_EQ(ovscript_test::TestObjectReferences(), before + 3);
        // Dropping the only script reference to proxy a and collecting lets its finalizer release
        // one reference while proxy b still holds its own.
        Outcome outcome = state->Run("a = nil collectgarbage() collectgarbage()", "drop");
        ASSERT_TRUE(outcome.ok()) << outcome.message;
        EXPECT_EQ(ovscript_test::TestObjectReferences(), before + 2);
    }
    // Closing the state finalizes the remaining proxy, leaving only this test's own reference.
    EXPECT_EQ(ovscript_test::TestObjectReferences(), before + 1);
}

TEST_F(ScriptTest, ServerObjectsEndWithTheirProxy) {
    fs::path marker = prefix_.path() / "released";
    // The server is told through this variable where to write its release markers; the lambda
    // counts files whose names start with "released.".
    ovtest::ScopedEnv markerVariable("SCRIPT_TEST_RELEASE_MARKER", marker.string());
    auto released = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(prefix_.path())) {
            if (entry.path().filename().string().rfind("released.", 0) == 0) ++n;
        }
        return n;
    };
    // Polls up to 200 times with 25 ms sleeps, about five seconds, because the server process ends
    // on its own schedule after the release.
    auto waitFor = [&](int count) {
        for (int i = 0; i < 200 && released() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return released();
    };
    auto state = NewState();
    Outcome outcome = state->Run(R"(
        kept = CreateObject('OvScriptTest.Object')
        local dropped = CreateObject('OvScriptTest.Object')
        assert(kept:pid() ~= dropped:pid())
        dropped = nil
        collectgarbage() collectgarbage()
    )",
                                 "servers");
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(waitFor(1), 1);
    // Destroying the state closes Lua, which finalizes the remaining proxy and ends the kept
    // server.
    state.reset();
    EXPECT_EQ(waitFor(2), 2);
}

// ---- the program

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs the comscript program through the shell with stdin, stdout and stderr redirected to files
// in the work directory, then reads them back.
ProgramRun RunComscript(const fs::path& work, const std::string& arguments,
                        const std::string& input = {}) {
    fs::path in = work / "stdin", out = work / "stdout", err = work / "stderr";
    std::ofstream(in) << input;
    std::string command = "'" + (ovtest::BinaryDirectory() / "comscript").string() + "' " +
                          arguments + " <'" + in.string() + "' >'" + out.string() + "' 2>'" +
                          err.string() + "'";
    ProgramRun run;
    int raw = std::system(command.c_str());
    // A program ended by a signal has no exit code and is reported as -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto slurp = [](const fs::path& p) {
        std::ifstream file(p);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

TEST_F(ScriptTest, ComscriptRunsFilesAndStandardInputWithExitCodes) {
    fs::path work = prefix_.path();
    std::ofstream(work / "args.lua") << "print(#arg, arg[0], arg[1], arg[2])\n";
    std::ofstream(work / "fails.lua")
        << "local obj = CreateObject('OvScriptTest.Object')\nobj:fail(0x80070057)\n";
    std::ofstream(work / "drives.lua")
        << "local obj = CreateObject('OvScriptTest.Object')\nobj.Value = 2\nio.write(obj:add(40), "
           "'\\n')\n";
    const std::string args = "'" + (work / "args.lua").string() + "'";
    struct Case {
        std::string arguments, input;
        int status;
        std::string out, err;  // expected within stdout / stderr
    };
    // Usage errors exit with 2, failing scripts with 1 and successful ones with 0. "-" reads the
    // script from standard input, named "stdin" in errors with arg[0] set to "-". Without --safe
    // the program opens the full libraries, so io and os work. An empty expected string matches
    // any output, so those cases check only the exit status and the other stream.
    const Case cases[] = {
        {"--help", "", 0, "usage: comscript", ""},
        {"", "", 2, "", "no script given"},
        {"--bogus x.lua", "", 2, "", "unknown option --bogus"},
        {"--max-memory lots x.lua", "", 2, "", "--max-memory needs a positive number"},
        {args + " a --b", "", 0, "2\t" + (work / "args.lua").string() + "\ta\t--b\n", ""},
        {"-", "print(6 * 7)", 0, "42\n", ""},
        {"- x", "print(arg[0], arg[1])", 0, "-\tx\n", ""},
        {"'" + (work / "drives.lua").string() + "'", "", 0, "42\n", ""},
        {"'" + (work / "fails.lua").string() + "'", "", 1, "",
         "comscript: error: " + (work / "fails.lua").string() +
             ":2: OvScriptTest.Object.fail: The parameter is incorrect. (HRESULT 0x80070057)\n"},
        {"-", "x = = 1", 1, "", "comscript: syntax error: stdin:1:"},
        {"'" + (work / "missing.lua").string() + "'", "", 1, "", "cannot read"},
        {"--safe -", "os.exit(0)", 1, "", "global 'os'"},
        {"-", "io.write('full') os.exit(0)", 0, "full", ""},
        {"--max-instructions 10000 -", "while true do end", 1, "",
         "instruction limit of 10000 reached"},
        {"--max-memory 1000000 -", "local t = {} while true do t[#t + 1] = t end", 1, "",
         "memory limit of 1000000 bytes reached"},
    };
    for (const Case& c : cases) {
        ProgramRun run = RunComscript(work, c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.arguments << ": " << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.arguments << ": " << run.err;
    }
}

}  // namespace
