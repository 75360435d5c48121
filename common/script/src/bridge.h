// What the state and the dispatch bridge share inside the library.
#pragma once

#include <lua.hpp>
#include <string>

#include "ovscript/script.h"

namespace ov::script {

struct State::Impl {
    Options options;
    lua_State* lua = nullptr;
    std::size_t memoryInUse = 0;
    bool memoryRefused = false;      // the allocator said no since the run began
    std::uint64_t instructions = 0;  // counted in this run
    bool instructionsExhausted = false;
    ~Impl();
};

State::Impl* ImplOf(lua_State* L);

// Registers the proxy and error metatables and, when allowed, CreateObject.
void OpenBridge(lua_State* L);
// Pushes a proxy for object (taking one more reference).
void PushProxy(lua_State* L, com::IDispatch* object, std::string_view source);
// Pushes a value of the layer (texts converted to the system's code page).
void PushValue(lua_State* L, const com::Variant& value);
// The HRESULT carried by an error value, 0 when it carries none.
HRESULT ErrorResult(lua_State* L, int index);

}  // namespace ov::script
