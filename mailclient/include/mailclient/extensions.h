// The client's windows as client extensions see them, and the extensions.
// The viewer (context 2) and every form opened on an existing item (a
// read-note window, context 7; a new message's form is context 6) have a
// window with a menu bar of the host's commands and a standard toolbar
// (id 1), made with the platform's window, menu and toolbar calls. The
// extensions listed under HKEY_LOCAL_MACHINE, key
// "Software\Orvane\Mail Client\Extensions", are loaded into each window: the library, its entry point, a new
// extension object, Install with the window's context (S_FALSE unloads it
// from that window), InstallCommands with the command-id base and the
// toolbar list, then InitMenu before menus are shown, DoCommand for their
// commands, Help, QueryHelpText, QueryButtonInfo, ResetToolbar and
// OnSelectionChange as the viewer's selection changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailclient/client.h"
#include "ovmapi/exchext.h"

namespace mailclient {

// The host's version as extensions ask it: the presented version (product
// in the top byte) and the build version (major build in the top 16 bits).
constexpr ULONG kHostPresentedVersion = EECBGV_MSEXCHANGE_NT;
constexpr ULONG kHostBuildVersion = EECBGV_BUILDVERSION_MAJOR | 0x0B5C;
constexpr UINT kFirstExtensionCommand = 1000;

struct ExtensionLoad {
    std::string name;     // the registry value's name
    std::string library;  // as registered
    std::string entry;
    ULONG context = 0;
    bool installed = false;  // Install said S_OK
    std::string reason;      // why it was passed over or unloaded, empty when installed
};

struct MenuItemView {
    std::string text;  // with its "&" marks
    UINT command = 0;
    bool enabled = true;
    bool separator = false;
    std::string status;   // an extension's status-bar text
    std::string tooltip;  // an extension's tooltip
};
struct MenuView {
    std::string text;
    std::vector<MenuItemView> items;
};
struct ButtonView {
    UINT command = 0;
    int image = -1;
    bool enabled = true;
    std::string description;  // an extension button's description
};

class ExtensionHost {
public:
    explicit ExtensionHost(Client& client);
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    // The viewer's window, menu bar and toolbar, and the extensions in it.
    void StartViewer();
    // A note window for an open form (context 7 for an existing item, 6 for a
    // new one), with the extensions that install there.
    void OpenNote(int form, IMessage* message, bool newMessage);
    void CloseNote(int form);

    // Every load tried, in order, with its outcome.
    const std::vector<ExtensionLoad>& Loads() const { return loads_; }

    // form 0: the viewer. InitMenu runs first, as before a menu is shown.
    std::vector<MenuView> Menus(int form = 0);
    std::vector<ButtonView> Buttons(int form = 0);
    HWND Window(int form = 0) const;
    HMENU Menu(int form = 0) const;
    HWND Toolbar(int form = 0) const;

    // A menu command by id, or by its text ("New FAX", "Compose/New FAX"; the
    // "&" marks and letter case do not count). The host's own commands are
    // carried out by the client; an extension's go to its DoCommand.
    std::optional<Error> Invoke(const std::string& command, int form = 0);
    std::optional<Error> Invoke(UINT command, int form = 0);
    std::optional<Error> Help(const std::string& command, int form = 0);
    // The viewer's selection changed: OnSelectionChange of its extensions.
    void SelectionChanged();

    struct Frame;

private:
    Frame* Find(int form) const;
    void LoadExtensions(Frame& window);
    std::optional<UINT> CommandByText(Frame& window, const std::string& text);
    std::optional<Error> HostCommand(Frame& window, UINT command);

    Client& client_;
    std::vector<std::unique_ptr<Frame>> windows_;
    std::vector<ExtensionLoad> loads_;
};

}  // namespace mailclient
