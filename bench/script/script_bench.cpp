// One dispatch call, add(1) on the test object, made from a Lua script
// through the bridge and made from C++ straight on the interface, side by
// side: on an object in this process (what the bridge itself costs) and on
// one served by its own process (what a script pays for a remote call). Each
// iteration makes kCalls calls; the "call" counter is the time of one call.
// Runs in a private prefix where the test server is registered.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ovcom/remote.h"
#include "ovplatform/platform.h"
#include "ovscript/script.h"
#include "ovtest/private_prefix.h"
#include "test_object.h"

namespace {

constexpr int kCalls = 1000;
constexpr ov::com::CLSID kBenchClass = {0x5C0A7E12, 0x2B3D, 0x4E5F, {0x90, 1, 2, 3, 4, 5, 6, 8}};
constexpr const char* kBenchProgId = "OvScriptBench.Object";

void Must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench: %s\n", what);
        std::abort();
    }
}

struct Prefix {
    ovtest::TempPrefix prefix;
    Prefix() {
        Must(ov::com::RegisterLocalServer(kBenchClass, kBenchProgId,
                                          (ov::ProgramDirectory() / "script_test_server").string(),
                                          "bench") == ov::com::S_OK,
             "cannot register the test server");
    }
};

Prefix& ThePrefix() {
    static Prefix prefix;
    return prefix;
}

ov::com::ComPtr<ov::com::IDispatch> NewObject(bool remote) {
    ThePrefix();
    if (!remote) return ov::com::ComPtr<ov::com::IDispatch>(ovscript_test::NewTestObject());
    ov::com::IDispatch* object = nullptr;
    Must(ov::com::CreateRemoteObject(std::string(kBenchProgId), &object) == ov::com::S_OK,
         "cannot start the test server");
    return ov::com::ComPtr<ov::com::IDispatch>(object);
}

void PerCall(benchmark::State& state) {
    state.counters["call"] = benchmark::Counter(
        kCalls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void FromLua(benchmark::State& state, bool remote) {
    auto object = NewObject(remote);
    auto script = ov::script::State::Create({});
    Must(script && script->SetObject("obj", object.get()), "no script state");
    const std::string loop = "for i = 1, " + std::to_string(kCalls) + " do obj:add(1) end";
    for (auto _ : state) {
        ov::script::Outcome outcome = script->Run(loop, "bench");
        Must(outcome.ok(), outcome.message.c_str());
    }
    PerCall(state);
}

void FromCpp(benchmark::State& state, bool remote) {
    auto object = NewObject(remote);
    std::vector<ov::com::DISPID> ids;
    Must(object->GetIDsOfNames({"add"}, &ids) == ov::com::S_OK, "no member add");
    const std::vector<ov::com::Variant> args{std::int32_t{1}};
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            ov::com::Variant result;
            HRESULT hr = object->Invoke(ids[0], ov::com::DISPATCH_METHOD, args, &result);
            benchmark::DoNotOptimize(hr);
        }
    }
    PerCall(state);
}

void InProcess_Lua(benchmark::State& state) { FromLua(state, false); }
void InProcess_Cpp(benchmark::State& state) { FromCpp(state, false); }
void LocalServer_Lua(benchmark::State& state) { FromLua(state, true); }
void LocalServer_Cpp(benchmark::State& state) { FromCpp(state, true); }

// Wall time: a remote call waits for the server process.
BENCHMARK(InProcess_Lua)->UseRealTime();
BENCHMARK(InProcess_Cpp)->UseRealTime();
BENCHMARK(LocalServer_Lua)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LocalServer_Cpp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
