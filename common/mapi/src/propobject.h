// The IMAPIProp behaviour every provider object shares: values in request
// order, named-property ids of the store, property streams, last error text,
// and the fault points of each method.
#pragma once

#include <cstring>

#include "internal.h"

namespace ovmapi::detail {

// Implements the IMAPIProp methods once for every provider object, as a base over ComObject that
// derived classes fill in through virtual hooks. Each public method first checks its out-pointers,
// then runs inside Guarded, asks Fault whether a failure is injected for it, and only then does
// its work. Reads go through AllProps, which by default is the stored Bag plus computed values.
// Writes change Bag and then call Persist, so objects that store at once do so on each call, while
// SaveChanges runs DoSaveChanges. Failure records the last result and its text for GetLastError,
// and named-property calls hold the shared profile's mutex.
HRESULT MapNamesForObject(Profile& profile, std::uint32_t scope, ULONG count, LPMAPINAMEID* names, ULONG flags,
                          LPSPropTagArray* tags);
// Used by GetNamesFromIDs, which calls it under the profile mutex with the object's NameScope, as
// GetIDsFromNames does for MapNamesForObject.
HRESULT NamesForObject(Profile& profile, std::uint32_t scope, LPSPropTagArray* tags, LPGUID propertySet, ULONG flags,
                       ULONG* count, LPMAPINAMEID** names);
// Build the caller-owned problem and tag arrays returned by SetProps, DeleteProps and GetPropList.
HRESULT AllocProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out);
HRESULT AllocTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out);

template <class Derived, class Interface>
class PropObject : public ComObject<Derived, Interface> {
public:
    // Takes over the profile handle; profile_ is shared with derived classes and supplies the
    // mutex for named-property calls.
    explicit PropObject(ProfilePtr profile) : profile_(std::move(profile)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IUnknown and IMAPIProp are always accepted, and anything else depends on Supports. Every
        // accepted id returns the same object cast to Interface after one AddRef, and a refused id
        // leaves the out-pointer null.
        if (riid == IID_IUnknown || riid == IID_IMAPIProp || Supports(riid)) {
            this->AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // Text is returned only when hResult equals the latest failure recorded by Failure. For any
    // other code the error carries an empty string, so asking about an older failure yields no
    // text. The flags are ignored.
    HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
        (void)ulFlags;
        if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppMAPIError = nullptr;
        return MakeError(hResult == lastResult_ ? lastError_ : std::string(), Component(), hResult, 0, lppMAPIError);
    }

    // The fault check runs before any work: a failing injected result is returned and recorded,
    // while a non-failing one is passed to WithWarning together with the DoSaveChanges result.
    HRESULT SaveChanges(ULONG ulFlags) override {
        return Guarded([&] {
            HRESULT fault = Fault("SaveChanges");
            if (FAILED(fault)) return Failure(fault, "SaveChanges failed (injected)");
            return WithWarning(fault, DoSaveChanges(ulFlags));
        });
    }

    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
        // Out-values are reset before any work, so a failure leaves count at zero and values null.
        if (count == nullptr || values == nullptr) return MAPI_E_INVALID_PARAMETER;
        *count = 0;
        *values = nullptr;
        return Guarded([&] {
            HRESULT fault = Fault("GetProps");
            if (FAILED(fault)) return Failure(fault, "GetProps failed (injected)");
            // A null tag list means all properties, but an empty non-null list is rejected.
            // Example: cValues 0 gives MAPI_E_INVALID_PARAMETER with text, not an empty array.
            if (tags != nullptr && tags->cValues == 0) return Failure(MAPI_E_INVALID_PARAMETER, "no tags asked for");
            // Values come from a snapshot that AllProps fills on each call, so computed values are
            // produced per request.
            PropMap all;
            if (HRESULT hr = AllProps(all); FAILED(hr)) return Failure(hr, "cannot read the properties");
            // ValuesFromMap may return MAPI_W_ERRORS_RETURNED for missing or out-of-line values.
            // That is not a failure, and it goes to WithWarning with the fault result.
            return WithWarning(fault, ValuesFromMap(all, tags, flags, count, values));
        });
    }

    HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override {
        (void)flags;
        if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
        *tags = nullptr;
        // Failures here are returned without Failure, so GetLastError finds no text for them.
        return Guarded([&] {
            HRESULT fault = Fault("GetPropList");
            if (FAILED(fault)) return fault;
            PropMap all;
            if (HRESULT hr = AllProps(all); FAILED(hr)) return hr;
            std::vector<ULONG> list;
            // Tags keep each property's own stored type and follow the map's iteration order,
            // including whatever AllProps adds.
            for (const auto& [id, prop] : all) list.push_back(prop.tag);
            return WithWarning(fault, AllocTagArray(list, tags));
        });
    }

    HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* result) override {
        if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
        *result = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = Fault("OpenProperty");
            if (FAILED(fault)) return Failure(fault, "OpenProperty failed (injected)");
            if (iid == nullptr) return MAPI_E_INVALID_PARAMETER;
            if (!(*iid == IID_IStream)) return Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "only streams are opened");
            // Only single-valued binary and text types can be streamed; numeric and multi-valued
            // tags get MAPI_E_NO_SUPPORT.
            ULONG type = PROP_TYPE(tag);
            if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE)
                return Failure(MAPI_E_NO_SUPPORT, "only binary and text properties open as streams");
            // Write access can be asked for either by MAPI flags or by storage mode bits. Example:
            // flags 0 with STGM_READWRITE still counts as writable, and CanModify must pass.
            bool writable = (flags & (MAPI_MODIFY | MAPI_CREATE)) != 0 || (options & (STGM_WRITE | STGM_READWRITE)) != 0;
            if (writable) {
                if (HRESULT hr = CanModify(); FAILED(hr)) return Failure(hr, "the object is read-only");
            }
            // Computed ids are refused for reading as well as for writing.
            if (IsComputed(PROP_ID(tag))) return Failure(MAPI_E_COMPUTED, "computed property");
            std::string initial;
            std::int64_t value = 0;
            std::uint64_t valueSize = 0;
            // MAPI_CREATE starts from an empty value without looking for an existing one.
            // Otherwise the property must exist and convert to the requested type; for example, a
            // stored PT_STRING8 opened as PT_UNICODE starts with its UTF-16 bytes.
            if ((flags & MAPI_CREATE) == 0) {
                PropMap all;
                if (HRESULT hr = AllProps(all); FAILED(hr)) return hr;
                auto found = all.find(PROP_ID(tag));
                Prop converted;
                if (found == all.end() || !ConvertForRequest(found->second, type, converted))
                    return Failure(MAPI_E_NOT_FOUND, "the property does not exist");
                initial = std::move(converted.bytes);
                value = converted.large;
                valueSize = converted.largeSize;
            }
            // AddRef precedes wrapping this in a Ref that is handed, as self, to the stream
            // creators. It goes along with a commit callback that writes into this object's Bag
            // and calls Persist.
            this->AddRef();
            Ref<IUnknown> self(static_cast<Interface*>(this));
            LPSTREAM stream = nullptr;
            // Objects that keep large values out of line stream binaries through
            // CreatePropertyStream, which receives the out-of-line number and size. Its commit
            // receives a whole Prop, whose tag is set back to the opened tag.
            if (type == PT_BINARY && KeepsLargeValues()) {
                auto commit = [this, tag](Prop&& prop) -> HRESULT {
                    prop.tag = tag;
                    Put(Bag(), std::move(prop));
                    return Persist();
                };
                HRESULT hr = CreatePropertyStream(profile_, std::move(initial), value, valueSize, writable, commit,
                                                  self.get(), &stream);
                if (FAILED(hr)) return hr;
                *result = stream;
                return WithWarning(fault, S_OK);
            }
            // A byte stream serves only in-line data, so a value held out of line on this path is
            // refused.
            if (value != 0) return Failure(MAPI_E_NO_SUPPORT, "the value is held out of line");
            auto commit = [this, tag](const std::string& bytes) -> HRESULT {
                Prop prop;
                prop.tag = tag;
                prop.bytes = bytes;
                // Text streams may carry their terminator; the value does not.
                ULONG unit = PROP_TYPE(tag) == PT_UNICODE ? 2 : PROP_TYPE(tag) == PT_STRING8 ? 1 : 0;
                // ANSI text is cut at its first NUL; for example, stored bytes a, b, 0 become a,
                // b.
                if (unit == 1) prop.bytes = prop.bytes.substr(0, std::strlen(prop.bytes.c_str()));
                if (unit == 2) {
                    // UTF-16 text is scanned in 2-byte units up to the first zero unit, and an odd
                    // trailing byte is dropped. Example: six bytes h,0,i,0,0,0 stop at end 4; five
                    // bytes h,0,i,0,x also stop at 4, and min(4, 4) keeps four bytes.
                    std::size_t end = 0;
                    while (end + 1 < prop.bytes.size() && (prop.bytes[end] != 0 || prop.bytes[end + 1] != 0)) end += 2;
                    prop.bytes.resize(std::min(end, prop.bytes.size() & ~std::size_t(1)));
                }
                // Put replaces any stored value with this id, whatever its old type.
                Put(Bag(), std::move(prop));
                return Persist();
            };
            HRESULT hr = CreateBytesStream(std::move(initial), writable, commit, self.get(), &stream);
            if (FAILED(hr)) return hr;
            *result = stream;
            return WithWarning(fault, S_OK);
        });
    }

    HRESULT SetProps(ULONG cValues, LPSPropValue values, LPSPropProblemArray* problems) override {
        if (problems != nullptr) *problems = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = Fault("SetProps");
            if (FAILED(fault)) return Failure(fault, "SetProps failed (injected)");
            // A null array is allowed only with a zero count, which still runs Persist and
            // succeeds.
            if (values == nullptr && cValues != 0) return MAPI_E_INVALID_PARAMETER;
            if (HRESULT hr = CanModify(); FAILED(hr)) return Failure(hr, "the object is read-only");
            std::vector<SPropProblem> found;
            PropMap& bag = Bag();
            // Each value is handled on its own: a failure becomes a problem entry indexed by its
            // position, and the rest of the batch is still stored.
            for (ULONG n = 0; n < cValues; ++n) {
                ULONG type = PROP_TYPE(values[n].ulPropTag);
                // PT_ERROR and PT_NULL entries are skipped without a problem entry.
                if (type == PT_ERROR || type == PT_NULL) continue;
                // Id 0 is reported the same way as a computed id, with MAPI_E_COMPUTED.
                if (IsComputed(PROP_ID(values[n].ulPropTag)) || PROP_ID(values[n].ulPropTag) == 0) {
                    found.push_back({n, values[n].ulPropTag, MAPI_E_COMPUTED});
                    continue;
                }
                Prop prop;
                if (HRESULT hr = PropFromValue(values[n], prop); FAILED(hr)) {
                    found.push_back({n, values[n].ulPropTag, hr});
                    continue;
                }
                Put(bag, std::move(prop));
            }
            // Persist runs even when some values failed, so accepted values are kept. Problems are
            // returned only if the caller asked for them, and the call still succeeds.
            if (HRESULT hr = Persist(); FAILED(hr)) return Failure(hr, "cannot store the properties");
            if (!found.empty() && problems != nullptr) {
                if (HRESULT hr = AllocProblems(found, problems); FAILED(hr)) return hr;
            }
            return WithWarning(fault, S_OK);
        });
    }

    HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        if (problems != nullptr) *problems = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = Fault("DeleteProps");
            if (FAILED(fault)) return Failure(fault, "DeleteProps failed (injected)");
            if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
            if (HRESULT hr = CanModify(); FAILED(hr)) return Failure(hr, "the object is read-only");
            std::vector<SPropProblem> found;
            // Deletion is by id, so the tag's type is ignored, and ids that are not stored are
            // passed over with no problem entry.
            for (ULONG n = 0; n < tags->cValues; ++n) {
                ULONG id = PROP_ID(tags->aulPropTag[n]);
                if (IsComputed(id)) {
                    found.push_back({n, tags->aulPropTag[n], MAPI_E_COMPUTED});
                    continue;
                }
                Bag().erase(id);
            }
            if (HRESULT hr = Persist(); FAILED(hr)) return Failure(hr, "cannot store the properties");
            if (!found.empty() && problems != nullptr) {
                if (HRESULT hr = AllocProblems(found, problems); FAILED(hr)) return hr;
            }
            return WithWarning(fault, S_OK);
        });
    }

    HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID propertySet, ULONG flags, ULONG* count,
                            LPMAPINAMEID** names) override {
        if (count == nullptr || names == nullptr || tags == nullptr) return MAPI_E_INVALID_PARAMETER;
        *count = 0;
        *names = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = Fault("GetNamesFromIDs");
            if (FAILED(fault)) return fault;
            // The profile's mutex is held across the call into the profile, as in GetIDsFromNames.
            std::lock_guard lock(profile_->Mutex());
            return WithWarning(fault, NamesForObject(*profile_, NameScope(), tags, propertySet, flags, count, names));
        });
    }

    HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override {
        if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
        *tags = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = Fault("GetIDsFromNames");
            if (FAILED(fault)) return Failure(fault, "GetIDsFromNames failed (injected)");
            std::lock_guard lock(profile_->Mutex());
            // A non-failing mapping result, which may be a warning, is passed to WithWarning
            // rather than replaced by S_OK.
            HRESULT hr = MapNamesForObject(*profile_, NameScope(), cPropNames, names, flags, tags);
            if (FAILED(hr)) return Failure(hr, "cannot map the names");
            return WithWarning(fault, hr);
        });
    }

protected:
    // The stored properties the object changes.
    virtual PropMap& Bag() = 0;
    // Stored plus computed properties, as GetProps reports them.
    virtual HRESULT AllProps(PropMap& all) {
        // The default copies the whole bag before adding computed values, so AddComputed cannot
        // change the stored properties.
        all = Bag();
        AddComputed(all);
        return S_OK;
    }
    virtual void AddComputed(PropMap& props) { (void)props; }
    virtual bool IsComputed(ULONG id) const { (void)id; return false; }
    // CanModify gates SetProps, DeleteProps and writable OpenProperty. By default all changes are
    // allowed, nothing is computed and nothing is stored.
    virtual HRESULT CanModify() { return S_OK; }
    // Called after SetProps, DeleteProps and stream commits: objects whose
    // changes take effect at once store them here.
    virtual HRESULT Persist() { return S_OK; }
    // SaveChanges runs this only after its fault check passes; by default saving does nothing.
    virtual HRESULT DoSaveChanges(ULONG flags) { (void)flags; return S_OK; }
    // Every derived class must supply NameScope, Supports and InterfaceName; InterfaceName forms
    // the fault point names.
    virtual std::uint32_t NameScope() const = 0;
    virtual bool Supports(REFIID riid) const = 0;
    virtual const char* InterfaceName() const = 0;
    virtual const char* Component() const { return "Orvane Message Store"; }
    virtual bool IsContainer() const { return false; }
    // Objects saved with a message keep large binary values out of line.
    virtual bool KeepsLargeValues() const { return false; }

    // Records a call of Interface::method (with its aliases) for the faults.
    HRESULT Fault(const char* method) {
        // Builds both names and passes them to faults::Check. For example, an interface named
        // IMessage and method GetProps give IMessage::GetProps and IMAPIProp::GetProps.
        std::string own = std::string(InterfaceName()) + "::" + method;
        std::string prop = std::string("IMAPIProp::") + method;
        return faults::Check(own, prop);
    }
    // Same as Fault, but with IMAPIContainer as the alias, for container methods of derived
    // classes.
    HRESULT ContainerFault(const char* method) {
        std::string own = std::string(InterfaceName()) + "::" + method;
        std::string container = std::string("IMAPIContainer::") + method;
        return faults::Check(own, container);
    }
    // Records the result and text for GetLastError and returns hr unchanged, so callers can return
    // it directly. Only the latest failure is kept.
    HRESULT Failure(HRESULT hr, std::string_view text) {
        lastResult_ = hr;
        lastError_ = std::string(text);
        return hr;
    }

    ProfilePtr profile_;

private:
    // Latest recorded failure; GetLastError gives lastError_ only when asked about this same
    // result.
    HRESULT lastResult_ = S_OK;
    std::string lastError_;
};

}  // namespace ovmapi::detail
