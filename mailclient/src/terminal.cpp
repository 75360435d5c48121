// The terminal front end: reads commands, prints the model. Everything it
// does goes through the client's calls, as the scripted front end's do.
#include "mailclient/terminal.h"

#include <iomanip>
#include <sstream>

#include "mailclient/client.h"
#include "mailclient/extensions.h"
#include "ovplatform/platform.h"

namespace mailclient {

namespace {

// An interactive text front end: it prompts, reads a line, splits it into words and maps each
// command onto Client calls, then prints "done", "error: ..." or a listing. Items are named by
// their number in the most recent listing, and the listed vector keeps their entry ids so that
// select, read, page and edit can turn numbers back into ids; a number outside the listing is
// refused. The menus, toolbar, menu and extensions commands need the client's Extensions(), and
// without it they fall through to "unknown command", as a command with the wrong word count does.
const char* const kHelp = R"(Commands:
  folders                      the folders with their item counts
  open FOLDER                  open a folder (name or path) and list its items
  items [FROM]                 list 20 items of the open folder from number FROM
  select N...                  select items by their numbers in the listing
  read N                       show item N
  page N ATTACHMENT PAGE FILE  draw a page of a fax attachment of item N as PNG
  compose [CLASS]              a new message in its form (default IPM.Note)
  edit N                       open item N in its form
  template FILE                open a form template (installs its form)
  forms                        the open forms
  set FORM FIELD VALUE         fill a field: subject, body, to, cc, attach,
                               property:NAME
  unset FORM N                 remove recipient N of a form
  send FORM | save FORM | close FORM
  menus [FORM]                 the menu bar (of the viewer, or of a form)
  toolbar [FORM]               the standard toolbar
  menu COMMAND                 invoke a menu command by its text or id, e.g.
                               menu Compose/New Message, menu New FAX
  extensions                   the client extensions and what became of them
  state                        the whole state as JSON
  help | quit
)";

// Takes the first keepRestAfter whitespace-separated words and keeps everything after them as one
// last element with its leading whitespace dropped. For example, Words("set 1 subject Hello
// world", 3) gives "set", "1", "subject" and "Hello world"; with 1, "open Sent Items" gives "open"
// and "Sent Items".
std::vector<std::string> Words(const std::string& line, std::size_t keepRestAfter) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (words.size() < keepRestAfter && in >> word) words.push_back(word);
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (!rest.empty()) words.push_back(rest);
    return words;
}

}  // namespace

int RunTerminalFrontEnd(Client& client, std::istream& in, std::ostream& out) {
    // Element n - 1 holds the id of item n. A listing from FROM first resizes the vector to FROM
    // and then appends, so entries below FROM stay and those at and after it are replaced.
    std::vector<std::string> listed;  // entry ids by number - 1
    auto report = [&](const std::optional<Error>& error) {
        if (error) out << "error: " << error->text << "\n";
        else out << "done\n";
    };
    // stoul throws on text that is not a number or is out of range. Those cases are caught and get
    // the same message as a number outside 1..listed.size().
    auto itemId = [&](const std::string& number) -> std::optional<std::string> {
        try {
            std::size_t n = std::stoul(number);
            if (n >= 1 && n <= listed.size()) return listed[n - 1];
        } catch (...) {
        }
        out << "error: no item " << number << " in the last listing\n";
        return std::nullopt;
    };
    // Lists 20 items starting at index from and numbers them from from + 1. Unread items are
    // marked with "*", and the sender column shows the recipients when there is no sender, cut to
    // 24 characters.
    auto list = [&](std::size_t from) {
        std::optional<Error> error;
        ItemPage page = client.Items(from, 20, &error);
        if (error) return report(error);
        out << client.OpenFolderName() << ": " << page.total << " items\n";
        listed.resize(from);
        for (std::size_t n = 0; n < page.items.size(); ++n) {
            const ItemSummary& i = page.items[n];
            listed.push_back(i.entryId);
            out << std::setw(5) << (from + n + 1) << (i.read ? "  " : " *") << " " << i.date << "  "
                << std::left << std::setw(24) << (i.from.empty() ? i.to : i.from).substr(0, 24) << std::right << "  "
                << i.subject << "  [" << i.messageClass << "]\n";
        }
    };
    out << "Orvane mail client. Type help for the commands.\n";
    std::string line;
    // The comma operator prints the prompt before every read, and the loop ends when the input
    // ends.
    while (out << "> " << std::flush, std::getline(in, line)) {
        // Splitting off only the command word leaves the rest as one argument, so folder, template
        // and class names may contain spaces.
        std::vector<std::string> w = Words(line, 1);
        if (w.empty()) continue;
        const std::string& command = w[0];
        if (command == "quit" || command == "exit") break;
        if (command == "help") {
            out << kHelp;
        } else if (command == "folders") {
            for (const FolderInfo& f : client.Folders())
                out << std::string(static_cast<std::size_t>(std::max(f.depth - 1, 0)) * 2, ' ') << f.name << " ("
                    << f.messages << (f.unread ? ", " + std::to_string(f.unread) + " unread" : "") << ")\n";
        } else if (command == "open" && w.size() == 2) {
            auto error = client.OpenFolder(w[1]);
            if (error) report(error);
            else list(0);
        } else if (command == "items") {
            std::size_t from = 0;
            // FROM counts from 1 as printed, so "items 5" starts at index 4; "items 0" is taken as
            // index 0, the same as "items 1".
            if (w.size() == 2) from = std::strtoul(w[1].c_str(), nullptr, 10) - (w[1] != "0" ? 1 : 0);
            list(from);
        } else if (command == "select") {
            std::vector<std::string> ids;
            bool ok = true;
            // Each number becomes its own element. Every bad number prints its own error, and if
            // any is bad nothing is selected.
            std::vector<std::string> numbers = Words(line, 1000);
            for (std::size_t k = 1; k < numbers.size(); ++k) {
                const std::string& n = numbers[k];
                auto id = itemId(n);
                if (!id) ok = false;
                else ids.push_back(*id);
            }
            if (ok) report(client.Select(ids));
        } else if (command == "read" && w.size() == 2) {
            auto id = itemId(w[1]);
            if (!id) continue;
            Error error;
            auto item = client.ReadItem(*id, &error);
            if (!item) {
                report(error);
                continue;
            }
            out << "Class:   " << item->messageClass << "\nSubject: " << item->subject << "\nFrom:    " << item->from
                << "\nDate:    " << item->date << "\n";
            for (const RecipientInfo& r : item->recipients)
                out << "To:      " << r.name << " <" << r.addressType << ":" << r.address << ">\n";
            // Named properties are printed as JSON text.
            for (const auto& [name, value] : item->named) out << "  " << name << " = " << value.dump() << "\n";
            // The page count is shown only for attachments whose faxPages is 0 or more.
            for (const AttachmentInfo& a : item->attachments)
                out << "Attachment " << a.number << ": " << a.fileName << " (" << a.size << " bytes"
                    << (a.faxPages >= 0 ? ", fax of " + std::to_string(a.faxPages) + " pages" : "") << ")\n";
            out << "\n" << item->body << "\n";
        } else if (command == "page") {
            // FILE is the rest of the line and may contain spaces. atol and atoi give 0 for text
            // that is not a number, and that 0 is passed on.
            std::vector<std::string> p = Words(line, 4);
            if (p.size() != 5) {
                out << "usage: page N ATTACHMENT PAGE FILE\n";
                continue;
            }
            auto id = itemId(p[1]);
            if (id) report(client.RenderFaxPage(*id, std::atol(p[2].c_str()), std::atoi(p[3].c_str()), p[4]));
        } else if (command == "compose") {
            report(client.Compose(w.size() == 2 ? w[1] : "IPM.Note"));
        } else if (command == "edit" && w.size() == 2) {
            if (auto id = itemId(w[1])) report(client.OpenItem(*id));
        } else if (command == "template" && w.size() == 2) {
            report(client.OpenTemplate(w[1]));
        } else if (command == "forms") {
            for (const FormView& f : client.OpenForms()) {
                out << "Form " << f.id << ": " << f.displayName << " [" << f.messageClass << "]\n  Subject: "
                    << f.item.subject << "\n";
                for (std::size_t n = 0; n < f.item.recipients.size(); ++n)
                    out << "  To " << (n + 1) << ": " << f.item.recipients[n].name << " <"
                        << f.item.recipients[n].addressType << ":" << f.item.recipients[n].address << ">\n";
                for (const AttachmentInfo& a : f.item.attachments) out << "  Attachment: " << a.fileName << "\n";
                out << "  Body: " << f.item.body << "\n";
            }
        } else if (command == "set") {
            // VALUE is the rest of the line, so a subject or body may contain spaces.
            std::vector<std::string> p = Words(line, 3);
            if (p.size() != 4) {
                out << "usage: set FORM FIELD VALUE\n";
                continue;
            }
            report(client.SetFormField(std::atoi(p[1].c_str()), p[2], p[3]));
        } else if (command == "unset") {
            std::vector<std::string> p = Words(line, 3);
            // "unset 1 2" splits into three elements. N below 1 is refused, and N is made 0-based
            // for RemoveRecipient.
            if (p.size() != 3 || std::atoi(p[2].c_str()) < 1) {
                out << "usage: unset FORM N\n";
                continue;
            }
            report(client.RemoveRecipient(std::atoi(p[1].c_str()), static_cast<std::size_t>(std::atoi(p[2].c_str()) - 1)));
        } else if ((command == "send" || command == "save" || command == "close") && w.size() == 2) {
            report(client.FormCommand(std::atoi(w[1].c_str()), command));
        } else if ((command == "menus" || command == "toolbar") && client.Extensions()) {
            // Without FORM the form number is 0.
            int form = w.size() == 2 ? std::atoi(w[1].c_str()) : 0;
            if (command == "menus") {
                for (const MenuView& menu : client.Extensions()->Menus(form)) {
                    out << menu.text << "\n";
                    for (const MenuItemView& item : menu.items) {
                        if (item.separator) {
                            out << "  ----\n";
                            continue;
                        }
                        out << "  " << item.text << (item.enabled ? "" : " (greyed)") << "  [" << item.command << "]"
                            << (item.status.empty() ? "" : "  " + item.status) << "\n";
                    }
                }
            } else {
                for (const ButtonView& b : client.Extensions()->Buttons(form))
                    out << "  [" << b.command << "]" << (b.enabled ? "" : " (greyed)")
                        << (b.description.empty() ? "" : " " + b.description) << "\n";
            }
        } else if (command == "menu" && w.size() == 2 && client.Extensions()) {
            report(client.Extensions()->Invoke(w[1]));
        } else if (command == "extensions" && client.Extensions()) {
            // Each extension shows "installed" or the reason it was not.
            for (const ExtensionLoad& load : client.Extensions()->Loads())
                out << load.name << " (context " << load.context << "): "
                    << (load.installed ? "installed" : load.reason) << "\n";
        } else if (command == "state") {
            // Snapshot with its default arguments, pretty-printed with an indent of 2.
            out << client.Snapshot().dump(2) << "\n";
        } else {
            out << "unknown command; type help\n";
        }
    }
    return 0;
}

}  // namespace mailclient
