// Registry helpers shared by the sources of the component-object layer.
#pragma once

#include <optional>
#include <string>

#include "ovcom/com.h"

namespace ov::com::detail {

HRESULT FromWin32(LONG error);
// Value valueName (null: the default value) of HKEY_CLASSES_ROOT\subKey, when
// it is a text of at most 4096 bytes.
std::optional<std::string> GetClassesText(const std::string& subKey, const char* valueName = nullptr);
LONG SetClassesText(const std::string& subKey, const char* valueName, const std::string& text);

std::optional<std::string> LocalServerCommand(const CLSID& clsid);
// The registered module path, without the quotes some installers put around it.
std::optional<std::string> InprocServerPath(const CLSID& clsid);
HRESULT StartLocalServer(const CLSID& clsid, IDispatch** object);

}  // namespace ov::com::detail
