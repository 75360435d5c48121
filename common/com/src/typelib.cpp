// Type libraries: the line reader and writer of our text format, loading
// from a module's resources or a ".tlb" file, registration under
// HKEY_CLASSES_ROOT\TypeLib, and Invoke driven by the member descriptions.
#include "ovcom/typelib.h"

#include <cstdio>
#include <fstream>

#include "internal.h"
#include "ovplatform/platform.h"
#include "ovplatform/resources.h"

namespace ov::com {

namespace {

// Cap on member lines across the whole library, not per interface.
constexpr std::size_t kMaxMembers = 256;
// Most parameter words one member line may carry.
constexpr std::size_t kMaxParams = 16;
// Longest name ValidName accepts.
constexpr std::size_t kMaxName = 255;

// Splits a line into words and quoted texts; nothing on a broken quote.
std::optional<std::vector<std::string>> Words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        // CR counts as a blank, so lines ending in CRLF parse like LF ones.
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        // A quoted word may contain blanks, and a doubled quote inside it stands for one quote:
        // "say ""hi""" gives say "hi". An unquoted word runs to the next blank and keeps any
        // quotes inside it.
        if (line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) return std::nullopt;
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        word += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                word += line[i++];
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Inverse of the quoted form Words reads: wraps the text in quotes and doubles each quote, so a"b
// becomes "a""b".
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Splits on commas and drops empty items: "a,,b" gives {a, b}, and empty text gives no items.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// Joins with commas. An empty list becomes "-", which ParseTypeLibrary reads back as no flags, so
// the line keeps its word count.
std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "-" : out;
}

// Accepts 1 to kMaxName letters, digits, '_' or '.'. Such names hold no blanks or quotes, so the
// writer can put them out unquoted.
bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    }
    return true;
}

// The whole text must be the number, at most 10 characters long. A sign is accepted, so callers
// check ranges: Number("1f", 16) gives 31, and "12x" gives nothing.
std::optional<long> Number(const std::string& text, int base = 10) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, base);
    if (*end != '\0') return std::nullopt;
    return value;
}

const char* TypeName(VarType type) {
    switch (type) {
        case VarType::Bstr: return "BSTR";
        case VarType::I4: return "I4";
        case VarType::Bool: return "BOOL";
        case VarType::Variant: return "VARIANT";
    }
    // Reached only for a value outside the enumerators.
    return "VARIANT";
}

// Reads "direction:type:name"; for example, "out+retval:I4:count" sets out and retval, type I4,
// name count. Everything after the second colon is the name, so an extra colon fails ValidName.
std::optional<ParamDesc> ParseParam(const std::string& text) {
    auto first = text.find(':');
    auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return std::nullopt;
    ParamDesc param;
    std::string direction = text.substr(0, first);
    std::string type = text.substr(first + 1, second - first - 1);
    param.name = text.substr(second + 1);
    if (direction == "in") {
        param.in = true;
    } else if (direction == "out") {
        param.out = true;
    } else if (direction == "out+retval") {
        param.out = param.retval = true;
    } else if (direction != "none") {
        return std::nullopt;
    }
    if (type == "BSTR") {
        param.type = VarType::Bstr;
    } else if (type == "I4") {
        param.type = VarType::I4;
    } else if (type == "BOOL") {
        param.type = VarType::Bool;
    } else if (type == "VARIANT") {
        param.type = VarType::Variant;
    } else {
        return std::nullopt;
    }
    if (!ValidName(param.name)) return std::nullopt;
    return param;
}

std::string FormatParam(const ParamDesc& param) {
    // retval is tested first, then out, then in. Parsing never sets in together with out, so each
    // parsed parameter is written back with the word it was read from.
    std::string direction = param.retval ? "out+retval" : param.out ? "out" : param.in ? "in" : "none";
    return direction + ":" + TypeName(param.type) + ":" + param.name;
}

}  // namespace

std::optional<TypeLibrary> ParseTypeLibrary(std::string_view text, std::string* error) {
    auto fail = [&](std::size_t line, const std::string& why) -> std::optional<TypeLibrary> {
        if (error != nullptr) *error = "line " + std::to_string(line) + ": " + why;
        return std::nullopt;
    };
    if (text.size() > kMaxTypeLibraryBytes) return fail(0, "too large");
    TypeLibrary library;
    bool haveHeader = false;
    bool haveLibrary = false;
    std::size_t members = 0;
    std::size_t number = 0;
    std::size_t start = 0;
    // Lines are split on '\n' alone; a last line with no newline is still read.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.find('\0') != std::string_view::npos) return fail(number, "NUL in text");
        auto words = Words(line);
        if (!words) return fail(number, "unterminated text");
        if (words->empty() || (*words)[0].front() == '#') continue;
        const auto& w = *words;
        const std::string& keyword = w[0];
        if (!haveHeader) {
            // The header must come first and be exact: "ovtlb 1" and nothing more.
            if (keyword != "ovtlb" || w.size() != 2 || w[1] != "1") return fail(number, "not a type library");
            haveHeader = true;
        } else if (keyword == "library") {
            // Library line: library GUID major.minor lcid name help, as in library {guid} 1.2 0
            // Name "Help", with the version in decimal and the locale in hex.
            if (haveLibrary || w.size() != 6) return fail(number, "bad library line");
            auto libid = ParseGuid(w[1]);
            auto dot = w[2].find('.');
            auto lcid = Number(w[3], 16);
            if (!libid || dot == std::string::npos || !lcid || !ValidName(w[4])) {
                return fail(number, "bad library line");
            }
            // Each version part must be 0 to 65535: "2.15" gives major 2 and minor 15.
            auto major = Number(w[2].substr(0, dot));
            auto minor = Number(w[2].substr(dot + 1));
            if (!major || !minor || *major < 0 || *major > 65535 || *minor < 0 || *minor > 65535 ||
                *lcid < 0) {
                return fail(number, "bad version or locale");
            }
            library.libid = *libid;
            library.major = static_cast<WORD>(*major);
            library.minor = static_cast<WORD>(*minor);
            library.lcid = static_cast<DWORD>(*lcid);
            library.name = w[4];
            library.help = w[5];
            haveLibrary = true;
        } else if (!haveLibrary) {
            return fail(number, "the library line must come first");
        } else if (keyword == "importlib") {
            // At most 8 import lines.
            if (w.size() != 2 || library.imports.size() >= 8) return fail(number, "bad importlib line");
            library.imports.push_back(w[1]);
        } else if (keyword == "interface") {
            // Interface line: iid name flags help, where flags is a comma list or "-". At most 32
            // interfaces.
            auto iid = w.size() == 5 ? ParseGuid(w[1]) : std::nullopt;
            if (!iid || !ValidName(w[2]) || library.interfaces.size() >= 32) {
                return fail(number, "bad interface line");
            }
            InterfaceDesc interface;
            interface.iid = *iid;
            interface.name = w[2];
            if (w[3] != "-") interface.flags = SplitList(w[3]);
            interface.help = w[4];
            library.interfaces.push_back(std::move(interface));
        } else if (keyword == "member") {
            // A member belongs to the most recent interface line, so one must come before it.
            // members counts across interfaces and bounds the whole library.
            if (library.interfaces.empty() || w.size() < 6 || w.size() > 6 + kMaxParams ||
                ++members > kMaxMembers) {
                return fail(number, "bad member line");
            }
            FuncDesc function;
            auto slot = Number(w[1]);
            auto id = Number(w[2]);
            // Slots run from 0 to 1024; the id may be any number Number accepts, negative ones
            // included.
            if (!slot || !id || *slot < 0 || *slot > 1024 || !ValidName(w[3])) {
                return fail(number, "bad member slot, id or name");
            }
            function.slot = static_cast<int>(*slot);
            function.id = static_cast<DISPID>(*id);
            function.name = w[3];
            if (w[4] == "method") {
                function.kind = DISPATCH_METHOD;
            } else if (w[4] == "propget") {
                function.kind = DISPATCH_PROPERTYGET;
            } else if (w[4] == "propput") {
                function.kind = DISPATCH_PROPERTYPUT;
            } else {
                return fail(number, "bad member kind");
            }
            function.help = w[5];
            // Every word after the help is a parameter, kept in written order. That order gives
            // parameter indices in GetIDsOfNames and argument positions in Invoke.
            for (std::size_t i = 6; i < w.size(); ++i) {
                auto param = ParseParam(w[i]);
                if (!param) return fail(number, "bad parameter " + w[i]);
                function.params.push_back(std::move(*param));
            }
            library.interfaces.back().functions.push_back(std::move(function));
        } else if (keyword == "coclass") {
            // Coclass line: clsid name flags help, then up to 7 interface names. These are checked
            // only as names, not matched against the interfaces read.
            auto clsid = w.size() >= 5 && w.size() <= 12 ? ParseGuid(w[1]) : std::nullopt;
            if (!clsid || !ValidName(w[2]) || library.coclasses.size() >= 32) {
                return fail(number, "bad coclass line");
            }
            CoclassDesc coclass;
            coclass.clsid = *clsid;
            coclass.name = w[2];
            if (w[3] != "-") coclass.flags = SplitList(w[3]);
            coclass.help = w[4];
            for (std::size_t i = 5; i < w.size(); ++i) {
                if (!ValidName(w[i])) return fail(number, "bad interface name");
                coclass.interfaces.push_back(w[i]);
            }
            library.coclasses.push_back(std::move(coclass));
        } else {
            return fail(number, "unknown element " + keyword);
        }
    }
    // A text holding only the header fails here, reporting the last line read.
    if (!haveLibrary) return fail(number, "no library line");
    return library;
}

// Writes the format ParseTypeLibrary reads: names bare, texts quoted, empty flag lists as "-".
std::string FormatTypeLibrary(const TypeLibrary& library) {
    char version[32];
    // Version and locale form two words: major 1, minor 2 and lcid 0 give "1.2 0000". The locale
    // is hex, matching Number(..., 16) on reading.
    std::snprintf(version, sizeof version, "%u.%u %04x", library.major, library.minor,
                  static_cast<unsigned>(library.lcid));
    std::string out = "ovtlb 1\nlibrary " + FormatGuid(library.libid) + " " + version + " " +
                      library.name + " " + Quote(library.help) + "\n";
    for (const auto& import : library.imports) out += "importlib " + Quote(import) + "\n";
    for (const auto& interface : library.interfaces) {
        out += "interface " + FormatGuid(interface.iid) + " " + interface.name + " " +
               JoinList(interface.flags) + " " + Quote(interface.help) + "\n";
        for (const auto& f : interface.functions) {
            // Any kind other than the two property kinds is written as method.
            const char* kind = f.kind == DISPATCH_PROPERTYGET   ? "propget"
                               : f.kind == DISPATCH_PROPERTYPUT ? "propput"
                                                                : "method";
            out += "member " + std::to_string(f.slot) + " " + std::to_string(f.id) + " " + f.name +
                   " " + kind + " " + Quote(f.help);
            for (const auto& p : f.params) out += " " + FormatParam(p);
            out += "\n";
        }
    }
    for (const auto& coclass : library.coclasses) {
        out += "coclass " + FormatGuid(coclass.clsid) + " " + coclass.name + " " +
               JoinList(coclass.flags) + " " + Quote(coclass.help);
        for (const auto& name : coclass.interfaces) out += " " + name;
        out += "\n";
    }
    return out;
}

// Reads the library from the module's TYPELIB resource 1 when there is one, otherwise from the
// file at path. Parse errors all become TYPE_E_INVDATAREAD, and the message is dropped.
HRESULT LoadTypeLib(const std::string& path, std::shared_ptr<const TypeLibrary>* library) {
    if (library == nullptr) return E_POINTER;
    library->reset();
    const auto file = MapPath(path);
    std::optional<std::string> text = ReadModuleResource(file, "TYPELIB", 1);
    if (!text) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return TYPE_E_CANTLOADLIBRARY;
        // One byte more than the limit is read, so an oversized file still fails
        // ParseTypeLibrary's size check instead of being cut to fit.
        std::string data(kMaxTypeLibraryBytes + 1, '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<std::size_t>(in.gcount()));
        // A file that doesn't start with the header word is refused before parsing.
        if (data.rfind("ovtlb", 0) != 0) return TYPE_E_CANTLOADLIBRARY;
        text = std::move(data);
    }
    auto parsed = ParseTypeLibrary(*text);
    if (!parsed) return TYPE_E_INVDATAREAD;
    *library = std::make_shared<const TypeLibrary>(std::move(*parsed));
    return S_OK;
}

namespace {

// For example, TypeLib\{guid}\1.2, with the version in decimal.
std::string VersionKey(const GUID& libid, WORD major, WORD minor) {
    return "TypeLib\\" + FormatGuid(libid) + "\\" + std::to_string(major) + "." +
           std::to_string(minor);
}

// Lowercase hex with no padding, so 0 gives "0", the same text as LoadRegTypeLib's fallback key.
std::string LcidText(DWORD lcid) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(lcid));
    return text;
}

}  // namespace

// Writes every value under HKEY_CLASSES_ROOT. The version key gets the help text, FLAGS, HELPDIR
// and the path under the locale's win32 key. Each interface gets its name, proxy-stub class ids,
// and a library reference with version. The first failure stops the walk and leaves earlier values
// written.
HRESULT RegisterTypeLib(const TypeLibrary& library, const std::string& path,
                        const std::string& helpDir) {
    const std::string key = VersionKey(library.libid, library.major, library.minor);
    const std::string version = std::to_string(library.major) + "." + std::to_string(library.minor);
    // The same class id is written to both proxy-stub keys of every interface.
    const std::string automationProxy = "{00020424-0000-0000-C000-000000000046}";
    std::vector<std::tuple<std::string, const char*, std::string>> values = {
        {key, nullptr, library.help},
        {key + "\\FLAGS", nullptr, "0"},
        {key + "\\HELPDIR", nullptr, helpDir},
        {key + "\\" + LcidText(library.lcid) + "\\win32", nullptr, path},
    };
    for (const auto& interface : library.interfaces) {
        const std::string ikey = "Interface\\" + FormatGuid(interface.iid);
        values.emplace_back(ikey, nullptr, interface.name);
        values.emplace_back(ikey + "\\ProxyStubClsid", nullptr, automationProxy);
        values.emplace_back(ikey + "\\ProxyStubClsid32", nullptr, automationProxy);
        values.emplace_back(ikey + "\\TypeLib", nullptr, FormatGuid(library.libid));
        values.emplace_back(ikey + "\\TypeLib", "Version", version);
    }
    for (const auto& [subKey, name, text] : values) {
        if (LONG rc = detail::SetClassesText(subKey, name, text); rc != ERROR_SUCCESS) {
            return detail::FromWin32(rc);
        }
    }
    return S_OK;
}

// Loads the registered library to learn its interfaces and removes their Interface keys; if it
// can't be loaded, those keys stay. Then it removes the whole version key. The lcid argument is
// not used.
HRESULT UnRegisterTypeLib(const GUID& libid, WORD major, WORD minor, DWORD /*lcid*/) {
    auto library = std::shared_ptr<const TypeLibrary>();
    // Asks for locale 0, whose lookup tries the "0" key and then "409".
    if (Succeeded(LoadRegTypeLib(libid, major, minor, 0, &library))) {
        for (const auto& interface : library->interfaces) {
            RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + FormatGuid(interface.iid)).c_str());
        }
    }
    LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, VersionKey(libid, major, minor).c_str());
    // A missing version key is reported as not registered, even when interface keys were just
    // removed.
    if (rc == ERROR_FILE_NOT_FOUND) return TYPE_E_LIBNOTREGISTERED;
    return detail::FromWin32(rc);
}

// Looks for the path under the version key: first the requested locale, then "0", then "409". The
// first one found is loaded through LoadTypeLib.
HRESULT LoadRegTypeLib(const GUID& libid, WORD major, WORD minor, DWORD lcid,
                       std::shared_ptr<const TypeLibrary>* library) {
    if (library == nullptr) return E_POINTER;
    library->reset();
    const std::string key = VersionKey(libid, major, minor);
    auto path = detail::GetClassesText(key + "\\" + LcidText(lcid) + "\\win32");
    if (!path) path = detail::GetClassesText(key + "\\0\\win32");
    if (!path) path = detail::GetClassesText(key + "\\409\\win32");
    if (!path) return TYPE_E_LIBNOTREGISTERED;
    return LoadTypeLib(*path, library);
}

// Finds the interface with iid and builds the result from the library pointer plus that
// interface's address inside it. Returns null for a null library or an unknown iid.
std::shared_ptr<const TypeInfo> TypeInfo::OfInterface(std::shared_ptr<const TypeLibrary> library,
                                                      const IID& iid) {
    if (!library) return nullptr;
    for (const auto& interface : library->interfaces) {
        if (interface.iid == iid) return std::make_shared<const TypeInfo>(library, &interface);
    }
    return nullptr;
}

// Returns the first member with the id whose kind shares a bit with flags, so a propget and a
// propput sharing one id are told apart by flags.
const FuncDesc* TypeInfo::FindFunction(DISPID id, WORD flags) const {
    for (const auto& function : interface_->functions) {
        if (function.id == id && (function.kind & flags) != 0) return &function;
    }
    return nullptr;
}

// names[0] is a member name, matched without regard to case. Later names are parameter names of
// that member and get its parameter index, counting retval parameters. Each name not found stays
// DISPID_UNKNOWN and makes the result DISP_E_UNKNOWNNAME, while found ids are still filled in. An
// unknown member makes every later name fail.
HRESULT TypeInfo::GetIDsOfNames(const std::vector<std::string>& names,
                                std::vector<DISPID>* ids) const {
    if (ids == nullptr) return E_POINTER;
    ids->assign(names.size(), DISPID_UNKNOWN);
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool found = false;
        if (i == 0) {
            for (const auto& function : interface_->functions) {
                if (EqualsNoCase(function.name, names[0])) {
                    (*ids)[0] = function.id;
                    found = true;
                    break;
                }
            }
        } else if ((*ids)[0] != DISPID_UNKNOWN) {
            // Further names are parameter names of the member.
            for (const auto& function : interface_->functions) {
                if (function.id != (*ids)[0]) continue;
                for (std::size_t p = 0; p < function.params.size(); ++p) {
                    // There is no break here, so with two parameters of one name the later index
                    // wins.
                    if (EqualsNoCase(function.params[p].name, names[i])) {
                        (*ids)[i] = static_cast<DISPID>(p);
                        found = true;
                    }
                }
                // Only the first member with the id is searched.
                break;
            }
        }
        if (!found) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Converts args by position against the member's non-retval parameters, then calls its slot. For
// example, parameters (in:BSTR:s, in:I4:n, out+retval:I4:r) with args {empty, 5} give {"", 5}.
// Missing and extra arguments both give DISP_E_BADPARAMCOUNT.
HRESULT TypeInfo::Invoke(SlotTarget* target, DISPID id, WORD flags,
                         const std::vector<Variant>& args, Variant* result) const {
    const FuncDesc* function = FindFunction(id, flags);
    if (function == nullptr || target == nullptr) return DISP_E_MEMBERNOTFOUND;
    std::vector<Variant> converted;
    for (const auto& param : function->params) {
        if (param.retval) continue;
        if (converted.size() >= args.size()) return DISP_E_BADPARAMCOUNT;
        const Variant& arg = args[converted.size()];
        switch (param.type) {
            case VarType::Bstr: {
                // An empty argument becomes an empty string. Other values go through ToText, and
                // one it can't convert is a type mismatch.
                if (std::holds_alternative<std::monostate>(arg)) {
                    converted.emplace_back(std::string());
                    break;
                }
                auto text = ToText(arg);
                if (!text) return DISP_E_TYPEMISMATCH;
                converted.emplace_back(std::move(*text));
                break;
            }
            case VarType::I4: {
                auto number = ToInt(arg);
                if (!number) return DISP_E_TYPEMISMATCH;
                converted.emplace_back(*number);
                break;
            }
            case VarType::Bool: {
                auto flag = ToBool(arg);
                if (!flag) return DISP_E_TYPEMISMATCH;
                converted.emplace_back(*flag);
                break;
            }
            case VarType::Variant:
                // VARIANT parameters get the argument unchanged.
                converted.push_back(arg);
                break;
        }
    }
    // Catches extra arguments, which the loop above never reaches.
    if (converted.size() != args.size()) return DISP_E_BADPARAMCOUNT;
    Variant value;
    HRESULT hr = target->CallSlot(function->slot, converted, &value);
    // The slot's value is handed out whatever hr is.
    if (result != nullptr) *result = std::move(value);
    return hr;
}

}  // namespace ov::com
