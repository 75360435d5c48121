// A script state: a Lua state with its allocator and instruction counter,
// the libraries its profile allows, and the bridge to dispatch objects.
//
// Limits: every allocation goes through Allocate, which refuses to grow the
// state past maxMemory; a count hook adds up instructions. Once either limit
// is reached the hook fires on every instruction of every coroutine and
// raises the limit's error, so a script that catches it with pcall is
// stopped at its next step.
// Every call into Lua that may fail runs protected: nothing here aborts.
#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "bridge.h"
#include "ovplatform/platform.h"

namespace ov::script {

namespace {

constexpr int kInstructionStep = 1000;

void CountInstructions(lua_State* L, lua_Debug*) {
    State::Impl* impl = ImplOf(L);
    const char* reached = nullptr;
    if (impl->memoryRefused) {
        reached = "memory";
    } else if (impl->options.maxInstructions != 0) {
        impl->instructions += impl->instructionsExhausted ? 1 : kInstructionStep;
        if (impl->instructions >= impl->options.maxInstructions) {
            impl->instructionsExhausted = true;
            reached = "instruction";
        }
    }
    if (reached == nullptr) return;
    lua_sethook(L, CountInstructions, LUA_MASKCOUNT, 1);
    if (L != impl->lua) lua_sethook(impl->lua, CountInstructions, LUA_MASKCOUNT, 1);
    luaL_where(L, 0);  // in a hook, level 0 is the script's function
    if (impl->memoryRefused) {
        lua_pushfstring(L, "memory limit of %I bytes reached",
                        static_cast<lua_Integer>(impl->options.maxMemory));
    } else {
        lua_pushfstring(L, "instruction limit of %I reached",
                        static_cast<lua_Integer>(impl->options.maxInstructions));
    }
    lua_concat(L, 2);
    lua_error(L);
}

void* Allocate(void* data, void* block, std::size_t oldSize, std::size_t newSize) {
    auto* impl = static_cast<State::Impl*>(data);
    std::size_t held = block ? oldSize : 0;  // without a block, oldSize is a type tag
    if (newSize == 0) {
        std::free(block);
        impl->memoryInUse -= held;
        return nullptr;
    }
    std::size_t limit = impl->options.maxMemory;
    if (limit != 0 && newSize > held && impl->memoryInUse - held + newSize > limit) {
        // The script ends at its next instruction even when it catches the error.
        impl->memoryRefused = true;
        if (impl->lua) lua_sethook(impl->lua, CountInstructions, LUA_MASKCOUNT, 1);
        return nullptr;
    }
    void* grown = std::realloc(block, newSize);
    if (grown == nullptr) return nullptr;
    impl->memoryInUse = impl->memoryInUse - held + newSize;
    return grown;
}

// Lua calls message handlers and finalizers with its hooks held off, so a
// handler or finalizer that loops would escape the instruction limit. The
// safe profile runs xpcall's handler after the error has unwound, and
// refuses metatables with finalizers.
constexpr const char kSafeWrappers[] = R"(
local pcall, pack, unpack, rawget, type, error, setmetatable =
    pcall, table.pack, table.unpack, rawget, type, error, setmetatable
xpcall = function(f, handler, ...)
  local result = pack(pcall(f, ...))
  if result[1] then return unpack(result, 1, result.n) end
  local _, handled = pcall(handler, result[2])
  return false, handled
end
_G.setmetatable = function(t, mt)
  if type(mt) == "table" and rawget(mt, "__gc") ~= nil then
    error("finalizers (__gc) are not available to scripts", 2)
  end
  return setmetatable(t, mt)
end
)";

// load() of the safe profile: texts only, never precompiled chunks.
int LoadText(lua_State* L) {
    if (lua_gettop(L) < 3) lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int OpenLibraries(lua_State* L) {
    State::Impl* impl = ImplOf(L);
    if (impl->options.libraries == Libraries::Full) {
        luaL_openlibs(L);
    } else {
        static const luaL_Reg kSafe[] = {
            {LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine},
            {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
            {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
        };
        for (const luaL_Reg& library : kSafe) {
            luaL_requiref(L, library.name, library.func, 1);
            lua_pop(L, 1);
        }
        for (const char* name : {"dofile", "loadfile"}) {
            lua_pushnil(L);
            lua_setglobal(L, name);
        }
        lua_getglobal(L, LUA_STRLIBNAME);
        lua_pushnil(L);
        lua_setfield(L, -2, "dump");
        lua_pop(L, 1);
        lua_getglobal(L, "load");
        lua_pushcclosure(L, LoadText, 1);
        lua_setglobal(L, "load");
        if (luaL_loadbufferx(L, kSafeWrappers, sizeof kSafeWrappers - 1, "=safe", "t") != LUA_OK) {
            return lua_error(L);
        }
        lua_call(L, 0, 0);
    }
    OpenBridge(L);
    return 0;
}

// Runs work(L) protected; false when it raised an error.
template <typename Work>
bool Protected(lua_State* L, Work&& work) {
    lua_settop(L, 0);
    lua_pushcfunction(L, [](lua_State* L) -> int {
        (*static_cast<Work*>(lua_touserdata(L, 1)))(L);
        return 0;
    });
    lua_pushlightuserdata(L, &work);
    bool ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
    lua_settop(L, 0);
    return ok;
}

// The error value on top of the stack as text, and the result code it carries.
struct ErrorText {
    std::string message;
    HRESULT hresult = 0;
};
ErrorText DescribeError(lua_State* L) {
    ErrorText text;
    lua_pushcfunction(L, [](lua_State* L) -> int {
        auto* out = static_cast<ErrorText*>(lua_touserdata(L, 2));
        out->hresult = ErrorResult(L, 1);
        std::size_t size = 0;
        const char* message = luaL_tolstring(L, 1, &size);
        out->message.assign(message, size);
        return 0;
    });
    lua_insert(L, -2);
    lua_pushlightuserdata(L, &text);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) text.message = "(the error value cannot be shown)";
    return text;
}

}  // namespace

State::Impl::~Impl() {
    if (lua) lua_close(lua);
}

const char* StatusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::SyntaxError:
            return "syntax error";
        case Status::RuntimeError:
            return "error";
        case Status::InstructionLimit:
            return "instruction limit";
        case Status::MemoryLimit:
            return "memory limit";
        case Status::FileError:
            return "file error";
    }
    return "error";
}

std::unique_ptr<State> State::Create(const Options& options, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    lua_State* L = lua_newstate(Allocate, impl.get());
    if (L == nullptr) {
        if (error) *error = "the memory limit is too small for a script";
        return nullptr;
    }
    impl->lua = L;
    *static_cast<Impl**>(lua_getextraspace(L)) = impl.get();
    lua_pushcfunction(L, OpenLibraries);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        if (error) {
            *error = impl->memoryRefused ? "the memory limit is too small for a script"
                                         : DescribeError(L).message;
        }
        return nullptr;
    }
    return std::unique_ptr<State>(new State(std::move(impl)));
}

State::State(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
State::~State() = default;

std::size_t State::MemoryInUse() const { return impl_->memoryInUse; }

bool State::SetObject(std::string_view name, com::IDispatch* object, std::string_view source) {
    if (object == nullptr) return false;
    std::string global(name);
    std::string shown(source.empty() ? name : source);
    return Protected(impl_->lua, [&](lua_State* L) {
        PushProxy(L, object, shown);
        lua_setglobal(L, global.c_str());
    });
}

bool State::SetValue(std::string_view name, const com::Variant& value) {
    std::string global(name);
    return Protected(impl_->lua, [&](lua_State* L) {
        PushValue(L, value);
        lua_setglobal(L, global.c_str());
    });
}

bool State::SetArguments(std::string_view script, const std::vector<std::string>& arguments) {
    return Protected(impl_->lua, [&](lua_State* L) {
        lua_createtable(L, static_cast<int>(arguments.size()), 1);
        lua_pushlstring(L, script.data(), script.size());
        lua_rawseti(L, -2, 0);
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            lua_pushlstring(L, arguments[i].data(), arguments[i].size());
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_setglobal(L, "arg");
    });
}

namespace {

// Runs what load pushes (a function and its arguments, or nothing when it
// failed with an error value on the stack); results stay for the caller to
// take before the stack is cleared.
template <typename Load>
Outcome Protect(State::Impl& impl, Load load, int results, const std::function<void(lua_State*)>& take) {
    lua_State* L = impl.lua;
    lua_settop(L, 0);
    impl.instructions = 0;
    impl.instructionsExhausted = false;
    impl.memoryRefused = false;
    if (impl.options.maxInstructions != 0 || impl.options.maxMemory != 0) {
        lua_sethook(L, CountInstructions, LUA_MASKCOUNT, kInstructionStep);
    } else {
        lua_sethook(L, nullptr, 0, 0);
    }
    int arguments = 0;
    int status = load(L, &arguments);
    bool loaded = status == LUA_OK;
    if (loaded) status = lua_pcall(L, arguments, results, 0);
    Outcome outcome;
    if (status == LUA_OK && take) take(L);
    if (status != LUA_OK) {
        ErrorText text = DescribeError(L);
        outcome.message = std::move(text.message);
        outcome.hresult = text.hresult;
        if (impl.memoryRefused) {
            outcome.status = Status::MemoryLimit;
            outcome.message =
                "memory limit of " + std::to_string(impl.options.maxMemory) + " bytes reached";
        } else if (impl.instructionsExhausted) {
            outcome.status = Status::InstructionLimit;
        } else if (!loaded && status == LUA_ERRSYNTAX) {
            outcome.status = Status::SyntaxError;
        } else {
            outcome.status = Status::RuntimeError;
        }
    }
    lua_sethook(L, nullptr, 0, 0);
    lua_settop(L, 0);
    return outcome;
}

Outcome Execute(State::Impl& impl, std::string_view code, const std::string& chunkName) {
    const char* mode = impl.options.libraries == Libraries::Full ? "bt" : "t";
    return Protect(
        impl,
        [&](lua_State* L, int*) { return luaL_loadbufferx(L, code.data(), code.size(), chunkName.c_str(), mode); },
        0, {});
}

}  // namespace

Outcome State::Call(std::string_view function, const std::vector<com::Variant>& arguments, com::Variant* result,
                    bool* found) {
    if (result) *result = {};
    if (found) *found = false;
    std::string name(function);
    return Protect(
        *impl_,
        [&](lua_State* L, int* count) -> int {
            if (lua_getglobal(L, name.c_str()) != LUA_TFUNCTION) {
                // Nothing to call: an empty function stands in.
                lua_settop(L, 0);
                lua_pushcfunction(L, [](lua_State*) { return 0; });
                return LUA_OK;
            }
            if (found) *found = true;
            for (const com::Variant& argument : arguments) PushValue(L, argument);
            *count = static_cast<int>(arguments.size());
            return LUA_OK;
        },
        1,
        [&](lua_State* L) {
            if (result == nullptr) return;
            switch (lua_type(L, -1)) {
                case LUA_TBOOLEAN: *result = lua_toboolean(L, -1) != 0; break;
                case LUA_TNUMBER:
                    if (lua_isinteger(L, -1) && lua_tointeger(L, -1) >= INT32_MIN && lua_tointeger(L, -1) <= INT32_MAX)
                        *result = static_cast<std::int32_t>(lua_tointeger(L, -1));
                    else
                        *result = static_cast<double>(lua_tonumber(L, -1));
                    break;
                case LUA_TSTRING: {
                    std::size_t size = 0;
                    const char* text = lua_tolstring(L, -1, &size);
                    *result = ov::AnsiToUtf8(std::string_view(text, size));
                    break;
                }
                default: break;
            }
        });
}

Outcome State::Run(std::string_view code, std::string_view chunkName) {
    return Execute(*impl_, code, "=" + std::string(chunkName));
}

Outcome State::RunFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        Outcome outcome;
        outcome.status = Status::FileError;
        outcome.message = "cannot read " + path.string();
        return outcome;
    }
    std::string code = std::move(text).str();
    // A first line starting with '#' (#!/usr/bin/env comscript) is no Lua;
    // its newline stays so that line numbers hold.
    if (!code.empty() && code[0] == '#')
        code.erase(0, code.find('\n') == std::string::npos ? code.size() : code.find('\n'));
    return Execute(*impl_, code, "@" + path.string());
}

}  // namespace ov::script
