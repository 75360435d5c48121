// The mail client's model, shared by its front ends: the session on the
// default profile, the folders of the default store, the open folder and a
// page of its items, the selection, items opened for reading, the forms that
// are open and the message boxes shown. Front ends (terminal, scripted, web)
// only turn requests into calls here and the model's state into output;
// Snapshot() is the whole state as one JSON object.
//
// Every call runs on the thread that logged on, as a mail client's window
// thread does; failures come back as Error with a readable text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mailclient/oft.h"
#include "ovmapi/mapiform.h"
#include "ovmapi/mapix.h"

namespace mailclient {

struct Error {
    std::string text;
};

struct FolderInfo {
    std::string name;     // UTF-8
    std::string path;     // "Inbox", "Top/Sub"
    std::string entryId;  // hexadecimal
    int depth = 0;
    long messages = 0;
    long unread = 0;
};

struct ItemSummary {
    std::string entryId;
    std::string messageClass;
    std::string subject;  // UTF-8
    std::string from;     // sender, when the item has one
    std::string to;       // recipients' display names
    std::string date;     // "yyyy-MM-dd HH:mm:ss" UTC: delivery, submit or last change
    bool read = false;
    bool attachments = false;
};

struct ItemPage {
    std::vector<ItemSummary> items;
    std::size_t offset = 0;
    std::size_t total = 0;
};

struct RecipientInfo {
    std::string name;
    std::string addressType;
    std::string address;
    int type = 1;  // MAPI_TO 1, MAPI_CC 2, MAPI_BCC 3
};

struct AttachmentInfo {
    long number = 0;
    std::string fileName;
    std::size_t size = 0;
    int faxPages = -1;  // pages of a fax image, -1 for any other file
};

struct ItemDetails {
    std::string entryId;
    std::string messageClass;
    std::string subject;
    std::string body;
    std::string from;
    std::string date;
    std::vector<RecipientInfo> recipients;
    std::map<std::string, nlohmann::json> named;  // named properties by name
    std::vector<AttachmentInfo> attachments;
};

// What a form shows and what the front end may change in it.
struct FormView {
    int id = 0;
    std::string messageClass;
    std::string displayName;  // of the installed form, else the class
    bool scripted = false;    // an installed form script plays it
    ItemDetails item;         // as it stands now (entryId empty until saved)
};

struct OpenOptions {
    std::uint64_t maxInstructions = 10'000'000;  // per script call
    std::size_t maxMemory = 16u << 20;           // per form
};

class FormRuntime;    // forms.h
class ExtensionHost;  // extensions.h

class Client {
public:
    // Logs on to the default profile (created when there is none).
    static std::unique_ptr<Client> LogOn(std::string& error, OpenOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    IMAPISession* Session() const;
    IMsgStore* Store() const;

    // ------------------------------------------------------------ viewer
    std::vector<FolderInfo> Folders();
    // By name ("Inbox"), path or hexadecimal entry id; clears the selection.
    std::optional<Error> OpenFolder(const std::string& folder);
    const std::string& OpenFolderId() const { return openFolderId_; }
    std::string OpenFolderName() const { return openFolderName_; }
    // A page of the open folder's items, newest first (oldest first when asked).
    ItemPage Items(std::size_t offset, std::size_t count, std::optional<Error>* error = nullptr,
                   bool oldestFirst = false);
    // Entry ids of the open folder; an unknown id is refused.
    std::optional<Error> Select(const std::vector<std::string>& entryIds);
    const std::vector<std::string>& Selection() const { return selection_; }
    // An item of the store as a reader shows it.
    std::optional<ItemDetails> ReadItem(const std::string& entryId, Error* error = nullptr);
    // Draws page (from 1) of a fax attachment as a PNG file of the given
    // size (0: the page's own size halved across, aspect kept).
    std::optional<Error> RenderFaxPage(const std::string& entryId, long attachment, int page,
                                       const std::filesystem::path& png, int width = 0, int height = 0);

    // ------------------------------------------------------------- forms
    // Installs a template's form: its file in <prefix>/mapi/forms and the
    // form registry entry for its class.
    std::optional<Error> InstallTemplate(const FormTemplate& form);
    // "/t": reads, checks and installs the template, then opens its form on
    // a new message of its class. A template whose script fails is not
    // installed (the store stays as it was).
    std::optional<Error> OpenTemplate(const std::filesystem::path& path);
    // A new message of the class in Drafts opened in its form; attachments
    // (paths) are attached first ("/c").
    std::optional<Error> Compose(const std::string& messageClass, const std::vector<std::string>& attachments = {});
    // The item opened in its form (read-note).
    std::optional<Error> OpenItem(const std::string& entryId);
    // Opens a form on a message through the form manager, as every caller
    // does (the client, an extension): resolve, create, init or load, view
    // context, verb 0.
    HRESULT ShowForm(IMessage* message, IMAPIFolder* folder, bool newMessage);

    std::vector<FormView> OpenForms();
    // Field changes by the person at the form: "subject", "body", "to"
    // (adds a recipient: an address-book name or a fax number),
    // "attach" (a file's path, or {"file": path, "name": the name the
    // attachment shows}), "property:NAME" (a named property).
    std::optional<Error> SetFormField(int form, const std::string& field, const nlohmann::json& value);
    std::optional<Error> RemoveRecipient(int form, std::size_t index);
    // Send (the form's Item_Send may refuse), Save, Close.
    std::optional<Error> FormCommand(int form, const std::string& command);

    // ------------------------------------------------- windows, extensions
    // The viewer's window with its menu bar and toolbar and the client
    // extensions of the registry; from then on every open form gets a note
    // window with the extensions too.
    void StartExtensions();
    // Null until StartExtensions.
    ExtensionHost* Extensions() { return extensions_.get(); }
    // The form host tells the client of forms it opens and closes.
    void FormOpened(int form, IMessage* message, bool newMessage);
    void FormClosed(int form);

    // Address-book entries whose display name holds the query (letter case
    // does not count; empty: all), container by container, at most limit.
    std::vector<RecipientInfo> FindAddresses(const std::string& query, std::size_t limit = 50,
                                             Error* error = nullptr);

    // The whole state as JSON.
    nlohmann::json Snapshot(std::size_t itemOffset = 0, std::size_t itemCount = 50, bool oldestFirst = false);

    FormRuntime& Forms() { return *forms_; }

private:
    Client();
    std::optional<Error> OpenDefaultStore();
    std::optional<std::vector<unsigned char>> FolderIdByName(const std::string& name);

    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::unique_ptr<FormRuntime> forms_;
    std::unique_ptr<ExtensionHost> extensions_;
    std::string openFolderId_;
    std::string openFolderName_;
    std::vector<std::string> selection_;
};

// An item as JSON (the scripted front end's "item" answer).
nlohmann::json DetailsJson(const ItemDetails& item);
// Hexadecimal text of an entry id and back.
std::string HexId(const void* bytes, std::size_t size);
std::optional<std::vector<unsigned char>> IdFromHex(const std::string& text);

}  // namespace mailclient
