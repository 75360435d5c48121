// Registry scripts: the registration a module carries as its "REGISTRY"
// resource, applied by its DllRegisterServer and DllUnregisterServer.
//
//   HKCR
//   {
//       Some.ProgId.1 = s 'Some Class'
//       {
//           CLSID = s '{...}'
//       }
//       NoRemove CLSID
//       {
//           ForceRemove {...} = s 'Some Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'both'
//               }
//           }
//       }
//   }
//
// Roots: HKCR, HKCU, HKLM (or their long names). A key may carry a default
// value ("= s 'text'" or "= d 'number'"), named values ("val NAME = ...") and
// subkeys in braces. Flags before a key name: ForceRemove (registering
// deletes the key with its subtree first), NoRemove (unregistering keeps it
// and only visits its subkeys), Delete (registering deletes it). Texts are in
// single quotes ('' for a quote); %NAME% is replaced from the caller's table
// and %% gives %. Keys and names keep the letter case written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovcom/com.h"

namespace ov::com {

constexpr std::size_t kMaxRegistryScriptBytes = 1 << 16;

struct RegistryValue {
    std::string name;  // empty: the default value
    bool number = false;
    std::string text;
    DWORD dword = 0;
};

struct RegistryKey {
    enum class Flag { None, ForceRemove, NoRemove, Delete } flag = Flag::None;
    std::string name;
    std::vector<RegistryValue> values;
    std::vector<RegistryKey> subkeys;
};

struct RegistryScript {
    struct Root {
        HKEY root = nullptr;
        std::vector<RegistryKey> keys;
    };
    std::vector<Root> roots;
};

std::optional<RegistryScript> ParseRegistryScript(
    std::string_view text, const std::map<std::string, std::string>& replacements,
    std::string* error = nullptr);

// Registering writes every key and value (ForceRemove keys are deleted with
// their subtree first) and returns the first failure. Unregistering deletes
// every key not marked NoRemove with its subtree, missing keys included, and
// returns S_OK.
HRESULT ApplyRegistryScript(const RegistryScript& script, bool registering);

}  // namespace ov::com
