// ovexcsub.dll as clients and installers see it: loaded by path, registered
// from its own registry script and type library, created through the
// component-object layer in-process, driven through IDispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ovcom/com.h"
#include "ovcom/remote.h"
#include "ovcom/typelib.h"
#include "ovexcsub/identity.h"
#include "ovplatform/platform.h"
#include "ovplatform/resources.h"
#include "ovtest/temp_prefix.h"

namespace {

using namespace ov::com;
namespace fs = std::filesystem;

// The class key under HKEY_CLASSES_ROOT, spelled as the registration writes it; the registry-file
// check below finds this exact text.
const char* const kClassKey = "CLSID\\{DD02EA92-E82F-11d2-8F21-0080C87739DA}";

// Reads one value of a key below HKEY_CLASSES_ROOT as text, the default value when name is null. A
// missing key or value gives nullopt. The result is the text up to the first zero byte of the
// 1024-byte buffer.
std::optional<std::string> DefaultText(const std::string& subKey, const char* name = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    char buffer[1024];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::string(buffer);
}

bool KeyExists(const std::string& subKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

class ModuleTest : public ovtest::PrefixTest {
protected:
    // Copies the built module into the system directory, and registration then records that copy's
    // path. TearDown unloads modules without live objects, so a module left without instances does
    // not stay loaded.
    void SetUp() override {
        // Installers copy the module into the system directory first.
        module_ = ov::SystemDirectory() / "ovexcsub.dll";
        fs::create_directories(module_.parent_path());
        fs::copy_file(ovtest::BinaryDirectory() / "ovexcsub.dll", module_);
    }
    void TearDown() override { CoFreeUnusedLibraries(); }

    fs::path module_;
};

TEST_F(ModuleTest, RegistersWithTheExactKeysAndLetterCases) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    // The ProgID entries read "OvExchfax Class" and the class key "Ovexchfax Class". The letter
    // case differs, and each is checked exactly.
    EXPECT_EQ(DefaultText("Ovfaxexchsub.ovfaxexchsubmit.1"), "OvExchfax Class");
    EXPECT_EQ(DefaultText("Ovfaxexchsub.ovfaxexchsubmit.1\\CLSID"), "{DD02EA92-E82F-11d2-8F21-0080C87739DA}");
    EXPECT_EQ(DefaultText("Ovfaxexchsub.ovfaxexchsubmit"), "OvExchfax Class");
    EXPECT_EQ(DefaultText("Ovfaxexchsub.ovfaxexchsubmit\\CLSID"), "{DD02EA92-E82F-11d2-8F21-0080C87739DA}");
    EXPECT_EQ(DefaultText(kClassKey), "Ovexchfax Class");
    EXPECT_EQ(DefaultText(std::string(kClassKey) + "\\ProgID"), "Ovfaxexchsub.ovfaxexchsubmit.1");
    EXPECT_EQ(DefaultText(std::string(kClassKey) + "\\VersionIndependentProgID"), "Ovfaxexchsub.ovfaxexchsubmit");
    // InprocServer32 holds the copied module's full path, with ThreadingModel "both".
    EXPECT_EQ(DefaultText(std::string(kClassKey) + "\\InprocServer32"), module_.string());
    EXPECT_EQ(DefaultText(std::string(kClassKey) + "\\InprocServer32", "ThreadingModel"), "both");
    // The subkey names keep their letter case in the registry file.
    std::ifstream file(ov::RegistryDirectory() / "HKEY_CLASSES_ROOT.reg");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("{DD02EA92-E82F-11d2-8F21-0080C87739DA}"), std::string::npos);
    EXPECT_NE(text.find("VersionIndependentProgID"), std::string::npos);
    // The type library, with the module's directory as help directory.
    const std::string lib = "TypeLib\\{DD02EA91-E82F-11D2-8F21-0080C87739DA}\\1.0";
    EXPECT_EQ(DefaultText(lib), "ovfaxexchsubmit 1.0 Type Library");
    // The library's 409\win32 entry is the module itself, and HELPDIR is the module's directory.
    EXPECT_EQ(DefaultText(lib + "\\409\\win32"), module_.string());
    EXPECT_EQ(DefaultText(lib + "\\HELPDIR"), module_.parent_path().string());
}

TEST_F(ModuleTest, RegisteringTwiceLeavesOneSubtreeAndUnregisteringKeepsClsidAndTypeLib) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    // Something left under the class key by an older version goes.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (std::string(kClassKey) + "\\Stale").c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // A second registration replaces the class subtree: the planted subkey is gone while
    // InprocServer32 is written again.
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    EXPECT_FALSE(KeyExists(std::string(kClassKey) + "\\Stale"));
    EXPECT_TRUE(KeyExists(std::string(kClassKey) + "\\InprocServer32"));

    for (int round = 0; round < 2; ++round) {  // the second finds nothing to remove
        // Unregistering removes the class key and both ProgIDs but leaves the CLSID root and the
        // type library's registration. A second call still returns S_OK.
        ASSERT_EQ(UnregisterServerModule(module_.string()), S_OK);
        EXPECT_FALSE(KeyExists(kClassKey));
        EXPECT_FALSE(KeyExists("Ovfaxexchsub.ovfaxexchsubmit.1"));
        EXPECT_FALSE(KeyExists("Ovfaxexchsub.ovfaxexchsubmit"));
        EXPECT_TRUE(KeyExists("CLSID"));
        EXPECT_TRUE(KeyExists("TypeLib\\{DD02EA91-E82F-11D2-8F21-0080C87739DA}\\1.0"));
    }
}

TEST_F(ModuleTest, ClassFactoryAndUnloading) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    void* object = nullptr;
    // A class identifier the module does not serve: DllGetClassObject answers
    // CLASS_E_CLASSNOTAVAILABLE and clears the out pointer. A null out pointer gets E_POINTER.
    const CLSID other = {0xDD02EA93, 0xE82F, 0x11D2, {0x8F, 0x21, 0x00, 0x80, 0xC8, 0x77, 0x39, 0xDA}};
    HMODULE handle = LoadLibraryA(module_.c_str());
    ASSERT_NE(handle, nullptr);
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(handle, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    EXPECT_EQ(getClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(getClassObject(ovexcsub::kClassId, IID_IClassFactory, nullptr), E_POINTER);
    FreeLibrary(handle);

    IDispatch* dispatch = nullptr;
    // Creation through the version-independent ProgID. CoFreeUnusedLibraries leaves the module
    // loaded while the instance lives, and unloads it only after the last Release.
    ASSERT_EQ(CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &dispatch), S_OK);
    EXPECT_EQ(RemoteProcessId(dispatch), -1);  // in-process
    EXPECT_EQ(LoadedServerModules(), 1u);
    CoFreeUnusedLibraries();
    EXPECT_EQ(LoadedServerModules(), 1u);  // an instance is alive
    ISupportErrorInfo* errors = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errors)), S_OK);
    // Error information is declared for the control's own interface only, not for IDispatch.
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(ovexcsub::kInterfaceId), S_OK);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    errors->Release();
    dispatch->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(LoadedServerModules(), 0u);
}

// An outer object that aggregates the control: queries on the control's
// interfaces come back to it.
class Outer final : public IUnknown {
public:
    // Answers IUnknown itself and passes every other interface to the inner object, so queries
    // made through the control come back here. Release only counts down and never deletes, since
    // the object lives on the stack.
    HRESULT QueryInterface(const IID& iid, void** object) override {
        ++queries;
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    IUnknown* inner = nullptr;
    ULONG references = 1;
    int queries = 0;
};

TEST_F(ModuleTest, CanBeAggregated) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    Outer outer;
    void* raw = nullptr;
    // COM allows aggregation only when the outer object asks for IUnknown, so asking for IDispatch
    // with an outer object is refused.
    EXPECT_EQ(CoCreateInstance(ovexcsub::kClassId, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch, &raw),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CoCreateInstance(ovexcsub::kClassId, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &raw), S_OK);
    outer.inner = static_cast<IUnknown*>(raw);
    void* dispatch = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IDispatch, &dispatch), S_OK);
    auto* control = static_cast<IDispatch*>(dispatch);
    // Trace: before already includes the AddRef from the IDispatch query. The IUnknown query makes
    // it before + 1, outer.Release brings it back to before, and control->Release ends at before -
    // 1, because the control's reference counts land on the outer object.
    const ULONG before = outer.references;
    void* back = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IUnknown, &back), S_OK);
    EXPECT_EQ(back, static_cast<IUnknown*>(&outer));  // delegated to the outer object
    EXPECT_EQ(outer.references, before + 1);
    outer.Release();
    control->Release();  // counts on the outer object
    EXPECT_EQ(outer.references, before - 1);
    outer.inner->Release();  // the control's own unknown: destroys it
    CoFreeUnusedLibraries();
    EXPECT_EQ(LoadedServerModules(), 0u);
}

TEST_F(ModuleTest, DispatchFollowsTheRegisteredTypeLibrary) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    IDispatch* object = nullptr;
    ASSERT_EQ(CreateObject("Ovfaxexchsub.ovfaxexchsubmit.1", &object), S_OK);
    UINT count = 0;
    // Exactly one type information, for IOVFaxExchSubmit; index 1 is out of range.
    EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    std::shared_ptr<const TypeInfo> info;
    ASSERT_EQ(object->GetTypeInfo(0, 0x409, &info), S_OK);
    EXPECT_EQ(info->Interface().name, "IOVFaxExchSubmit");
    EXPECT_EQ(object->GetTypeInfo(1, 0x409, &info), DISP_E_BADINDEX);

    struct Case {
        const char* name;
        DISPID id;
    } names[] = {{"SendFax", 5}, {"installing", 6}, {"SIGNALINSTALLEND", 7}, {"FaxInfo1", 8},
                 {"FaxInfo5", 12}, {"Resend", 13}};
    for (const auto& c : names) {
        std::vector<DISPID> ids;
        EXPECT_EQ(object->GetIDsOfNames({c.name}, &ids), S_OK) << c.name;
        EXPECT_EQ(ids, std::vector<DISPID>{c.id}) << c.name;
    }
    std::vector<DISPID> ids;
    EXPECT_EQ(object->GetIDsOfNames({"FaxInfo6"}, &ids), DISP_E_UNKNOWNNAME);

    Variant result;
    // FaxInfo1 on a fresh instance is a null variant. Installing returns 0, and a put on the
    // read-only FaxInfo1 is refused. SignalInstallEnd needs exactly one argument, and text is not
    // converted to its number. SendFax with non-hexadecimal text completes the call but returns 0.
    EXPECT_EQ(object->Invoke(8, DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));  // a fresh instance: null
    EXPECT_EQ(object->Invoke(6, DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result, Variant(std::int32_t{0}));
    EXPECT_EQ(object->Invoke(8, DISPATCH_PROPERTYPUT, {Variant(std::string("x"))}, &result),
              DISP_E_MEMBERNOTFOUND);  // read-only
    EXPECT_EQ(object->Invoke(7, DISPATCH_METHOD, {}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(object->Invoke(7, DISPATCH_METHOD, {Variant(std::string("two"))}, &result),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(object->Invoke(5, DISPATCH_METHOD, {Variant(std::string("ZZ"))}, &result), S_OK);
    EXPECT_EQ(result, Variant(std::int32_t{0}));  // not hexadecimal
    object->Release();
}

TEST_F(ModuleTest, WithoutRegisteredTypeLibraryDispatchFailsClearly) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    IDispatch* object = nullptr;
    ASSERT_EQ(CreateObject("{DD02EA92-E82F-11D2-8F21-0080C87739DA}", &object), S_OK);
    // The library is unregistered while an instance holds cached type information. After
    // unloading, a fresh instance is still created, but both name lookup and Invoke by DISPID fail
    // with TYPE_E_LIBNOTREGISTERED.
    ASSERT_EQ(UnRegisterTypeLib(ovexcsub::kLibraryId, 1, 0, 0x409), S_OK);
    object->Release();
    CoFreeUnusedLibraries();  // drops the cached type information with the module
    ASSERT_EQ(CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &object), S_OK);
    std::vector<DISPID> ids;
    EXPECT_EQ(object->GetIDsOfNames({"SendFax"}, &ids), TYPE_E_LIBNOTREGISTERED);
    Variant result;
    EXPECT_EQ(object->Invoke(6, DISPATCH_METHOD, {}, &result), TYPE_E_LIBNOTREGISTERED);
    object->Release();
}

TEST_F(ModuleTest, MissingOrDamagedTypeLibrary) {
    std::shared_ptr<const TypeLibrary> library;
    // A missing file and a plain text file both fail to load. Text with the library header but an
    // unreadable version ("1.x") fails as bad data and leaves library empty.
    EXPECT_EQ(LoadTypeLib((module_.parent_path() / "absent.dll").string(), &library), TYPE_E_CANTLOADLIBRARY);
    const fs::path damaged = module_.parent_path() / "damaged.tlb";
    std::ofstream(damaged) << "ovtlb 1\nlibrary {DD02EA91-E82F-11D2-8F21-0080C87739DA} 1.x 0409 L \"h\"\n";
    EXPECT_EQ(LoadTypeLib(damaged.string(), &library), TYPE_E_INVDATAREAD);
    EXPECT_FALSE(library);
    const fs::path text = module_.parent_path() / "notes.txt";
    std::ofstream(text) << "hello";
    EXPECT_EQ(LoadTypeLib(text.string(), &library), TYPE_E_CANTLOADLIBRARY);
    // The module's own library reads back as written.
    ASSERT_EQ(LoadTypeLib(module_.string(), &library), S_OK);
    ASSERT_EQ(library->interfaces.size(), 1u);
    EXPECT_EQ(library->interfaces[0].functions.size(), 9u);
    EXPECT_EQ(library->coclasses.at(0).name, "OVFaxExchSubmit");
    // Formatting, parsing and formatting again gives identical text, so the text form round-trips.
    auto again = ParseTypeLibrary(FormatTypeLibrary(*library));
    ASSERT_TRUE(again);
    EXPECT_EQ(FormatTypeLibrary(*again), FormatTypeLibrary(*library));
}

// A module that carries only its registry script: DllRegisterServer falls
// back to the ".tlb" file beside it, and fails clearly without one.
TEST_F(ModuleTest, TypeLibraryFileBesideTheModule) {
    // Packs the module's registry script alone into a resource section. The header is "OVRS", 1,
    // the type name padded to 16 bytes, the id, 40, the script's size and 0, followed by the
    // script. 40 equals that header's length: 4+4+16+4+4+4+4.
    auto script = ov::ReadModuleResource(module_, "REGISTRY", 103);
    ASSERT_TRUE(script);
    std::string section = "OVRS";
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) section += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(1);
    section += std::string("REGISTRY").append(8, '\0');
    le32(103);
    le32(40);
    le32(static_cast<std::uint32_t>(script->size()));
    le32(0);
    section += *script;
    const fs::path table = prefix_.path() / "registry-only.bin";
    std::ofstream(table, std::ios::binary) << section;
    const fs::path original = module_.string() + ".orig";
    fs::rename(module_, original);
    // objcopy writes a copy of the renamed original with its .ovrsrc section replaced, so the new
    // module carries no TYPELIB resource.
    ASSERT_EQ(std::system(("objcopy --update-section .ovrsrc=" + table.string() + " " + original.string() +
                           " " + module_.string())
                              .c_str()),
              0);
    ASSERT_FALSE(ov::ReadModuleResource(module_, "TYPELIB", 1));

    const fs::path tlb = module_.parent_path() / "ovexcsub.tlb";
    struct Case {
        const char* content;  // null: no file; empty: the control's own
        HRESULT registered;
    } cases[] = {
        {nullptr, TYPE_E_CANTLOADLIBRARY},
        {"ovtlb 1\nlibrary {DD02EA91-E82F-11D2-8F21-0080C87739DA} one 0409 X \"\"\n", TYPE_E_INVDATAREAD},
        {"", S_OK},
    };
    // Each case starts with no .tlb file. Registration still writes the class keys, so creation
    // succeeds in every case, while name lookup works only when the library registered.
    for (const auto& c : cases) {
        fs::remove(tlb);
        if (c.content != nullptr && *c.content == '\0') {
            fs::copy_file(OV_EXCSUB_TLB, tlb);
        } else if (c.content != nullptr) {
            std::ofstream(tlb) << c.content;
        }
        EXPECT_EQ(RegisterServerModule(module_.string()), c.registered);
        IDispatch* object = nullptr;
        ASSERT_EQ(CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &object), S_OK);
        std::vector<DISPID> ids;
        EXPECT_EQ(object->GetIDsOfNames({"Installing"}, &ids),
                  c.registered == S_OK ? S_OK : TYPE_E_LIBNOTREGISTERED);
        object->Release();
        CoFreeUnusedLibraries();
    }
    // The last, successful registration points the library's win32 entry at the .tlb file beside
    // the module.
    EXPECT_EQ(DefaultText("TypeLib\\{DD02EA91-E82F-11D2-8F21-0080C87739DA}\\1.0\\409\\win32"), tlb.string());
}

// The handshake across two processes: the installer holds its mutex in one,
// the control created in this one sees it and signals the end; the installer
// finds the file under its own spelling.
TEST_F(ModuleTest, InstallHandshakeAcrossProcesses) {
    ASSERT_EQ(RegisterServerModule(module_.string()), S_OK);
    IDispatch* control = nullptr;
    ASSERT_EQ(CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &control), S_OK);
    // Resolves a name to its DISPID and invokes it as a method, returning the result.
    auto call = [&](const char* name, std::vector<Variant> args) {
        std::vector<DISPID> ids;
        EXPECT_EQ(control->GetIDsOfNames({name}, &ids), S_OK);
        Variant result;
        EXPECT_EQ(control->Invoke(ids.at(0), DISPATCH_METHOD, args, &result), S_OK);
        return result;
    };
    EXPECT_EQ(call("Installing", {}), Variant(std::int32_t{0}));

    // The holder takes the mutex, creates the directory and waits up to 30 seconds for ready.2,
    // reporting the outcome in its exit code.
    long pid = ov::StartProcess((ovtest::BinaryDirectory() / "ovexcsub_install_holder").string(), {"2"});
    ASSERT_GT(pid, 0);
    // One 20-second deadline covers both waits below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (call("Installing", {}) != Variant(std::int32_t{-1}) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(call("Installing", {}), Variant(std::int32_t{-1}));
    // The installer makes the directory right after taking the mutex.
    while (!fs::exists(ov::MapPath("C:\\dadadiri.whb")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The directory now exists, so SignalInstallEnd writes ready.2 and returns -1.
    EXPECT_EQ(call("SignalInstallEnd", {std::int32_t{2}}), Variant(std::int32_t{-1}));
    auto result = ov::WaitProcess(pid, std::chrono::seconds(30));
    ASSERT_TRUE(result);
    // Exit 0 means the holder found the file; 1 is its time-out and 2 a mutex that already
    // existed.
    EXPECT_EQ(result->exitCode, 0) << "the installer did not see its ready.2";
    // Once the holder has closed its mutex and exited, Installing reads 0 again.
    EXPECT_EQ(call("Installing", {}), Variant(std::int32_t{0}));
    control->Release();
}

}  // namespace
