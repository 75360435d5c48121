// The client's form host: it plays the window of every form the mail-system
// layer's form manager opens in this process. A class with an installed
// template gets its Lua script, run under an instruction and a memory limit
// with `Item` (the message) and CreateObject; the form then stays open in
// the model until the front end (or the script) sends, saves or closes it.
//
// Script events: the chunk itself runs when the form opens; Item_Send() runs
// when the person presses Send (returning false keeps the form open),
// Item_Write() before Save, Item_Close() when the form closes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailclient/client.h"
#include "mailclient/oft.h"
#include "ovmapi/mapiform.h"

namespace mailclient {

// <prefix>/mapi/forms: one "<CLASS>.oft" per installed form.
std::filesystem::path FormsDirectory();
std::optional<FormTemplate> InstalledTemplate(const std::string& messageClass);

class FormRuntime : public ovmapi::FormHost {
public:
    FormRuntime(Client& client, OpenOptions options);
    ~FormRuntime() override;

    ovmapi::FormAction Play(const ovmapi::FormShowing& showing) override;

    // A template whose script plays the next form of its class instead of
    // the installed one ("/t" runs the template before installing it).
    void UseTemplateOnce(const FormTemplate* form) { pending_ = form; }
    // Why the last form failed to open (its script's error), empty if none.
    const std::string& LastError() const { return lastError_; }

    std::vector<FormView> Views();
    bool IsOpen(int form) const;
    std::optional<Error> SetField(int form, const std::string& field, const nlohmann::json& value);
    std::optional<Error> RemoveRecipient(int form, std::size_t index);
    std::optional<Error> Command(int form, const std::string& command);
    // Closes every open form without saving.
    void CloseAll();

    struct Open;

private:
    Open* Find(int form) const;
    std::optional<Error> Send(Open& form, bool runEvent);
    std::optional<Error> Save(Open& form, bool runEvent);
    void Close(Open& form, bool runEvent);
    std::optional<Error> RunEvent(Open& form, const char* event, bool* refused);
    friend class ItemObject;

    Client& client_;
    OpenOptions options_;
    const FormTemplate* pending_ = nullptr;
    std::string lastError_;
    std::vector<std::unique_ptr<Open>> open_;
    int nextId_ = 1;
};

}  // namespace mailclient
