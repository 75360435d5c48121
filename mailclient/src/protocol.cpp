// The scripted front end's requests and answers. Message boxes and dialogs
// shown while a request runs are answered from the answers given beforehand
// ("answer"), then as the platform's scripted presenters do, and are reported
// in the request's answer as "messageBoxes" and "dialogs".
#include "mailclient/protocol.h"

#include <iostream>

#include "mailclient/client.h"
#include "mailclient/extensions.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"

namespace mailclient {

namespace {

using nlohmann::json;

// Turns each line of JSON text into a Request and answers it with one JSON object, for a front end
// driven by a script over a stream. RunScriptedFrontEnd reads lines in bounded pieces,
// ParseRequest checks their size, depth, shape and "op", and HandleRequest dispatches on the
// operation to the Client; the small helpers here read typed, range-checked arguments and shape
// the {"ok", "error"} answers. The platform keeps a growing record of shown message boxes and
// dialogs, and each answer reports only the entries added while its own request ran, found by
// comparing the record's size before and after. An "answer" request replaces the presenters that
// supply those replies, so it has to come before the request whose boxes it should answer.
const json* Field(const Request& request, const char* name) {
    auto found = request.args.find(name);
    return found == request.args.end() ? nullptr : &*found;
}

// A missing field and a field of another JSON type both give nullopt, so callers treat a wrong
// type exactly like an absent one: they fall back to their default or fail.
std::optional<std::string> TextField(const Request& request, const char* name) {
    const json* value = Field(request, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<long long> NumberField(const Request& request, const char* name, long long low, long long high) {
    const json* value = Field(request, name);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    long long n = value->get<long long>();
    if (n < low || n > high) return std::nullopt;
    return n;
}

// "order": "newest" (the default) or "oldest" first.
bool OldestFirst(const Request& request) { return TextField(request, "order").value_or("") == "oldest"; }

// Every answer carries "ok"; a failure also carries its text under "error". Done turns a call that
// returned no Error into plain success.
json Fail(const std::string& text) { return {{"ok", false}, {"error", text}}; }
json Done(const std::optional<Error>& error) { return error ? Fail(error->text) : json{{"ok", true}}; }

// Each name is accepted with or without its "ID" prefix and in any case, because text + 2 skips
// the first two characters. So "IDYES", "idyes", "YES" and "yes" all give IDYES; anything else
// gives nullopt.
std::optional<int> AnswerCode(const std::string& name) {
    static const std::pair<const char*, int> kNames[] = {{"IDOK", IDOK},         {"IDCANCEL", IDCANCEL},
                                                         {"IDABORT", IDABORT},   {"IDRETRY", IDRETRY},
                                                         {"IDIGNORE", IDIGNORE}, {"IDYES", IDYES},
                                                         {"IDNO", IDNO}};
    for (const auto& [text, code] : kNames)
        if (ov::EqualsNoCase(name, text) || ov::EqualsNoCase(name, text + 2)) return code;
    return std::nullopt;
}

}  // namespace

// The checks run cheapest first: byte length before any parsing, then depth while parsing, then
// shape. On false, error holds the reason and request is not touched, since it is filled only
// after every check has passed.
bool ParseRequest(std::string_view line, Request& request, std::string& error) {
    if (line.size() > kMaxRequestBytes) {
        error = "a request is at most " + std::to_string(kMaxRequestBytes) + " bytes";
        return false;
    }
    bool tooDeep = false;
    // The callback returns true for every event, so nothing is dropped; it only notes that some
    // element went deeper than kMaxRequestDepth. The flag is tested before is_discarded, so text
    // that is both too deep and malformed gets the depth message.
    json::parser_callback_t limit = [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxRequestDepth) tooDeep = true;
        return true;
    };
    // The last argument turns exceptions off, so malformed text yields a discarded value to test
    // instead of throwing.
    json parsed = json::parse(line.begin(), line.end(), limit, false);
    if (tooDeep) {
        error = "a request is nested at most " + std::to_string(kMaxRequestDepth) + " deep";
        return false;
    }
    if (parsed.is_discarded()) {
        error = "a request is one JSON object on one line";
        return false;
    }
    if (!parsed.is_object()) {
        error = "a request is a JSON object";
        return false;
    }
    auto op = parsed.find("op");
    if (op == parsed.end() || !op->is_string() || op->get<std::string>().empty()) {
        error = "a request names its operation in \"op\"";
        return false;
    }
    request.op = op->get<std::string>();
    auto id = parsed.find("id");
    // "id" may be any JSON value and is echoed back unchanged; an absent id becomes null, which
    // the read loop takes to mean no id. args keeps the whole object, "op" and "id" included.
    request.id = id == parsed.end() ? json(nullptr) : *id;
    request.args = std::move(parsed);
    return true;
}

// Each branch checks its arguments and returns a Fail naming what it needs before it calls the
// client. quit is only flagged here; the read loop still writes this answer and then stops.
json HandleRequest(Client& client, const Request& request, bool* quit) {
    const std::string& op = request.op;
    if (op == "quit") {
        if (quit) *quit = true;
        return {{"ok", true}};
    }
    if (op == "state") {
        // offset is accepted from 0 to 2^31 and count from 0 to 100000; a missing or out-of-range
        // value becomes 0 and 50.
        auto offset = NumberField(request, "offset", 0, 1LL << 31).value_or(0);
        auto count = NumberField(request, "count", 0, 100000).value_or(50);
        json answer = client.Snapshot(static_cast<std::size_t>(offset), static_cast<std::size_t>(count),
                                      OldestFirst(request));
        answer["ok"] = true;
        return answer;
    }
    if (op == "folders") {
        json answer = {{"ok", true}};
        // The snapshot is taken with a count of 0 and only its "folders" part is kept.
        answer["folders"] = client.Snapshot(0, 0)["folders"];
        return answer;
    }
    if (op == "open-folder") {
        auto folder = TextField(request, "folder");
        if (!folder) return Fail("open-folder needs \"folder\": a name, path or entry id");
        return Done(client.OpenFolder(*folder));
    }
    if (op == "items") {
        auto offset = NumberField(request, "offset", 0, 1LL << 31).value_or(0);
        auto count = NumberField(request, "count", 0, 100000).value_or(50);
        std::optional<Error> error;
        ItemPage page = client.Items(static_cast<std::size_t>(offset), static_cast<std::size_t>(count), &error,
                                     OldestFirst(request));
        if (error) return Fail(error->text);
        json items = json::array();
        for (const ItemSummary& i : page.items)
            items.push_back({{"entryId", i.entryId}, {"messageClass", i.messageClass}, {"subject", i.subject},
                             {"from", i.from}, {"to", i.to}, {"date", i.date}, {"read", i.read}});
        // Returning offset and total with the page lets the caller ask for the next page.
        return {{"ok", true}, {"offset", page.offset}, {"total", page.total}, {"items", std::move(items)}};
    }
    if (op == "addresses") {
        auto query = TextField(request, "query").value_or("");
        auto limit = NumberField(request, "limit", 1, 1000).value_or(50);
        // Here failure is a non-empty Error text, not a set optional as for Items.
        Error error;
        auto found = client.FindAddresses(query, static_cast<std::size_t>(limit), &error);
        if (!error.text.empty()) return Fail(error.text);
        json entries = json::array();
        for (const RecipientInfo& entry : found)
            entries.push_back({{"name", entry.name}, {"addressType", entry.addressType}, {"address", entry.address}});
        return {{"ok", true}, {"addresses", std::move(entries)}};
    }
    if (op == "select") {
        const json* items = Field(request, "items");
        if (items == nullptr || !items->is_array()) return Fail("select needs \"items\": a list of entry ids");
        std::vector<std::string> ids;
        // One id that is not text fails the whole request, and nothing is selected.
        for (const json& item : *items) {
            if (!item.is_string()) return Fail("select needs entry ids as texts");
            ids.push_back(item.get<std::string>());
        }
        return Done(client.Select(ids));
    }
    if (op == "read") {
        auto item = TextField(request, "item");
        if (!item) return Fail("read needs \"item\": an entry id");
        Error error;
        auto details = client.ReadItem(*item, &error);
        if (!details) return Fail(error.text);
        return {{"ok", true}, {"item", DetailsJson(*details)}};
    }
    if (op == "render") {
        auto item = TextField(request, "item");
        auto file = TextField(request, "file");
        // attachment has no default and is required; page counts from 1, and width and height are
        // 0 when absent and passed on as they are.
        auto attachment = NumberField(request, "attachment", 0, 1 << 30);
        auto page = NumberField(request, "page", 1, 1 << 20).value_or(1);
        auto width = NumberField(request, "width", 0, 8192).value_or(0);
        auto height = NumberField(request, "height", 0, 8192).value_or(0);
        if (!item || !file || !attachment)
            return Fail("render needs \"item\", \"attachment\" (its number) and \"file\" (the PNG to write)");
        return Done(client.RenderFaxPage(*item, static_cast<long>(*attachment), static_cast<int>(page), *file,
                                         static_cast<int>(width), static_cast<int>(height)));
    }
    if (op == "compose") {
        // "class" defaults to "IPM.Note". "attach" is optional, but when present it must be an
        // array whose entries are all strings.
        auto messageClass = TextField(request, "class").value_or("IPM.Note");
        std::vector<std::string> files;
        if (const json* attach = Field(request, "attach")) {
            if (!attach->is_array()) return Fail("\"attach\" is a list of files");
            for (const json& file : *attach) {
                if (!file.is_string()) return Fail("\"attach\" is a list of files");
                files.push_back(file.get<std::string>());
            }
        }
        return Done(client.Compose(messageClass, files));
    }
    if (op == "open-item") {
        auto item = TextField(request, "item");
        if (!item) return Fail("open-item needs \"item\": an entry id");
        return Done(client.OpenItem(*item));
    }
    if (op == "open-template") {
        auto file = TextField(request, "file");
        if (!file) return Fail("open-template needs \"file\": a form template");
        return Done(client.OpenTemplate(*file));
    }
    if (op == "form-set") {
        auto form = NumberField(request, "form", 1, 1 << 30);
        auto field = TextField(request, "field");
        const json* value = Field(request, "value");
        if (!form || !field || value == nullptr) return Fail("form-set needs \"form\", \"field\" and \"value\"");
        // The value is passed on as raw JSON of any type.
        return Done(client.SetFormField(static_cast<int>(*form), *field, *value));
    }
    if (op == "form-remove-recipient") {
        auto form = NumberField(request, "form", 1, 1 << 30);
        auto index = NumberField(request, "index", 1, 1 << 20);
        if (!form || !index) return Fail("form-remove-recipient needs \"form\" and \"index\" (from 1)");
        // index counts from 1 on the wire and is turned to 0-based here, so "index": 1 removes
        // recipient 0.
        return Done(client.RemoveRecipient(static_cast<int>(*form), static_cast<std::size_t>(*index - 1)));
    }
    if (op == "form") {
        auto form = NumberField(request, "form", 1, 1 << 30);
        auto command = TextField(request, "command");
        if (!form || !command) return Fail("form needs \"form\" and \"command\" (send, save or close)");
        return Done(client.FormCommand(static_cast<int>(*form), *command));
    }
    if (op == "menu" || op == "help") {
        auto command = TextField(request, "command");
        // Unlike the form operations above, form may be 0 here, and 0 is the default.
        auto form = NumberField(request, "form", 0, 1 << 30).value_or(0);
        if (!command) return Fail(op + " needs \"command\": a menu item's text (\"Compose/New Message\") or id");
        // Extensions() can be null, and both commands go through it.
        if (client.Extensions() == nullptr) return Fail("the client has no windows (extensions were not started)");
        return Done(op == "menu" ? client.Extensions()->Invoke(*command, static_cast<int>(form))
                                 : client.Extensions()->Help(*command, static_cast<int>(form)));
    }
    if (op == "answer") {
        const json* boxes = Field(request, "boxes");
        const json* dialogs = Field(request, "dialogs");
        // At least one of the two arrays is needed; the other may be absent.
        if ((boxes == nullptr || !boxes->is_array()) && (dialogs == nullptr || !dialogs->is_array()))
            return Fail("answer needs \"boxes\" (answers such as \"IDOK\") or \"dialogs\" (\"OK\", \"CANCEL\" or a command id)");
        std::vector<int> answers;
        // All entries are checked before any presenter is replaced, so one bad entry leaves both
        // presenters as they were.
        for (const json& box : boxes && boxes->is_array() ? *boxes : json::array()) {
            auto code = box.is_string() ? AnswerCode(box.get<std::string>()) : std::nullopt;
            if (!code) return Fail("an answer is IDOK, IDCANCEL, IDYES, IDNO, IDABORT, IDRETRY or IDIGNORE");
            answers.push_back(*code);
        }
        std::vector<ov::DialogAnswer> dialogAnswers;
        for (const json& dialog : dialogs && dialogs->is_array() ? *dialogs : json::array()) {
            ov::DialogAnswer answer;
            // A dialog answer is an integer from 0 to 65535 taken as a command id, "OK", or
            // "CANCEL"/"ESC", in any case; for example "esc" gives IDCANCEL.
            if (dialog.is_number_integer() && dialog.get<long long>() >= 0 && dialog.get<long long>() < 65536) {
                answer.command = static_cast<int>(dialog.get<long long>());
            } else if (dialog.is_string() && ov::EqualsNoCase(dialog.get<std::string>(), "OK")) {
                answer.command = IDOK;
            } else if (dialog.is_string() && (ov::EqualsNoCase(dialog.get<std::string>(), "CANCEL") ||
                                              ov::EqualsNoCase(dialog.get<std::string>(), "ESC"))) {
                answer.command = IDCANCEL;
            } else {
                return Fail("a dialog's answer is \"OK\", \"CANCEL\" or a command id");
            }
            dialogAnswers.push_back(std::move(answer));
        }
        // A presenter is replaced only when its field is present, so a request carrying only
        // "dialogs" keeps the message-box answers already given.
        if (boxes) ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter(std::move(answers)));
        if (dialogs) ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter(std::move(dialogAnswers)));
        return {{"ok", true}};
    }
    // The echoed name is cut to 60 characters.
    return Fail("unknown operation \"" + op.substr(0, 60) + "\"");
}

// Both presenters are replaced before the first line is read, with no answers given in advance.
// Returns 0 when input ends or after "quit".
int RunScriptedFrontEnd(Client& client, std::istream& in, std::ostream& out) {
    ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter());
    ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter());
    std::string line;
    bool quit = false;
    while (!quit) {
        line.clear();
        // Lines are read in bounded pieces: an endless line is refused, not kept.
        char c = 0;
        bool tooLong = false;
        bool any = false;
        // Characters past kMaxRequestBytes are still read up to the newline and then dropped, so
        // memory stays bounded and the next request starts at the right place. A last line without
        // a newline is still handled.
        while (in.get(c)) {
            any = true;
            if (c == '\n') break;
            if (line.size() >= kMaxRequestBytes) {
                tooLong = true;
                continue;
            }
            line.push_back(c);
        }
        // any is false only when not one character could be read, which means the input has ended.
        if (!any) break;
        // Blank lines get no answer, but an overlong line does, even though only its first
        // kMaxRequestBytes characters were kept.
        if (line.empty() && !tooLong) continue;
        // The record sizes are taken before the request so that only the boxes and dialogs it
        // caused are reported.
        std::size_t boxesBefore = ov::ShownMessageBoxes().size();
        std::size_t dialogsBefore = ov::ShownDialogs().size();
        Request request;
        std::string error;
        json answer;
        if (tooLong) {
            answer = Fail("a request is at most " + std::to_string(kMaxRequestBytes) + " bytes");
        } else if (!ParseRequest(line, request, error)) {
            answer = Fail(error);
        } else {
            answer = HandleRequest(client, request, &quit);
            // Only a parsed request can echo its id; an answer to a parse failure has none.
            if (!request.id.is_null()) answer["id"] = request.id;
        }
        auto boxes = ov::ShownMessageBoxes();
        if (boxes.size() > boxesBefore) {
            json shown = json::array();
            for (std::size_t n = boxesBefore; n < boxes.size(); ++n)
                shown.push_back({{"text", ov::AnsiToUtf8(boxes[n].text)},
                                 {"caption", ov::AnsiToUtf8(boxes[n].caption)},
                                 {"style", boxes[n].style},
                                 {"answer", boxes[n].answer}});
            answer["messageBoxes"] = std::move(shown);
        }
        auto dialogs = ov::ShownDialogs();
        if (dialogs.size() > dialogsBefore) {
            json shown = json::array();
            for (std::size_t n = dialogsBefore; n < dialogs.size(); ++n) {
                const ov::DialogRecord& d = dialogs[n];
                json controls = json::array();
                for (const auto& c : d.controls)
                    controls.push_back({{"id", c.id}, {"class", c.className}, {"text", ov::AnsiToUtf8(c.text)}});
                shown.push_back({{"resource", d.resourceId},
                                 {"title", ov::AnsiToUtf8(d.title)},
                                 {"rect", {d.rect.left, d.rect.top, d.rect.right, d.rect.bottom}},
                                 {"controls", std::move(controls)},
                                 {"answer", d.answer}});
            }
            answer["dialogs"] = std::move(shown);
        }
        // The replace handler substitutes invalid UTF-8 bytes instead of throwing. Each answer is
        // one line, flushed so the script can read it before it sends the next request.
        out << answer.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
    }
    return 0;
}

}  // namespace mailclient
