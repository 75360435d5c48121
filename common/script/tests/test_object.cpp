/*
 * A reference-counted IDispatch that tests drive through script calls. GetIDsOfNames resolves
 * names against the static kMembers table. Invoke checks the requested call kind against that same
 * table, then sends properties to Property and methods to Method. Both write into a scratch
 * Variant, which Invoke hands back only on success. Every instance also moves the shared live
 * counter, so TestObjectReferences can show leaked references across all objects.
 */
#include "test_object.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <optional>

using namespace ov::com;

namespace ovscript_test {

namespace {

// Sum of outstanding references over every TestObject: construction adds one, each AddRef adds one
// and each Release takes one away, so it returns to its earlier value once all objects are gone.
std::atomic<long> live{0};

// A result code as a script passes it: codes above 0x7FFFFFFF arrive as
// numbers.
std::optional<HRESULT> ResultCode(const Variant& value) {
    // A double in range is cast through uint32 to keep the bit pattern, so 4294967295.0 becomes
    // the HRESULT with all bits set. Any fraction is truncated.
    if (auto* d = std::get_if<double>(&value); d && *d >= 0 && *d <= 4294967295.0) {
        return static_cast<HRESULT>(static_cast<std::uint32_t>(*d));
    }
    // Any other value must convert to an integer. A nullopt here becomes DISP_E_TYPEMISMATCH in
    // the callers.
    auto code = ToInt(value);
    if (!code) return std::nullopt;
    return static_cast<HRESULT>(*code);
}

// Invoke treats a member as a property only when its kinds equal this exact pair.
constexpr WORD kProperty = DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT;
constexpr DispatchMember kMembers[] = {
    {1, "value", kProperty},       {2, "text", kProperty},       {3, "flag", kProperty},
    {4, "ratio", kProperty},       {5, "add", DISPATCH_METHOD},  {6, "echo", DISPATCH_METHOD},
    {7, "kind", DISPATCH_METHOD},  {8, "hex", DISPATCH_METHOD},  {9, "count", DISPATCH_METHOD},
    {10, "fail", DISPATCH_METHOD}, {11, "pid", DISPATCH_METHOD},  {12, "raise", DISPATCH_METHOD},
};

class TestObject final : public IDispatch {
public:
    // references_ starts at 1 for the creator, so live is raised once to match it.
    TestObject() { ++live; }  // the first reference
    ULONG AddRef() override {
        ++live;
        return ++references_;
    }
    ULONG Release() override {
        --live;
        ULONG left = --references_;
        // The return value comes from the local, because the object may already be deleted.
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            AddRef();
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetIDsOfNames(const std::vector<std::string>& names,
                          std::vector<DISPID>* ids) override {
        return LookUpNames(kMembers, std::size(kMembers), names, ids);
    }
    HRESULT Invoke(DISPID member, WORD flags, const std::vector<Variant>& args,
                   Variant* result) override {
        SetErrorInfo(nullptr);
        const DispatchMember* m = FindMember(kMembers, std::size(kMembers), member);
        // A member exists but is called the wrong way when no flag bit matches, e.g. "add" with
        // DISPATCH_PROPERTYGET. That also yields DISP_E_MEMBERNOTFOUND.
        if (m == nullptr || (m->kinds & flags) == 0) return DISP_E_MEMBERNOTFOUND;
        Variant out;
        HRESULT hr = m->kinds == kProperty ? Property(member, flags, args, &out)
                                           : Method(member, args, &out);
        // On failure, or when the caller passes no result pointer, *result is left untouched.
        if (Succeeded(hr) && result) *result = std::move(out);
        return hr;
    }

private:
    HRESULT Property(DISPID member, WORD flags, const std::vector<Variant>& args, Variant* out) {
        // If both the get and put bits are set, the call is handled as a put.
        if (flags & DISPATCH_PROPERTYPUT) {
            if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
            switch (member) {
                case 1: {
                    auto v = ToInt(args[0]);
                    if (!v) return DISP_E_TYPEMISMATCH;
                    value_ = *v;
                    return S_OK;
                }
                case 2: {
                    auto v = ToText(args[0]);
                    if (!v) return DISP_E_TYPEMISMATCH;
                    text_ = *v;
                    return S_OK;
                }
                case 3: {
                    auto v = ToBool(args[0]);
                    if (!v) return DISP_E_TYPEMISMATCH;
                    flag_ = *v;
                    return S_OK;
                }
                case 4:
                    // A double is stored as it is. An integer is widened, so setting 3 reads back
                    // as the number 3.0.
                    if (auto* d = std::get_if<double>(&args[0])) {
                        ratio_ = *d;
                    } else if (auto v = ToInt(args[0])) {
                        ratio_ = *v;
                    } else {
                        return DISP_E_TYPEMISMATCH;
                    }
                    return S_OK;
            }
            return DISP_E_MEMBERNOTFOUND;
        }
        if (!args.empty()) return DISP_E_BADPARAMCOUNT;
        switch (member) {
            case 1:
                *out = value_;
                break;
            case 2:
                *out = text_;
                break;
            case 3:
                *out = flag_;
                break;
            case 4:
                *out = ratio_;
                break;
        }
        return S_OK;
    }

    HRESULT Method(DISPID member, const std::vector<Variant>& args, Variant* out) {
        switch (member) {
            case 5: {
                if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
                auto v = ToInt(args[0]);
                if (!v) return DISP_E_TYPEMISMATCH;
                value_ += *v;
                *out = value_;
                return S_OK;
            }
            case 6:
                if (args.size() > 1) return DISP_E_BADPARAMCOUNT;
                if (!args.empty()) *out = args[0];
                return S_OK;
            case 7: {
                if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
                static const char* const kKinds[] = {"empty", "integer", "boolean", "number",
                                                     "text"};
                // The Variant's alternative index selects the name, so this table follows the
                // order of the Variant's types. Any later alternative reads "other".
                std::size_t index = args[0].index();
                *out = std::string(index < std::size(kKinds) ? kKinds[index] : "other");
                return S_OK;
            }
            case 8: {
                if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
                auto* text = std::get_if<std::string>(&args[0]);
                if (text == nullptr) return DISP_E_TYPEMISMATCH;
                std::string hex;
                // Iterating as unsigned char keeps bytes of 0x80 and above positive, so each byte
                // gives exactly two digits. For example, "ab" gives "6162".
                for (unsigned char c : *text) {
                    char digits[3];
                    std::snprintf(digits, sizeof digits, "%02X", c);
                    hex += digits;
                }
                *out = hex;
                return S_OK;
            }
            case 9:
                *out = static_cast<std::int32_t>(args.size());
                return S_OK;
            case 10: {
                // With a code, fail returns it unchanged, even a success code, in which case
                // Invoke hands back the still empty out.
                if (args.empty()) return E_FAIL;
                auto code = ResultCode(args[0]);
                return code ? *code : DISP_E_TYPEMISMATCH;
            }
            case 11:
                *out = static_cast<std::int32_t>(getpid());
                return S_OK;
            case 12: {
                // raise takes one to three arguments. A description or source that does not
                // convert to text is stored as empty.
                if (args.empty() || args.size() > 3) return DISP_E_BADPARAMCOUNT;
                auto code = ResultCode(args[0]);
                if (!code) return DISP_E_TYPEMISMATCH;
                ErrorInfo info;
                info.interfaceId = IID_IDispatch;
                if (args.size() > 1) info.description = ToText(args[1]).value_or("");
                if (args.size() > 2) info.source = ToText(args[2]).value_or("");
                // Error information is set just before returning the code. Invoke clears it at the
                // start of every call, so only raise leaves it behind.
                SetErrorInfo(&info);
                return *code;
            }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    std::atomic<ULONG> references_{1};
    std::int32_t value_ = 0;
    std::string text_;
    bool flag_ = false;
    double ratio_ = 0;
};

}  // namespace

IDispatch* NewTestObject() { return new TestObject; }
long TestObjectReferences() { return live.load(); }

}  // namespace ovscript_test
