// The dispatch bridge: proxies that stand for dispatch objects inside a Lua
// state, the conversion of values between Lua and the component-object
// layer, and the error objects that carry a failed call's result code.
//
// The one idea: a proxy does not know which members are properties and which
// are methods, so reading obj.Name first asks the object for the property;
// an object answers "member not found" (or "bad parameter count") for a
// method read as a property, and the proxy then hands back a function that
// calls the method. What it learnt is kept per name, so each member is
// looked up once. Lua is built as C++ here, so its errors unwind through
// these functions and destructors run.
#include "bridge.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "ovcom/com.h"
#include "ovplatform/platform.h"

namespace ov::script {

namespace {

constexpr const char* kProxyType = "ov.IDispatch";
constexpr const char* kErrorType = "ov.ComError";

struct Proxy {
    enum class Kind { Unknown, Property, Method };
    struct Member {
        com::DISPID id = com::DISPID_UNKNOWN;
        Kind kind = Kind::Unknown;
    };
    com::IDispatch* object = nullptr;                 // one reference; null once collected
    std::string source;                               // what error messages call the object
    std::unordered_map<std::string, Member> members;  // by lower-case name
};

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// ---- error objects

std::string ResultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<std::uint32_t>(hr));
    return text;
}

// Raises an error object: a table with hresult, description, source, member
// and message, printed as its message. Without a description given, the
// usual text of the code; a code nobody has a text for leaves description
// nil. Error information an earlier call left on this thread is dropped, so
// it cannot be mistaken for a later failure's.
[[noreturn]] void RaiseComError(lua_State* L, HRESULT hr, std::string_view source,
                                std::string_view member, std::string description = {}) {
    com::SetErrorInfo(nullptr);
    if (description.empty()) description = DescribeResult(hr);
    std::string what(source);
    if (!member.empty()) what += (what.empty() ? "" : ".") + std::string(member);
    luaL_where(L, 1);
    std::string message = lua_tostring(L, -1);
    lua_pop(L, 1);
    message += what.empty() ? std::string() : what + ": ";
    message += description.empty() ? std::string("failed") : description;
    message += " (HRESULT " + ResultText(hr) + ")";

    lua_createtable(L, 0, 5);
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::uint32_t>(hr)));
    lua_setfield(L, -2, "hresult");
    if (!description.empty()) {
        lua_pushlstring(L, description.data(), description.size());
        lua_setfield(L, -2, "description");
    }
    lua_pushlstring(L, source.data(), source.size());
    lua_setfield(L, -2, "source");
    if (!member.empty()) {
        lua_pushlstring(L, member.data(), member.size());
        lua_setfield(L, -2, "member");
    }
    lua_pushlstring(L, message.data(), message.size());
    lua_setfield(L, -2, "message");
    luaL_setmetatable(L, kErrorType);
    lua_error(L);
    std::abort();  // lua_error does not return
}

// Raises the error of a failed call into an object (Invoke or creation): the
// object's own description and source when it left error information on
// this thread, else the usual text and the name the script knows it by.
[[noreturn]] void RaiseCallError(lua_State* L, HRESULT hr, std::string_view source,
                                 std::string_view member) {
    com::ErrorInfo info;
    if (com::GetErrorInfo(&info)) {
        RaiseComError(L, hr, info.source.empty() ? source : std::string_view(info.source), member,
                      std::move(info.description));
    }
    RaiseComError(L, hr, source, member);
}

int ErrorToString(lua_State* L) {
    lua_getfield(L, 1, "message");
    return 1;
}

// ---- values

// A value of the layer that holds a dispatch object, whichever form the
// layer gives it (a plain or an owning pointer).
template <typename T>
com::ComPtr<com::IDispatch> HeldObject(const T& value) {
    com::IDispatch* object = nullptr;
    if constexpr (std::is_convertible_v<T, com::IDispatch*>) {
        object = value;
    } else if constexpr (requires {
                             { value.get() } -> std::convertible_to<com::IDispatch*>;
                         }) {
        object = value.get();
    }
    if (object) object->AddRef();
    return com::ComPtr<com::IDispatch>(object);
}

template <typename T>
constexpr bool kHoldsObject = std::is_convertible_v<T, com::IDispatch*> ||
                              requires(const T& value) {
    { value.get() } -> std::convertible_to<com::IDispatch*>;
};

// The first alternative of the layer's value type that carries an object,
// or npos when the layer cannot pass objects as values.
template <typename... Ts>
constexpr std::size_t ObjectAlternative(const std::variant<Ts...>*) {
    std::size_t index = 0, found = std::variant_npos;
    ((found = (found == std::variant_npos && (std::is_same_v<Ts, com::IDispatch*> ||
                                              std::is_same_v<Ts, com::ComPtr<com::IDispatch>>))
                  ? index
                  : found,
      ++index),
     ...);
    return found;
}
constexpr std::size_t kObjectIndex = ObjectAlternative(static_cast<const com::Variant*>(nullptr));

// An object as an argument, when the layer's values can carry one.
template <std::size_t Index = kObjectIndex>
std::optional<com::Variant> ObjectArgument(com::IDispatch* object) {
    if constexpr (Index == std::variant_npos) {
        return std::nullopt;
    } else if constexpr (std::is_same_v<std::variant_alternative_t<Index, com::Variant>,
                                        com::IDispatch*>) {
        // The proxy keeps the object alive for the length of the call.
        return com::Variant(std::in_place_index<Index>, object);
    } else {
        object->AddRef();
        return com::Variant(std::in_place_index<Index>, com::ComPtr<com::IDispatch>(object));
    }
}

Proxy* TestProxy(lua_State* L, int index) {
    return static_cast<Proxy*>(luaL_testudata(L, index, kProxyType));
}

// The value at index as an argument of member (argument number n, from 1),
// or a type-mismatch error for what an object cannot take.
com::Variant ToVariant(lua_State* L, int index, int n, const Proxy& callee,
                       std::string_view member) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return {};
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) != 0;
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) {
                lua_Integer value = lua_tointeger(L, index);
                if (value >= std::numeric_limits<std::int32_t>::min() &&
                    value <= std::numeric_limits<std::int32_t>::max()) {
                    return static_cast<std::int32_t>(value);
                }
                return static_cast<double>(value);
            }
            return static_cast<double>(lua_tonumber(L, index));
        case LUA_TSTRING: {
            std::size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            return ov::AnsiToUtf8(std::string_view(text, size));
        }
        default:
            break;
    }
    if (Proxy* proxy = TestProxy(L, index); proxy && proxy->object) {
        if (auto value = ObjectArgument(proxy->object)) return std::move(*value);
    }
    RaiseComError(L, com::DISP_E_TYPEMISMATCH, callee.source, member,
                  "Type mismatch: argument " + std::to_string(n) + " is a " +
                      luaL_typename(L, index) + ", which an automation object cannot take");
}

// ---- proxies

Proxy* CheckProxy(lua_State* L, int index) {
    auto* proxy = static_cast<Proxy*>(luaL_checkudata(L, index, kProxyType));
    if (proxy->object == nullptr) luaL_error(L, "the object was released");
    return proxy;
}

Proxy::Member& LookUp(lua_State* L, Proxy* proxy, std::string_view name) {
    std::string key = LowerCase(name);
    auto found = proxy->members.find(key);
    if (found != proxy->members.end()) return found->second;
    std::vector<com::DISPID> ids;
    HRESULT hr = proxy->object->GetIDsOfNames({std::string(name)}, &ids);
    if (com::Failed(hr) || ids.size() != 1 || ids[0] == com::DISPID_UNKNOWN) {
        RaiseComError(L, com::Failed(hr) ? hr : com::DISP_E_UNKNOWNNAME, proxy->source, name);
    }
    return proxy->members[key] = Proxy::Member{ids[0], Proxy::Kind::Unknown};
}

std::string_view MemberName(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) {
        luaL_error(L, "members of an automation object are named by texts, not by a %s",
                   luaL_typename(L, index));
    }
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return {text, size};
}

// obj:Method(...): upvalues are the proxy, the dispatch id and the name.
int CallMethod(lua_State* L) {
    std::string_view name = MemberName(L, lua_upvalueindex(3));
    if (!lua_rawequal(L, 1, lua_upvalueindex(1))) {
        std::string text(name);
        return luaL_error(L, "call methods with a colon: obj:%s(...)", text.c_str());
    }
    Proxy* proxy = CheckProxy(L, 1);
    auto id = static_cast<com::DISPID>(lua_tointeger(L, lua_upvalueindex(2)));
    std::vector<com::Variant> args;
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) args.push_back(ToVariant(L, i, i - 1, *proxy, name));
    com::Variant result;
    HRESULT hr = proxy->object->Invoke(
        id, static_cast<WORD>(com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET), args, &result);
    if (com::Failed(hr)) RaiseCallError(L, hr, proxy->source, name);
    PushValue(L, result);
    return 1;
}

int ProxyIndex(lua_State* L) {
    Proxy* proxy = CheckProxy(L, 1);
    std::string_view name = MemberName(L, 2);
    Proxy::Member& member = LookUp(L, proxy, name);
    if (member.kind != Proxy::Kind::Method) {
        com::Variant result;
        HRESULT hr = proxy->object->Invoke(member.id, com::DISPATCH_PROPERTYGET, {}, &result);
        if (com::Succeeded(hr)) {
            member.kind = Proxy::Kind::Property;
            PushValue(L, result);
            return 1;
        }
        bool isMethod = member.kind == Proxy::Kind::Unknown &&
                        (hr == com::DISP_E_MEMBERNOTFOUND || hr == com::DISP_E_BADPARAMCOUNT);
        if (!isMethod) RaiseCallError(L, hr, proxy->source, name);
        com::SetErrorInfo(nullptr);  // the answer of a method read as a property
        member.kind = Proxy::Kind::Method;
    }
    lua_pushvalue(L, 1);
    lua_pushinteger(L, member.id);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, CallMethod, 3);
    return 1;
}

int ProxyNewIndex(lua_State* L) {
    Proxy* proxy = CheckProxy(L, 1);
    std::string_view name = MemberName(L, 2);
    Proxy::Member& member = LookUp(L, proxy, name);
    std::vector<com::Variant> args;
    args.push_back(ToVariant(L, 3, 1, *proxy, name));
    HRESULT hr = proxy->object->Invoke(member.id, com::DISPATCH_PROPERTYPUT, args, nullptr);
    if (com::Failed(hr)) RaiseCallError(L, hr, proxy->source, name);
    member.kind = Proxy::Kind::Property;
    return 0;
}

int ProxyCollect(lua_State* L) {
    auto* proxy = static_cast<Proxy*>(luaL_checkudata(L, 1, kProxyType));
    if (proxy->object) {
        com::IDispatch* object = std::exchange(proxy->object, nullptr);
        object->Release();
    }
    // The userdata's memory goes with Lua; give back what its members hold.
    std::unordered_map<std::string, Proxy::Member>().swap(proxy->members);
    std::string().swap(proxy->source);
    return 0;
}

int ProxyToString(lua_State* L) {
    auto* proxy = static_cast<Proxy*>(luaL_checkudata(L, 1, kProxyType));
    if (proxy->object == nullptr) {
        lua_pushliteral(L, "IDispatch (released)");
    } else if (proxy->source.empty()) {
        lua_pushfstring(L, "IDispatch: %p", static_cast<void*>(proxy->object));
    } else {
        lua_pushfstring(L, "IDispatch: %s", proxy->source.c_str());
    }
    return 1;
}

int ProxyEquals(lua_State* L) {
    Proxy* a = TestProxy(L, 1);
    Proxy* b = TestProxy(L, 2);
    lua_pushboolean(L, a && b && a->object && a->object == b->object);
    return 1;
}

int CreateObject(lua_State* L) {
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    std::string progId(text, size);
    const Options& options = ImplOf(L)->options;
    com::IDispatch* object = nullptr;
    HRESULT hr =
        options.create ? options.create(progId, &object) : com::CreateObject(progId, &object);
    com::ComPtr<com::IDispatch> owned(object);
    if (com::Failed(hr) || !owned) RaiseCallError(L, com::Failed(hr) ? hr : com::E_FAIL, progId, {});
    PushProxy(L, owned.get(), progId);
    return 1;
}

}  // namespace

State::Impl* ImplOf(lua_State* L) { return *static_cast<State::Impl**>(lua_getextraspace(L)); }

void PushProxy(lua_State* L, com::IDispatch* object, std::string_view source) {
    void* memory = lua_newuserdatauv(L, sizeof(Proxy), 0);
    auto* proxy = new (memory) Proxy;
    proxy->source = source;
    proxy->object = object;
    object->AddRef();
    luaL_setmetatable(L, kProxyType);
}

void PushValue(lua_State* L, const com::Variant& value) {
    std::visit(
        [L](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                lua_pushnil(L);
            } else if constexpr (std::is_same_v<T, bool>) {
                lua_pushboolean(L, v);
            } else if constexpr (std::is_integral_v<T>) {
                lua_pushinteger(L, static_cast<lua_Integer>(v));
            } else if constexpr (std::is_floating_point_v<T>) {
                lua_pushnumber(L, static_cast<lua_Number>(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                std::string text = ov::Utf8ToAnsi(v);
                lua_pushlstring(L, text.data(), text.size());
            } else if constexpr (kHoldsObject<T>) {
                com::ComPtr<com::IDispatch> object = HeldObject(v);
                if (object) {
                    PushProxy(L, object.get(), {});
                } else {
                    lua_pushnil(L);
                }
            } else {
                luaL_error(L, "the object returned a value of a kind scripts cannot hold");
            }
        },
        value);
}

HRESULT ErrorResult(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TTABLE && lua_getmetatable(L, index)) {
        luaL_getmetatable(L, kErrorType);
        bool ours = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (ours) {
            lua_getfield(L, index, "hresult");
            auto hr = static_cast<HRESULT>(static_cast<std::uint32_t>(lua_tointeger(L, -1)));
            lua_pop(L, 1);
            return hr;
        }
    }
    return 0;
}

void OpenBridge(lua_State* L) {
    static const luaL_Reg kProxyMethods[] = {
        {"__index", ProxyIndex},       {"__newindex", ProxyNewIndex}, {"__gc", ProxyCollect},
        {"__tostring", ProxyToString}, {"__eq", ProxyEquals},         {nullptr, nullptr},
    };
    luaL_newmetatable(L, kProxyType);
    luaL_setfuncs(L, kProxyMethods, 0);
    lua_pushliteral(L, "IDispatch");
    lua_setfield(L, -2, "__metatable");  // scripts can neither see nor replace it
    lua_pop(L, 1);

    luaL_newmetatable(L, kErrorType);
    lua_pushcfunction(L, ErrorToString);
    lua_setfield(L, -2, "__tostring");
    lua_pushliteral(L, "ComError");
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);

    if (ImplOf(L)->options.createObject) {
        lua_pushcfunction(L, CreateObject);
        lua_setglobal(L, "CreateObject");
    }
}

std::string DescribeResult(HRESULT hr) {
    switch (hr) {
        case com::E_NOTIMPL:
            return "Not implemented";
        case com::E_NOINTERFACE:
            return "No such interface supported";
        case com::E_POINTER:
            return "Invalid pointer";
        case com::E_FAIL:
            return "Unspecified error";
        case com::E_UNEXPECTED:
            return "Catastrophic failure";
        case com::E_OUTOFMEMORY:
            return "Not enough memory resources are available";
        case com::E_INVALIDARG:
            return "The parameter is incorrect.";
        case com::DISP_E_MEMBERNOTFOUND:
            return "Member not found.";
        case com::DISP_E_TYPEMISMATCH:
            return "Type mismatch.";
        case com::DISP_E_UNKNOWNNAME:
            return "Unknown name.";
        case com::DISP_E_BADPARAMCOUNT:
            return "Invalid number of parameters.";
        case com::REGDB_E_CLASSNOTREG:
            return "Class not registered";
        case com::CO_E_CLASSSTRING:
            return "Invalid class string";
        case com::CO_E_SERVER_EXEC_FAILURE:
            return "Server execution failed";
        case com::RPC_E_DISCONNECTED:
            return "The object invoked has disconnected from its clients.";
        case com::RPC_E_INVALID_DATA:
            return "The data received was not valid.";
        default:
            return {};
    }
}

}  // namespace ov::script
