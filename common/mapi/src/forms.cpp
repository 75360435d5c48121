// Forms: the registry by message class, the form manager, the form objects
// and the host that plays a form's window.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "propobject.h"

namespace ovmapi {
namespace {

// Process-wide form state, guarded by one mutex. host is the FormHost that plays every form and is
// filled on first use by CurrentHost. shown collects each played showing until ClearShownForms
// empties it.
struct HostState {
    std::mutex mutex;
    std::shared_ptr<FormHost> host;
    std::vector<FormShowing> shown;
};
// A function-local static is built on the first call, so callers from other static initialisers
// still find it ready.
HostState& Hosts() {
    static HostState state;
    return state;
}

// Gives the word written as "action" in each log line. The trailing return only serves values
// outside the listed enumerators.
const char* ActionName(FormAction action) {
    switch (action) {
        case FormAction::Send: return "send";
        case FormAction::Save: return "save";
        case FormAction::Cancel: return "cancel";
        case FormAction::Fail: return "fail";
        case FormAction::Open: return "open";
    }
    return "cancel";
}

std::string JsonString(std::string_view ansi) {
    std::string utf8 = ov::AnsiToUtf8(ansi);
    std::string out = "\"";
    for (char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    // Here c is between 0 and 0x1f, so the text is always six characters plus the
                    // terminator and fits in the 8-byte buffer.
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// The default host. Its answers come from ORVANE_FORM_ACTIONS, a comma-separated list read once.
// Each Play takes the next action, and once the list runs out every Play answers Cancel.
class HeadlessHost final : public FormHost {
public:
    FormAction Play(const FormShowing&) override {
        std::lock_guard lock(mutex_);
        // The variable is read only on the first Play of this instance. Later changes are seen
        // only by a new host, for example after SetFormHost(nullptr).
        if (!loaded_) {
            loaded_ = true;
            if (const char* text = std::getenv("ORVANE_FORM_ACTIONS")) {
                std::string_view rest(text);
                while (!rest.empty()) {
                    std::size_t comma = rest.find(',');
                    std::string_view word = rest.substr(0, comma);
                    // With no comma left, the whole remainder is the last word. "send,,save" gives
                    // Send, Cancel, Save, since the empty word matches nothing.
                    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                    // Words compare without regard to case. Unknown words become Cancel, and Open
                    // never comes from the variable.
                    if (ov::EqualsNoCase(word, "send")) actions_.push_back(FormAction::Send);
                    else if (ov::EqualsNoCase(word, "save")) actions_.push_back(FormAction::Save);
                    else if (ov::EqualsNoCase(word, "fail")) actions_.push_back(FormAction::Fail);
                    else actions_.push_back(FormAction::Cancel);
                }
            }
        }
        if (next_ < actions_.size()) return actions_[next_++];
        return FormAction::Cancel;
    }

private:
    std::mutex mutex_;
    bool loaded_ = false;
    std::vector<FormAction> actions_;
    std::size_t next_ = 0;
};

// Plays a fixed list given at construction. The mutex lets concurrent Play calls each take a
// distinct action. After the list runs out, every Play answers Cancel.
class ScriptedHost final : public FormHost {
public:
    explicit ScriptedHost(std::vector<FormAction> actions) : actions_(std::move(actions)) {}
    FormAction Play(const FormShowing&) override {
        std::lock_guard lock(mutex_);
        return next_ < actions_.size() ? actions_[next_++] : FormAction::Cancel;
    }

private:
    std::mutex mutex_;
    std::vector<FormAction> actions_;
    std::size_t next_ = 0;
};

// Appends the showing to the shared list. When ORVANE_FORM_LOG names a file, it also appends one
// JSON line there.
void Record(const FormShowing& showing) {
    {
        HostState& state = Hosts();
        std::lock_guard lock(state.mutex);
        state.shown.push_back(showing);
    }
    const char* log = std::getenv("ORVANE_FORM_LOG");
    if (log == nullptr || *log == '\0') return;
    // The "position" array appears only when a rectangle was given, in left, top, right, bottom
    // order. "result" is the final HRESULT in decimal.
    std::string line = "{\"class\":" + JsonString(showing.messageClass) + ",\"subject\":" + JsonString(showing.subject) +
                       ",\"new\":" + (showing.newMessage ? "true" : "false") +
                       (showing.position ? ",\"position\":[" + std::to_string(showing.position->left) + "," +
                                               std::to_string(showing.position->top) + "," +
                                               std::to_string(showing.position->right) + "," +
                                               std::to_string(showing.position->bottom) + "]"
                                         : std::string()) +
                       ",\"action\":\"" +
                       ActionName(showing.action) + "\",\"result\":" + std::to_string(showing.result) + ",\"recipients\":[";
    // A comma goes before every element except the first. No recipients gives [].
    for (std::size_t n = 0; n < showing.recipients.size(); ++n)
        line += (n ? "," : "") + JsonString(showing.recipients[n]);
    line += "],\"attachments\":[";
    for (std::size_t n = 0; n < showing.attachments.size(); ++n)
        line += (n ? "," : "") + JsonString(showing.attachments[n]);
    line += "]}\n";
    // O_APPEND puts every line at the end, even with several writers. O_NOFOLLOW refuses a
    // symbolic link as the last component. A new file is created with mode 0600.
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A log that cannot be opened only loses the line; the showing is already in the shared list.
    if (fd < 0) return;
    // A short or failed write is neither retried nor reported.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

// Returns a copy of the shared pointer. A host replaced by SetFormHost while a Play is running
// stays alive until that Play returns.
std::shared_ptr<FormHost> CurrentHost() {
    HostState& state = Hosts();
    std::lock_guard lock(state.mutex);
    if (!state.host) state.host = MakeHeadlessFormHost();
    return state.host;
}

}  // namespace

std::shared_ptr<FormHost> MakeHeadlessFormHost() { return std::make_shared<HeadlessHost>(); }
std::shared_ptr<FormHost> MakeScriptedFormHost(std::vector<FormAction> actions) {
    return std::make_shared<ScriptedHost>(std::move(actions));
}
// Passing nullptr makes the next CurrentHost build a fresh headless host. That host reads
// ORVANE_FORM_ACTIONS again.
void SetFormHost(std::shared_ptr<FormHost> host) {
    HostState& state = Hosts();
    std::lock_guard lock(state.mutex);
    state.host = std::move(host);
}
// Returns a copy taken under the lock. Later plays do not change the vector the caller holds.
std::vector<FormShowing> ShownForms() {
    HostState& state = Hosts();
    std::lock_guard lock(state.mutex);
    return state.shown;
}
// Empties only the record of showings; the installed host and its position in its action list
// stay.
void ClearShownForms() {
    HostState& state = Hosts();
    std::lock_guard lock(state.mutex);
    state.shown.clear();
}

}  // namespace ovmapi

namespace ovmapi::detail {

// MAPIOpenFormMgr uses this to find the profile behind a session.
ProfilePtr ProfileOfSession(LPMAPISESSION session);

namespace {

// What the host is shown of a message.
FormShowing Describe(LPMESSAGE message, std::string_view messageClass, bool newMessage) {
    // Builds what the host sees: subject, recipient display names and attachment file names. Any
    // of these is left empty when its read fails.
    FormShowing showing;
    showing.messageClass = std::string(messageClass);
    showing.newMessage = newMessage;
    LPSPropValue subject = nullptr;
    // On failure, subject stays null and showing.subject stays empty.
    if (SUCCEEDED(HrGetOneProp(message, PR_SUBJECT_A, &subject))) showing.subject = subject->Value.lpszA;
    MAPIFreeBuffer(subject);
    Ref<IMAPITable> table;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, nameColumn) = {1, {PR_DISPLAY_NAME_A}};
    // Only cells of type PT_STRING8 are taken. A row whose name column comes back as an error
    // value is skipped.
    if (SUCCEEDED(message->GetRecipientTable(0, table.out())) &&
        SUCCEEDED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&nameColumn), nullptr, nullptr, 0, &rows))) {
        for (ULONG n = 0; n < rows->cRows; ++n)
            if (PROP_TYPE(rows->aRow[n].lpProps[0].ulPropTag) == PT_STRING8)
                showing.recipients.emplace_back(rows->aRow[n].lpProps[0].Value.lpszA);
    }
    // Resetting rows keeps a failed attachment query from freeing the same row set again further
    // down.
    FreeProws(rows);
    rows = nullptr;
    SizedSPropTagArray(1, fileColumn) = {1, {PR_ATTACH_FILENAME_A}};
    // table.out() releases the recipient table before the attachment table is stored in the same
    // Ref.
    if (SUCCEEDED(message->GetAttachmentTable(0, table.out())) &&
        SUCCEEDED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&fileColumn), nullptr, nullptr, 0, &rows))) {
        for (ULONG n = 0; n < rows->cRows; ++n)
            if (PROP_TYPE(rows->aRow[n].lpProps[0].ulPropTag) == PT_STRING8)
                showing.attachments.emplace_back(rows->aRow[n].lpProps[0].Value.lpszA);
    }
    FreeProws(rows);
    return showing;
}

// Plays the form; the action's result: S_OK after sending or saving,
// MAPI_E_USER_CANCEL when closed, MAPI_E_CALL_FAILED when it failed.
HRESULT Play(LPMESSAGE message, std::string_view messageClass, bool newMessage, LPCRECT position = nullptr,
             ULONG_PTR parentWindow = 0) {
    // Describes the message, lets the host decide, then acts on the message according to that
    // decision and logs the outcome.
    FormShowing showing = Describe(message, messageClass, newMessage);
    if (position != nullptr) showing.position = *position;
    showing.parentWindow = parentWindow;
    // The raw message pointer is exposed to the host only during Play. It is cleared before
    // Record, so stored showings never hold a pointer to a message that may later be released.
    showing.message = message;
    showing.action = CurrentHost()->Play(showing);
    showing.message = nullptr;
    HRESULT hr = S_OK;
    // Send submits and Save saves with KEEP_OPEN_READWRITE. Cancel and Fail map to fixed codes.
    // Open leaves the message untouched with S_OK.
    switch (showing.action) {
        case FormAction::Send: hr = message->SubmitMessage(0); break;
        case FormAction::Save: hr = message->SaveChanges(KEEP_OPEN_READWRITE); break;
        case FormAction::Cancel: hr = MAPI_E_USER_CANCEL; break;
        case FormAction::Fail: hr = MAPI_E_CALL_FAILED; break;
        case FormAction::Open: break;
    }
    // The recorded result includes any failure of SubmitMessage or SaveChanges, not just the
    // host's choice.
    showing.result = hr;
    Record(showing);
    return hr;
}

PropMap FormInfoProps(std::string_view messageClass, std::string_view displayName) {
    PropMap props;
    Put(props, StringProp(PR_MESSAGE_CLASS_A, messageClass));
    Put(props, StringProp(PR_DISPLAY_NAME_A, displayName));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_FORMINFO));
    return props;
}

// A read-only form description: CanModify refuses every change. MessageClass falls back to
// "IPM.Note" when the bag has no class.
class FormInfoObject final : public PropObject<FormInfoObject, IMAPIFormInfo> {
public:
    FormInfoObject(ProfilePtr profile, PropMap props) : PropObject(std::move(profile)), props_(std::move(props)) {}
    std::string MessageClass() const { return AnsiOf(props_, PR_MESSAGE_CLASS_A).value_or("IPM.Note"); }

protected:
    PropMap& Bag() override { return props_; }
    HRESULT CanModify() override { return MAPI_E_NO_ACCESS; }
    std::uint32_t NameScope() const override { return 0; }
    bool Supports(REFIID riid) const override { return riid == IID_IMAPIFormInfo; }
    const char* InterfaceName() const override { return "IMAPIFormInfo"; }
    const char* Component() const override { return "Orvane Forms"; }

private:
    PropMap props_;
};

// One form: its message interface (IPersistMessage) and its window
// interface (IMAPIForm).
class FormObject final : public IPersistMessage, public IMAPIForm {
public:
    // refs_ starts at one, which is the reference held by whoever called new. In CreateForm, that
    // reference is held by the Ref.
    explicit FormObject(std::string messageClass) : messageClass_(std::move(messageClass)) {}

    // IUnknown is answered with the IPersistMessage pointer, so both interfaces report the same
    // identity.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IPersistMessage) {
            *object = static_cast<IPersistMessage*>(this);
        } else if (riid == IID_IMAPIForm) {
            *object = static_cast<IMAPIForm*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    // The object deletes itself when the count reaches zero. The private destructor leaves Release
    // as the only way to destroy it.
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // The stored text is returned only for the code that Failure last recorded. Any other code
    // gets an empty text.
    HRESULT GetLastError(HRESULT hResult, ULONG, LPMAPIERROR* lppMAPIError) override {
        if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppMAPIError = nullptr;
        return MakeError(hResult == lastResult_ ? lastError_ : std::string(), "Orvane Forms", hResult, 0, lppMAPIError);
    }
    HRESULT GetClassID(LPCLSID lpClassID) override {
        if (lpClassID == nullptr) return E_POINTER;
        *lpClassID = CLSID_MailMessage;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }

    // A failing fault ends the call. A positive warning fault replaces the final S_OK. site may be
    // null. newMessage_ later tells Play and the host that the message is new.
    HRESULT InitNew(LPMAPIMESSAGESITE site, LPMESSAGE message) override {
        HRESULT fault = faults::Check("IPersistMessage::InitNew");
        if (FAILED(fault)) return Failure(fault, "InitNew failed (injected)");
        if (message == nullptr) return Failure(E_INVALIDARG, "no message");
        site_ = Ref<IMAPIMessageSite>::Share(site);
        message_ = Ref<IMessage>::Share(message);
        newMessage_ = true;
        return WithWarning(fault, S_OK);
    }
    // Load does not clear newMessage_, so a form given InitNew earlier still plays as new.
    HRESULT Load(LPMAPIMESSAGESITE site, LPMESSAGE message, ULONG, ULONG) override {
        HRESULT fault = faults::Check("IPersistMessage::Load");
        if (FAILED(fault)) return Failure(fault, "Load failed (injected)");
        if (message == nullptr) return Failure(E_INVALIDARG, "no message");
        site_ = Ref<IMAPIMessageSite>::Share(site);
        message_ = Ref<IMessage>::Share(message);
        return WithWarning(fault, S_OK);
    }
    // Saves the message passed in, or the held one when none is given. A SaveChanges error is
    // returned without being recorded for GetLastError.
    HRESULT Save(LPMESSAGE message, ULONG) override {
        LPMESSAGE target = message ? message : message_.get();
        if (target == nullptr) return Failure(E_UNEXPECTED, "no message");
        return target->SaveChanges(KEEP_OPEN_READWRITE);
    }
    HRESULT SaveCompleted(LPMESSAGE) override { return S_OK; }
    // After this, DoVerb fails with "no message is loaded" until InitNew or Load hands over a
    // message again.
    HRESULT HandsOffMessage() override {
        HRESULT fault = faults::Check("IPersistMessage::HandsOffMessage");
        if (FAILED(fault)) return Failure(fault, "HandsOffMessage failed (injected)");
        message_.reset();
        return WithWarning(fault, S_OK);
    }

    HRESULT SetViewContext(LPMAPIVIEWCONTEXT context) override {
        HRESULT fault = faults::Check("IMAPIForm::SetViewContext");
        if (FAILED(fault)) return Failure(fault, "SetViewContext failed (injected)");
        view_ = Ref<IMAPIViewContext>::Share(context);
        return WithWarning(fault, S_OK);
    }
    // The caller receives its own reference. With no context set, it gets null and S_FALSE.
    HRESULT GetViewContext(LPMAPIVIEWCONTEXT* context) override {
        if (context == nullptr) return E_POINTER;
        *context = Ref<IMAPIViewContext>::Share(view_.get()).detach();
        return *context ? S_OK : S_FALSE;
    }
    // SAVEOPTS_SAVEIFDIRTY always saves a held message, and the SaveChanges result is ignored.
    // Other options drop changes. Neither InitNew nor Load clears shutDown_.
    HRESULT ShutdownForm(ULONG saveOptions) override {
        HRESULT fault = faults::Check("IMAPIForm::ShutdownForm");
        if (FAILED(fault)) return Failure(fault, "ShutdownForm failed (injected)");
        if (saveOptions == SAVEOPTS_SAVEIFDIRTY && message_) message_->SaveChanges(KEEP_OPEN_READWRITE);
        message_.reset();
        site_.reset();
        view_.reset();
        shutDown_ = true;
        return WithWarning(fault, S_OK);
    }
    // Checks run in a fixed order: fault, shutdown, verb, then a loaded message. The form is
    // played only when all of them pass.
    HRESULT DoVerb(LONG verb, LPMAPIVIEWCONTEXT, ULONG_PTR parent, LPCRECT position) override {
        HRESULT fault = faults::Check("IMAPIForm::DoVerb");
        if (FAILED(fault)) return Failure(fault, "DoVerb failed (injected)");
        if (shutDown_) return Failure(E_UNEXPECTED, "the form was shut down");
        if (verb != EXCHIVERB_OPEN) return Failure(MAPI_E_NO_SUPPORT, "only the open verb is offered");
        if (!message_) return Failure(E_UNEXPECTED, "no message is loaded");
        // Guarded turns any exception from the host or the message into an HRESULT.
        // MAPI_E_CALL_FAILED is what a non-allocation exception becomes.
        HRESULT played = Guarded([&] { return Play(message_.get(), messageClass_, newMessage_, position, parent); });
        // The window opened; what the user did with it is the form's affair,
        // except a form that could not open.
        if (played == MAPI_E_CALL_FAILED) return Failure(played, "the form failed to open");
        // A cancelled form, or a send or save that failed with another code, still answers S_OK.
        // Only MAPI_E_CALL_FAILED, whether from the Fail action, a SubmitMessage returning it, or
        // an exception, makes DoVerb fail.
        return WithWarning(fault, S_OK);
    }

private:
    ~FormObject() = default;
    // Remembers the code and text for GetLastError, then hands the code back so the caller can
    // return it directly.
    HRESULT Failure(HRESULT hr, std::string_view text) {
        lastResult_ = hr;
        lastError_ = std::string(text);
        return hr;
    }

    std::atomic<ULONG> refs_{1};
    std::string messageClass_;
    Ref<IMAPIMessageSite> site_;
    Ref<IMessage> message_;
    Ref<IMAPIViewContext> view_;
    bool newMessage_ = false;
    bool shutDown_ = false;
    HRESULT lastResult_ = S_OK;
    std::string lastError_;
};

// Resolves message classes against the profile's forms table and creates FormObjects from the
// descriptions it returns.
class FormManagerObject final : public ComObject<FormManagerObject, IMAPIFormMgr> {
public:
    explicit FormManagerObject(ProfilePtr profile) : profile_(std::move(profile)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMAPIFormMgr) {
            AddRef();
            *object = static_cast<IMAPIFormMgr*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT GetLastError(HRESULT hResult, ULONG, LPMAPIERROR* lppMAPIError) override {
        if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppMAPIError = nullptr;
        return MakeError(hResult == lastResult_ ? lastError_ : std::string(), "Orvane Forms", hResult, 0, lppMAPIError);
    }

    // Looks the class up, then each shorter class made by dropping the last dotted part. It falls
    // back to the built-in "IPM.Note" description called "Note". For example,
    // "IPM.Note.Custom.Report" tries the full class, then "IPM.Note.Custom", then "IPM.Note", and
    // then falls back.
    HRESULT ResolveMessageClass(LPCSTR szMsgClass, ULONG ulFlags, LPMAPIFOLDER, LPMAPIFORMINFO* ppResult) override {
        if (ppResult == nullptr) return MAPI_E_INVALID_PARAMETER;
        *ppResult = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMAPIFormMgr::ResolveMessageClass");
            if (FAILED(fault)) return Failure(fault, "ResolveMessageClass failed (injected)");
            if (szMsgClass == nullptr) return Failure(MAPI_E_INVALID_PARAMETER, "no message class");
            std::string wanted = szMsgClass;
            bool exact = (ulFlags & MAPIFORM_EXACTMATCH) != 0;
            // The profile mutex is held across every lookup, so the database sees one query at a
            // time from this manager.
            std::lock_guard lock(profile_->Mutex());
            while (true) {
                Statement query = profile_->Db().Prepare("SELECT message_class, display_name FROM forms WHERE message_class = ?");
                int rc = query.Bind(1, wanted).Step();
                if (rc == SQLITE_ROW) {
                    *ppResult = new FormInfoObject(profile_, FormInfoProps(query.Text(0), query.Text(1)));
                    return WithWarning(fault, S_OK);
                }
                // Any step result other than a row or done ends the call with the database's last
                // error mapped to an HRESULT.
                if (rc != SQLITE_DONE) return Failure(profile_->Db().ErrorResult(), "cannot read the form registry");
                // Even with MAPIFORM_EXACTMATCH, a missing "IPM.Note" or "IPM" falls back to the
                // built-in Note description instead of failing.
                if (ov::EqualsNoCase(wanted, "IPM.Note") || ov::EqualsNoCase(wanted, "IPM")) break;
                std::size_t dot = wanted.rfind('.');
                // With MAPIFORM_EXACTMATCH, any other class fails after its own lookup. Without
                // it, a class with no dot, such as "Custom", gets the default.
                if (exact || dot == std::string::npos) {
                    if (exact) return Failure(MAPI_E_NOT_FOUND, "no form is installed for " + std::string(szMsgClass));
                    break;
                }
                wanted.resize(dot);
            }
            *ppResult = new FormInfoObject(profile_, FormInfoProps("IPM.Note", "Note"));
            return WithWarning(fault, S_OK);
        });
    }

    // Only descriptions made by FormInfoObject are accepted. The form's class comes from that
    // description.
    HRESULT CreateForm(ULONG_PTR, ULONG, LPMAPIFORMINFO pfrmiInfo, REFIID refiidToAsk, LPVOID* ppvObj) override {
        if (ppvObj == nullptr) return MAPI_E_INVALID_PARAMETER;
        *ppvObj = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMAPIFormMgr::CreateForm");
            if (FAILED(fault)) return Failure(fault, "CreateForm failed (injected)");
            auto* info = dynamic_cast<FormInfoObject*>(pfrmiInfo);
            if (info == nullptr) return Failure(MAPI_E_INVALID_PARAMETER, "form information of another manager");
            // The Ref owns the creation reference and QueryInterface adds the caller's. When the
            // Ref goes, the caller holds the only reference. When QueryInterface fails, the form
            // is destroyed.
            Ref<IPersistMessage> form(new FormObject(info->MessageClass()));
            HRESULT hr = form->QueryInterface(refiidToAsk, ppvObj);
            // E_NOINTERFACE from the form is reported as MAPI_E_INTERFACE_NOT_SUPPORTED.
            if (FAILED(hr)) return Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "forms are IPersistMessage and IMAPIForm");
            return WithWarning(fault, S_OK);
        });
    }

private:
    HRESULT Failure(HRESULT hr, std::string_view text) {
        lastResult_ = hr;
        lastError_ = std::string(text);
        return hr;
    }
    ProfilePtr profile_;
    HRESULT lastResult_ = S_OK;
    std::string lastError_;
};

class MessageSiteObject final : public ComObject<MessageSiteObject, IMAPIMessageSite> {
public:
    // Holds its own reference to each object passed in. Any of them may be null, and the matching
    // getter then answers MAPI_E_NOT_FOUND.
    MessageSiteObject(LPMAPISESSION session, LPMDB store, LPMAPIFOLDER folder, LPMESSAGE message)
        : session_(Ref<IMAPISession>::Share(session)),
          store_(Ref<IMsgStore>::Share(store)),
          folder_(Ref<IMAPIFolder>::Share(folder)),
          message_(Ref<IMessage>::Share(message)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMAPIMessageSite) {
            AddRef();
            *object = static_cast<IMAPIMessageSite*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT GetLastError(HRESULT hResult, ULONG, LPMAPIERROR* lppMAPIError) override {
        if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
        return MakeError({}, "Orvane Forms", hResult, 0, lppMAPIError);
    }
    HRESULT GetSession(LPMAPISESSION* out) override { return Give(session_, out); }
    HRESULT GetStore(LPMDB* out) override { return Give(store_, out); }
    HRESULT GetFolder(LPMAPIFOLDER* out) override { return Give(folder_, out); }
    HRESULT GetMessage(LPMESSAGE* out) override { return Give(message_, out); }
    // Each call opens a fresh form manager for the held session through MAPIOpenFormMgr.
    HRESULT GetFormManager(LPMAPIFORMMGR* out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return session_ ? MAPIOpenFormMgr(session_.get(), out) : MAPI_E_NOT_FOUND;
    }
    // Both act on the held message directly and return its result unchanged.
    HRESULT SaveMessage() override { return message_ ? message_->SaveChanges(KEEP_OPEN_READWRITE) : MAPI_E_NOT_FOUND; }
    HRESULT SubmitMessage(ULONG flags) override { return message_ ? message_->SubmitMessage(flags) : MAPI_E_NOT_FOUND; }
    // Both status flags are set only while a message is held; otherwise the status is 0.
    HRESULT GetSiteStatus(ULONG* status) override {
        if (status == nullptr) return E_POINTER;
        constexpr ULONG kCanSave = 0x2, kCanSubmit = 0x4;
        *status = message_ ? (kCanSave | kCanSubmit) : 0;
        return S_OK;
    }

private:
    // Hands the caller a new reference. A null held object gives a null out and MAPI_E_NOT_FOUND.
    template <class T, class Out>
    static HRESULT Give(const Ref<T>& held, Out** out) {
        if (out == nullptr) return E_POINTER;
        *out = Ref<T>::Share(held.get()).detach();
        return *out ? S_OK : MAPI_E_NOT_FOUND;
    }
    Ref<IMAPISession> session_;
    Ref<IMsgStore> store_;
    Ref<IMAPIFolder> folder_;
    Ref<IMessage> message_;
};

class ViewContextObject final : public ComObject<ViewContextObject, IMAPIViewContext> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMAPIViewContext) {
            AddRef();
            *object = static_cast<IMAPIViewContext*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT GetLastError(HRESULT hResult, ULONG, LPMAPIERROR* lppMAPIError) override {
        if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
        return MakeError({}, "Orvane Forms", hResult, 0, lppMAPIError);
    }
    // The view context reports no status flags at all.
    HRESULT GetViewStatus(ULONG* status) override {
        if (status == nullptr) return E_POINTER;
        *status = 0;
        return S_OK;
    }
};

}  // namespace

// The form is played with no position and no parent window. The session is not used.
HRESULT PlayForm(LPMAPISESSION, LPMESSAGE message, std::string_view messageClass, bool newMessage) {
    return Play(message, messageClass, newMessage);
}

// The caller must pass a valid result pointer. MAPIOpenFormMgr calls this inside Guarded, so a
// failed allocation there becomes MAPI_E_NOT_ENOUGH_MEMORY.
HRESULT CreateFormManager(LPMAPISESSION, const ProfilePtr& profile, LPMAPIFORMMGR* result) {
    *result = new FormManagerObject(profile);
    return S_OK;
}

}  // namespace ovmapi::detail

namespace ovmapi {

HRESULT CreateMessageSite(LPMAPISESSION session, LPMDB store, LPMAPIFOLDER folder, LPMESSAGE message,
                          LPMAPIMESSAGESITE* site) {
    if (site == nullptr) return E_POINTER;
    *site = nullptr;
    // Guarded turns a failed allocation into MAPI_E_NOT_ENOUGH_MEMORY and leaves *site null.
    return detail::Guarded([&] {
        *site = new detail::MessageSiteObject(session, store, folder, message);
        return S_OK;
    });
}

HRESULT CreateViewContext(LPMAPIVIEWCONTEXT* viewContext) {
    if (viewContext == nullptr) return E_POINTER;
    return detail::Guarded([&] {
        *viewContext = new detail::ViewContextObject();
        return S_OK;
    });
}

}  // namespace ovmapi

// *ppmgr is cleared before the session is checked, so every later failure leaves it null. A
// positive fault code replaces the S_OK of a successful open.
extern "C" HRESULT MAPIOpenFormMgr(LPMAPISESSION pSession, LPMAPIFORMMGR* ppmgr) {
    if (ppmgr == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppmgr = nullptr;
    if (pSession == nullptr) return MAPI_E_INVALID_PARAMETER;
    HRESULT fault = ovmapi::faults::Check("MAPIOpenFormMgr");
    if (FAILED(fault)) return fault;
    return ovmapi::detail::Guarded([&]() -> HRESULT {
        // A session whose profile cannot be found gives MAPI_E_INVALID_PARAMETER.
        ovmapi::detail::ProfilePtr profile = ovmapi::detail::ProfileOfSession(pSession);
        if (!profile) return MAPI_E_INVALID_PARAMETER;
        return ovmapi::detail::WithWarning(fault, ovmapi::detail::CreateFormManager(pSession, profile, ppmgr));
    });
}
