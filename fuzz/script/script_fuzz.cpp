// Any text run as a script from outside: the safe profile with small limits,
// a test object as the global `obj` and CreateObject making test objects in
// this process. Whatever the text does, the run ends, the state stays within
// its memory limit and every reference a script took is given back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ovscript/script.h"
#include "test_object.h"

namespace {

constexpr std::size_t kMaxMemory = 4 << 20;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "script fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    long references = ovscript_test::TestObjectReferences();
    {
        ov::script::Options options;
        options.maxInstructions = 200000;
        options.maxMemory = kMaxMemory;
        options.create = [](const std::string& progId, ov::com::IDispatch** object) -> HRESULT {
            *object = nullptr;
            if (progId != "Test.Object") return ov::com::REGDB_E_CLASSNOTREG;
            *object = ovscript_test::NewTestObject();
            return ov::com::S_OK;
        };
        auto state = ov::script::State::Create(options);
        Check(state != nullptr, "no state");
        ov::com::ComPtr<ov::com::IDispatch> object(ovscript_test::NewTestObject());
        Check(state->SetObject("obj", object.get()), "no obj");
        Check(state->SetValue("print", ov::com::Variant{}), "print stays");
        ov::script::Outcome outcome =
            state->Run(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
        Check(outcome.ok() || !outcome.message.empty(), "an error without a message");
        Check(state->MemoryInUse() <= kMaxMemory, "the state outgrew its memory limit");
    }
    Check(ovscript_test::TestObjectReferences() == references, "a reference was kept");
    return 0;
}
