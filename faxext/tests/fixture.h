// The extension's tests: the real library loaded from the build, a
// substitute host over a fresh profile, and helpers that put contacts and
// fax reports into the viewer's folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"

namespace faxtest {

// A contact's address group as the contact stores it.
struct AddressGroup {
    std::string displayName;
    std::string addressType;
    std::string address;
    std::vector<BYTE> entryId;  // empty: the group has no entry id
};

class ExtensionTest : public mapitest::MapiTest {
protected:
    template <class T>
    using Ref = mapitest::Ptr<T>;

    void SetUp() override;
    void TearDown() override;

    // Loads the library (after writing "Language" when given).
    void LoadLibrary(const char* language = nullptr);
    // A new extension installed in the context; the host is made on first use.
    LPEXCHEXT NewExtension();
    HRESULT Install(LPEXCHEXT extension, ULONG context);
    // Install and InstallCommands in the context; the commands' ids.
    struct Installed {
        Ref<IExchExtCommands> commands;
        Ref<IExchExtUserEvents> events;
        HRESULT installResult = E_FAIL;
        HRESULT commandsResult = E_FAIL;
        UINT base = 0;
    };
    Installed InstallIn(ULONG context, UINT base = 1000);

    // Messages in the viewer's folder; entry ids.
    std::vector<BYTE> SaveContact(const char* messageClass, const std::vector<std::pair<int, AddressGroup>>& groups,
                                  const char* department = "Sales");
    std::vector<BYTE> SaveReport(const char* messageClass, const char* body, LONG status = 6, LONG pages = 0,
                                 LONG kind = 1);
    void Select(const std::vector<std::vector<BYTE>>& entryIds);
    // A folder of the store's top level by name, and the entry ids of its items.
    Ref<IMAPIFolder> FolderNamed(const char* name);
    std::vector<std::vector<BYTE>> ItemsOf(IMAPIFolder* folder);
    std::vector<std::string> BoxTexts();

    HMODULE module_ = nullptr;
    LPFNEXCHEXTENTRY entry_ = nullptr;
    Ref<IMAPIFolder> folder_;
    std::unique_ptr<TestHost> host_;
    std::vector<LPEXCHEXT> extensions_;
};

// Group numbers of AddressGroup: 0 e-mail, then fax 1, 2 and 3.
constexpr int kEmailGroup = 0;
constexpr int kFax1 = 1;
constexpr int kFax2 = 2;
constexpr int kFax3 = 3;

}  // namespace faxtest
