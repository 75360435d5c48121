// The form host and the `Item` object of form scripts. Item:Send() and
// Item:Close() only mark what is to happen; the host does it when the script
// has returned, so a script never pulls the form away from under itself.
#include "mailclient/forms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <iterator>

#include "mapi_ptr.h"
#include "message.h"
#include "ovcom/com.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovscript/script.h"

namespace mailclient {

using ov::com::Variant;

// One open form: the message it shows, plus the script state and Item object when a template was
// played; id is the handle that the client, Views and the Item object use to refer to it.
struct FormRuntime::Open {
    int id = 0;
    std::string messageClass;
    std::string displayName;
    // Holds the reference that Play adds to the shown message, so the message stays usable while
    // the form is open.
    Ptr<IMessage> message;
    std::unique_ptr<ov::script::State> script;
    ov::com::ComPtr<ov::com::IDispatch> item;
    // Set by Item:Send() and Item:Close() while a script runs; Play, Send and Command read them
    // after the script returns and then submit or close.
    bool sendRequested = false;
    bool closeRequested = false;
};

std::filesystem::path FormsDirectory() { return ov::MapiDirectory() / "forms"; }

namespace {

// Uppercases ASCII letters only, so "IPM.Note.Fax" maps to "IPM.NOTE.FAX.oft"; other bytes are
// copied unchanged.
std::string FileNameOf(const std::string& messageClass) {
    std::string upper = messageClass;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper + ".oft";
}

}  // namespace

// Yields nothing both for a class that is not a form class and for a template file that cannot be
// read; the read error text is dropped here.
std::optional<FormTemplate> InstalledTemplate(const std::string& messageClass) {
    if (!IsFormClass(messageClass)) return std::nullopt;
    FormTemplate form;
    std::string error;
    if (!ReadTemplateFile(FormsDirectory() / FileNameOf(messageClass), form, error)) return std::nullopt;
    return form;
}

// ----------------------------------------------------------------- Item
constexpr WORD kGet = ov::com::DISPATCH_PROPERTYGET;
// Subject and Body accept both get and put; Invoke tells them apart from get-only members by
// comparing kinds with this whole mask.
constexpr WORD kProperty = ov::com::DISPATCH_PROPERTYGET | ov::com::DISPATCH_PROPERTYPUT;
constexpr WORD kMethod = ov::com::DISPATCH_METHOD;
// Dispatch ids start at 1 and follow the order of kItemMembers; FindMember looks an id up in that
// table, so a new member needs an entry in both.
enum ItemMember : ov::com::DISPID {
    kSubject = 1, kBody, kMessageClass, kEntryId, kTo, kRecipientCount, kRecipient, kRecipientAddress,
    kAddRecipient, kRemoveRecipient, kAttachmentCount, kAttachment, kAddAttachment, kGetProperty,
    kSetProperty, kSave, kSend, kClose,
};
constexpr ov::com::DispatchMember kItemMembers[] = {
    {kSubject, "Subject", kProperty},
    {kBody, "Body", kProperty},
    {kMessageClass, "MessageClass", kGet},
    {kEntryId, "EntryID", kGet},
    {kTo, "To", kGet},
    {kRecipientCount, "RecipientCount", kGet},
    {kRecipient, "Recipient", kMethod},
    {kRecipientAddress, "RecipientAddress", kMethod},
    {kAddRecipient, "AddRecipient", kMethod},
    {kRemoveRecipient, "RemoveRecipient", kMethod},
    {kAttachmentCount, "AttachmentCount", kGet},
    {kAttachment, "Attachment", kMethod},
    {kAddAttachment, "AddAttachment", kMethod},
    {kGetProperty, "GetProperty", kMethod},
    {kSetProperty, "SetProperty", kMethod},
    {kSave, "Save", kMethod},
    {kSend, "Send", kMethod},
    {kClose, "Close", kMethod},
};

// The `Item` object a form script sees: it keeps the form's id instead of a pointer and looks the
// form up on every call, so a script that outlives its form gets an error instead of touching a
// freed entry.
class ItemObject final : public ov::com::RefCounted<ov::com::IDispatch> {
public:
    ItemObject(FormRuntime& runtime, int form) : runtime_(runtime), form_(form) {}

    // Answers only for IUnknown and IDispatch, adding a reference for the caller as COM requires.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            AddRef();
            *object = static_cast<ov::com::IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetIDsOfNames(const std::vector<std::string>& names, std::vector<ov::com::DISPID>* ids) override {
        return ov::com::LookUpNames(kItemMembers, std::size(kItemMembers), names, ids);
    }
    // Checks the member and call kind, finds the open form, then either fills `out` or records a
    // `problem`; a problem becomes E_FAIL with error info naming the member.
    HRESULT Invoke(ov::com::DISPID id, WORD flags, const std::vector<Variant>& args, Variant* result) override {
        // Clears any error info left by an earlier call, so a caller never reads a stale
        // description after this one succeeds.
        ov::com::SetErrorInfo(nullptr);
        const ov::com::DispatchMember* member = ov::com::FindMember(kItemMembers, std::size(kItemMembers), id);
        // A call kind the member does not support, such as a put on MessageClass, is reported the
        // same as an unknown member.
        if (member == nullptr || (member->kinds & flags) == 0) return ov::com::DISP_E_MEMBERNOTFOUND;
        FormRuntime::Open* form = runtime_.Find(form_);
        if (form == nullptr) return Fail(member->name, "the form is closed");
        Variant out;
        std::optional<std::string> problem;
        // Only the two read/write properties can be puts; any other flags on them are treated as a
        // get.
        bool put = (flags & ov::com::DISPATCH_PROPERTYPUT) != 0 && member->kinds == kProperty;
        IMessage* message = form->message.get();
        auto argument = [&](std::size_t n) -> const Variant& {
            // Missing arguments read as one shared empty Variant, so methods given too few
            // arguments see an empty value instead of indexing past args.
            static const Variant none;
            return n < args.size() ? args[n] : none;
        };
        // Converts the script's 1-based argument to a 0-based index: with 3 entries, 2 gives 1,
        // while 0, 4 or a non-number give nothing.
        auto index = [&](std::size_t count) -> std::optional<std::size_t> {
            auto n = ov::com::ToInt(argument(0));
            if (!n || *n < 1 || static_cast<std::size_t>(*n) > count) return std::nullopt;
            return static_cast<std::size_t>(*n - 1);
        };
        switch (id) {
            case kSubject:
            case kBody: {
                ULONG tag = id == kSubject ? PR_SUBJECT_A : PR_BODY_A;
                if (put) {
                    if (args.size() != 1) return ov::com::DISP_E_BADPARAMCOUNT;
                    // A value that does not convert to text stores an empty string.
                    problem = SetText(message, tag, ov::com::ToText(args[0]).value_or(""));
                } else {
                    out = GetText(message, tag);
                }
                break;
            }
            case kMessageClass: out = GetText(message, PR_MESSAGE_CLASS_A); break;
            case kEntryId: out = DescribeEntryId(message); break;
            case kTo: {
                std::string names;
                // Joins display names with "; ": two recipients A and B give "A; B", and none
                // gives "".
                for (const RecipientInfo& r : DescribeMessage(message).recipients) names += (names.empty() ? "" : "; ") + r.name;
                out = names;
                break;
            }
            case kRecipientCount:
                out = static_cast<std::int32_t>(DescribeMessage(message).recipients.size());
                break;
            case kRecipient:
            case kRecipientAddress: {
                auto recipients = DescribeMessage(message).recipients;
                auto n = index(recipients.size());
                if (!n) return Fail(member->name, "there is no such recipient");
                // Recipient returns the display name; RecipientAddress joins type and address with
                // a colon, e.g. type "SMTP" and address "x@y" give "SMTP:x@y".
                out = id == kRecipient ? recipients[*n].name : recipients[*n].addressType + ":" + recipients[*n].address;
                break;
            }
            case kAddRecipient:
                problem = AddRecipient(runtime_.client_.Session(), message, ov::com::ToText(argument(0)).value_or(""));
                break;
            case kRemoveRecipient: {
                auto n = index(DescribeMessage(message).recipients.size());
                if (!n) return Fail(member->name, "there is no such recipient");
                problem = mailclient::RemoveRecipient(message, *n);
                break;
            }
            case kAttachmentCount:
                out = static_cast<std::int32_t>(DescribeMessage(message).attachments.size());
                break;
            case kAttachment: {
                auto attachments = DescribeMessage(message).attachments;
                auto n = index(attachments.size());
                if (!n) return Fail(member->name, "there is no such attachment");
                out = attachments[*n].fileName;
                break;
            }
            case kAddAttachment: problem = AttachFile(message, ov::com::ToText(argument(0)).value_or("")); break;
            case kGetProperty: out = GetNamedProperty(message, ov::com::ToText(argument(0)).value_or("")); break;
            case kSetProperty:
                if (args.size() != 2) return ov::com::DISP_E_BADPARAMCOUNT;
                problem = SetNamedProperty(message, ov::com::ToText(args[0]).value_or(""), args[1]);
                break;
            case kSave:
                // Saves without running Item_Write, since the script is the caller here and the
                // event would call back into it.
                if (auto error = runtime_.Save(*form, false)) problem = error->text;
                break;
            // Item methods run only inside the form's script: the host
            // sends or closes once the script has returned.
            case kSend: form->sendRequested = true; break;
            // Only the flag is set here; the form stays open until the caller of the script sees
            // it.
            case kClose: form->closeRequested = true; break;
            default: return ov::com::DISP_E_MEMBERNOTFOUND;
        }
        if (problem) return Fail(member->name, *problem);
        if (result) *result = std::move(out);
        return S_OK;
    }

private:
    // Returns the entry id as hex text, or an empty string when the message has no entry id yet;
    // `held` frees the fetched property on return.
    static std::string DescribeEntryId(IMessage* message) {
        LPSPropValue id = nullptr;
        if (FAILED(HrGetOneProp(message, PR_ENTRYID, &id))) return {};
        Buffer<SPropValue> held(id);
        return HexId(id->Value.bin.lpb, id->Value.bin.cb);
    }
    // Records the failure as COM error info with source "Item.<member>", which the script engine
    // can report, and returns the generic E_FAIL.
    static HRESULT Fail(const char* member, const std::string& text) {
        ov::com::ErrorInfo info;
        info.interfaceId = IID_IDispatch;
        info.source = std::string("Item.") + member;
        info.description = text;
        ov::com::SetErrorInfo(&info);
        return E_FAIL;
    }

    FormRuntime& runtime_;
    int form_;
};

// --------------------------------------------------------------- runtime
FormRuntime::FormRuntime(Client& client, OpenOptions options) : client_(client), options_(options) {}
FormRuntime::~FormRuntime() { CloseAll(); }

// Linear search by id; returns null once Close has erased the entry.
FormRuntime::Open* FormRuntime::Find(int form) const {
    for (const auto& open : open_)
        if (open->id == form) return open.get();
    return nullptr;
}

bool FormRuntime::IsOpen(int form) const { return Find(form) != nullptr; }

// Picks a template (the pending one first, else one installed for the class), registers an Open
// entry, and runs the script if there is one; the result tells the caller whether to open, send,
// cancel or fail.
ovmapi::FormAction FormRuntime::Play(const ovmapi::FormShowing& showing) {
    lastError_.clear();
    // lastError_ stays empty on this failure; only script failures fill it.
    if (showing.message == nullptr) return ovmapi::FormAction::Fail;
    std::optional<FormTemplate> installed;
    const FormTemplate* form = nullptr;
    // A template opened with "/t" plays the form whatever the registry
    // resolved its class to: it is not installed until its script has run.
    if (pending_) {
        form = pending_;
        // The pending template serves one Play only.
        pending_ = nullptr;
    } else if ((installed = InstalledTemplate(showing.messageClass))) {
        form = &*installed;
    }
    auto open = std::make_unique<Open>();
    // Ids only grow, so a closed form's id is never reused and an old Item object cannot reach a
    // newer form.
    open->id = nextId_++;
    open->messageClass = form ? form->messageClass : showing.messageClass;
    open->displayName = form ? form->displayName : showing.messageClass;
    // The extra reference is the one the entry owns.
    showing.message->AddRef();
    open->message.reset(showing.message);
    // The reference stays valid after the move because the Open lives on the heap and the
    // unique_ptr only changes owner.
    Open& entry = *open;
    open_.push_back(std::move(open));
    // With no template the form opens plainly: no script, no Item object, and Views reports it as
    // not scripted.
    if (form == nullptr) {
        client_.FormOpened(entry.id, showing.message, showing.newMessage);
        return ovmapi::FormAction::Open;
    }

    ov::script::Options options;
    // Form scripts get only the Safe library set and the instruction and memory limits from the
    // options.
    options.libraries = ov::script::Libraries::Safe;
    options.maxInstructions = options_.maxInstructions;
    options.maxMemory = options_.maxMemory;
    std::string error;
    entry.script = ov::script::State::Create(options, &error);
    if (!entry.script) {
        lastError_ = "the form's script cannot start: " + error;
        // The entry is removed without FormOpened or FormClosed being sent, since the client never
        // saw it.
        std::erase_if(open_, [&](const auto& o) { return o.get() == &entry; });
        return ovmapi::FormAction::Fail;
    }
    entry.item = ov::com::ComPtr<ov::com::IDispatch>(new ItemObject(*this, entry.id));
    entry.script->SetObject("Item", entry.item.get());
    // The second argument names the chunk in script error messages, e.g. "IPM.Note.Fax form".
    ov::script::Outcome outcome = entry.script->Run(form->script, form->messageClass + " form");
    if (!outcome.ok()) {
        lastError_ = std::string("the form's script stopped (") + ov::script::StatusName(outcome.status) +
                     "): " + outcome.message;
        // Nothing the script changed is kept.
        std::erase_if(open_, [&](const auto& o) { return o.get() == &entry; });
        return ovmapi::FormAction::Fail;
    }
    // The flags are copied first because erasing the entry destroys it.
    bool send = entry.sendRequested, close = entry.closeRequested;
    if (send || close) {
        std::erase_if(open_, [&](const auto& o) { return o.get() == &entry; });
        // When the script asked for both, sending wins over cancelling.
        return send ? ovmapi::FormAction::Send : ovmapi::FormAction::Cancel;
    }
    client_.FormOpened(entry.id, showing.message, showing.newMessage);
    return ovmapi::FormAction::Open;
}

// Calls the named script function with no arguments; only a boolean false result counts as
// refused, so returning nothing or any other value lets the action go on.
std::optional<Error> FormRuntime::RunEvent(Open& form, const char* event, bool* refused) {
    if (refused) *refused = false;
    // Unscripted forms have no events and never refuse.
    if (!form.script) return std::nullopt;
    Variant result;
    ov::script::Outcome outcome = form.script->Call(event, {}, &result);
    if (!outcome.ok())
        return Error{std::string("the form's ") + event + " stopped (" + ov::script::StatusName(outcome.status) +
                     "): " + outcome.message};
    if (refused) {
        auto* b = std::get_if<bool>(&result);
        *refused = b != nullptr && !*b;
    }
    return std::nullopt;
}

std::optional<Error> FormRuntime::Send(Open& form, bool runEvent) {
    if (runEvent) {
        bool refused = false;
        if (auto error = RunEvent(form, "Item_Send", &refused)) return error;
        if (refused) return Error{"the form did not send the message"};
        // A script that called Close but not Send during Item_Send closes the form without
        // submitting it.
        if (form.closeRequested && !form.sendRequested) {
            Close(form, false);
            return std::nullopt;
        }
    }
    HRESULT hr = form.message->SubmitMessage(0);
    if (FAILED(hr)) {
        // Clearing the flag keeps an earlier Item:Send() from carrying into later Command calls
        // after a failed submit.
        form.sendRequested = false;
        return Error{hr == MAPI_E_NO_RECIPIENTS ? "the message has no recipients"
                                                : "the message was not sent: " + ResultText(hr)};
    }
    // After submission the form closes; `form` is destroyed by this call and must not be used
    // after it.
    Close(form, false);
    return std::nullopt;
}

std::optional<Error> FormRuntime::Save(Open& form, bool runEvent) {
    if (runEvent) {
        bool refused = false;
        if (auto error = RunEvent(form, "Item_Write", &refused)) return error;
        if (refused) return Error{"the form did not save the message"};
    }
    // KEEP_OPEN_READWRITE keeps the message writable, so the form can go on editing and saving it.
    HRESULT hr = form.message->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) return Error{"the message was not saved: " + ResultText(hr)};
    return std::nullopt;
}

// Runs Item_Close when asked (its result and errors are ignored), tells the client, then frees the
// script, the Item object and the entry.
void FormRuntime::Close(Open& form, bool runEvent) {
    if (runEvent) (void)RunEvent(form, "Item_Close", nullptr);
    // The id is copied because the erase below destroys `form`.
    int id = form.id;
    client_.FormClosed(id);
    // The script goes first: it holds references to the item.
    form.script.reset();
    form.item.reset();
    // Matching by id is what erases the entry that `form` refers to.
    std::erase_if(open_, [&](const auto& o) { return o->id == id; });
}

// Each Close erases the last entry, so the loop ends once all forms are closed; no close events
// run.
void FormRuntime::CloseAll() {
    while (!open_.empty()) Close(*open_.back(), false);
}

// Rebuilds each view from the message on every call, so views show edits made by scripts or
// SetField.
std::vector<FormView> FormRuntime::Views() {
    std::vector<FormView> views;
    for (const auto& open : open_) {
        FormView view;
        view.id = open->id;
        view.messageClass = open->messageClass;
        view.displayName = open->displayName;
        view.scripted = open->script != nullptr;
        view.item = DescribeMessage(open->message.get());
        views.push_back(std::move(view));
    }
    return views;
}

// Applies one edit from a JSON value by field name; a wrong value type or unknown field returns an
// error before the message is touched.
std::optional<Error> FormRuntime::SetField(int id, const std::string& field, const nlohmann::json& value) {
    Open* form = Find(id);
    if (form == nullptr) return Error{"there is no open form " + std::to_string(id)};
    IMessage* message = form->message.get();
    auto text = [&]() -> std::optional<std::string> {
        if (value.is_string()) return value.get<std::string>();
        return std::nullopt;
    };
    std::optional<std::string> problem;
    if (field == "subject" || field == "body") {
        if (!text()) return Error{"the field " + field + " takes a text"};
        problem = SetText(message, field == "subject" ? PR_SUBJECT_A : PR_BODY_A, *text());
    } else if (field == "to" || field == "cc") {
        if (!text()) return Error{"a recipient is a text: a name from the address book or a fax number"};
        problem = AddRecipient(client_.Session(), message, *text(), field == "to" ? MAPI_TO : 2);
    } else if (field == "attach") {
        // Accepts {"file": path} with an optional string "name", or a plain path string.
        if (value.is_object() && value.contains("file") && value["file"].is_string() &&
            (!value.contains("name") || value["name"].is_string()))
            problem = AttachFile(message, value["file"].get<std::string>(), value.value("name", std::string()));
        else if (text())
            problem = AttachFile(message, *text());
        else
            return Error{"an attachment is a file's path, or {\"file\": path, \"name\": name}"};
    } else if (field.rfind("property:", 0) == 0) {
        Variant v;
        // Integers within 32-bit range become int32 and larger ones become double: 5 stays int32,
        // 3000000000 becomes 3.0e9.
        if (value.is_boolean()) v = value.get<bool>();
        else if (value.is_number_integer() && value.get<long long>() >= INT32_MIN && value.get<long long>() <= INT32_MAX)
            v = static_cast<std::int32_t>(value.get<long long>());
        else if (value.is_number()) v = value.get<double>();
        else if (value.is_string()) v = value.get<std::string>();
        else return Error{"a property takes a text, a number or true/false"};
        // 9 is the length of "property:", so "property:Color" sets the property "Color".
        problem = SetNamedProperty(message, field.substr(9), v);
    } else {
        return Error{"a form has no field \"" + field + "\" (subject, body, to, cc, attach, property:NAME)"};
    }
    if (problem) return Error{*problem};
    return std::nullopt;
}

std::optional<Error> FormRuntime::RemoveRecipient(int id, std::size_t index) {
    Open* form = Find(id);
    if (form == nullptr) return Error{"there is no open form " + std::to_string(id)};
    if (auto problem = mailclient::RemoveRecipient(form->message.get(), index)) return Error{*problem};
    return std::nullopt;
}

// send, save and close are matched without regard to case; any other command runs the script's
// Action_<command> function.
std::optional<Error> FormRuntime::Command(int id, const std::string& command) {
    Open* form = Find(id);
    if (form == nullptr) return Error{"there is no open form " + std::to_string(id)};
    if (ov::EqualsNoCase(command, "send")) return Send(*form, true);
    if (ov::EqualsNoCase(command, "save")) {
        auto error = Save(*form, true);
        // A script that asked to close during Item_Write has the form closed once the save
        // succeeds.
        if (!error && form->closeRequested) Close(*form, false);
        return error;
    }
    if (ov::EqualsNoCase(command, "close")) {
        Close(*form, true);
        return std::nullopt;
    }
    // Anything else is one of the form's own actions: Action_<command>.
    bool valid = !command.empty() && command.size() <= 64;
    for (char c : command)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') valid = false;
    if (valid && form->script) {
        std::string function = "Action_" + command;
        bool found = false;
        // found reports whether the function existed, so a missing action falls through to the
        // error below instead of counting as success.
        ov::script::Outcome outcome = form->script->Call(function, {}, nullptr, &found);
        if (!outcome.ok())
            return Error{"the form's " + function + " stopped (" + ov::script::StatusName(outcome.status) +
                         "): " + outcome.message};
        if (found) {
            // Item:Send() inside an action submits at once; Item_Send is not run again.
            if (form->sendRequested) return Send(*form, false);
            if (form->closeRequested) Close(*form, false);
            return std::nullopt;
        }
    }
    // The echoed command is cut to 64 characters.
    return Error{"the form answers send, save, close or its own actions, not \"" + command.substr(0, 64) + "\""};
}

}  // namespace mailclient
