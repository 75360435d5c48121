// Contacts from vCard files into the address book.
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "internal.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"

namespace ovmapi {

using namespace detail;

namespace {

constexpr std::size_t kMaxInputBytes = 32u << 20;
constexpr std::size_t kMaxCards = 100000;
constexpr std::size_t kMaxMembers = 10000;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Physical lines joined into content lines: a line beginning with a blank or
// tab continues the previous one; a quoted-printable value ending in "="
// continues on the next line.
std::vector<std::string> ContentLines(std::string_view text) {
    // Physical lines come first. CR LF counts as one break, and a lone CR or a lone LF each end a
    // line. The loop also runs when start equals the size, so text ending in a break yields a
    // final empty line. ParseVCards skips that line as blank.
    std::vector<std::string> physical;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        physical.emplace_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
    std::vector<std::string> lines;
    bool softBreak = false;
    for (std::string& line : physical) {
        // A folded line loses only its first blank or tab, so "TEL;WORK;FAX:+49" followed by "  89
        // 1" becomes "TEL;WORK;FAX:+49 89 1". After a soft break the next line is appended whole.
        // A continuation that comes before any line has been kept starts a line of its own.
        if (!lines.empty() && (softBreak || (!line.empty() && (line[0] == ' ' || line[0] == '\t')))) {
            lines.back() += softBreak ? line : line.substr(1);
        } else {
            lines.push_back(std::move(line));
        }
        std::string& last = lines.back();
        // The check runs on the joined line, so a quoted-printable value can span several soft
        // breaks. The trailing "=" is removed here, before decoding, so it never reaches
        // DecodeQuotedPrintable. The parameter name is searched for anywhere in the lowered line,
        // value included.
        softBreak = !last.empty() && last.back() == '=' && Lower(last).find("quoted-printable") != std::string::npos;
        if (softBreak) last.pop_back();
    }
    return lines;
}

// Turns each "=" followed by two hex digits of either case into that byte, so "a=3Db" becomes
// "a=b". An "=" without two valid digits after it, including one at the very end, is copied as it
// stands.
std::string DecodeQuotedPrintable(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t n = 0; n < text.size(); ++n) {
        if (text[n] == '=') {
            int high = n + 1 < text.size() ? hex(text[n + 1]) : -1;
            int low = n + 2 < text.size() ? hex(text[n + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>((high << 4) | low));
                n += 2;
                continue;
            }
        }
        out.push_back(text[n]);
    }
    return out;
}

// Splits on unescaped separators and undoes the escapes.
std::vector<std::string> SplitValue(std::string_view value, char separator) {
    // Starts with one empty part, so the result is never empty and callers may read front() or [0]
    // even for an empty value. For example, "a;;b" gives "a", "", "b".
    std::vector<std::string> parts(1);
    for (std::size_t n = 0; n < value.size(); ++n) {
        char c = value[n];
        // A backslash makes the next character literal, except that n or N becomes a newline. So
        // "Big\, Small" split on ',' stays one part, "Big, Small". A backslash as the last
        // character is kept as it is.
        if (c == '\\' && n + 1 < value.size()) {
            char next = value[++n];
            parts.back().push_back(next == 'n' || next == 'N' ? '\n' : next);
        } else if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// Uses '\0' as the separator, so ordinary text is never split and only the escapes are undone.
std::string Unescape(std::string_view value) { return SplitValue(value, '\0').front(); }

// One unfolded line, split into a property name, its type-like parameters and its value.
struct ContentLine {
    std::string name;                 // lower case, without group
    std::vector<std::string> params;  // lower case, "type=fax,work" split into "fax", "work"; bare params kept
    // Set by ENCODING=QUOTED-PRINTABLE or by the bare 2.1 form. When it is set, value already
    // holds the decoded bytes.
    bool quotedPrintable = false;
    // The text after the first unquoted colon, with vCard escapes still in place. Each property
    // handler decides whether to split or unescape it.
    std::string value;
};

// Returns false only when the line has no colon outside double quotes, and ParseVCards then skips
// the line. On success every field of out is overwritten, so one ContentLine may be reused.
bool ParseContentLine(std::string_view line, ContentLine& out) {
    // The value starts after the first colon outside quotes.
    bool quoted = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t n = 0; n < line.size(); ++n) {
        // Toggling on quotes lets a quoted parameter value contain a colon without ending the
        // head.
        if (line[n] == '"') quoted = !quoted;
        if (line[n] == ':' && !quoted) {
            colon = n;
            break;
        }
    }
    if (colon == std::string_view::npos) return false;
    std::string_view head = line.substr(0, colon);
    out.value = std::string(line.substr(colon + 1));
    // The head is split on unescaped semicolons and pieces[0] is the name. A group prefix before
    // the first dot is dropped, so "item1.TEL" gives "tel".
    std::vector<std::string> pieces = SplitValue(head, ';');
    std::string name = Lower(Trim(pieces[0]));
    std::size_t dot = name.find('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    out.name = name;
    out.params.clear();
    out.quotedPrintable = false;
    // Parameters keyed "type" and bare parameters are split on commas and kept. "TYPE=WORK,FAX"
    // and the 2.1 form "WORK;FAX" both leave "work" and "fax". Parameters with any other key never
    // reach params.
    for (std::size_t n = 1; n < pieces.size(); ++n) {
        std::string param = Lower(Trim(pieces[n]));
        std::size_t equals = param.find('=');
        std::string key = equals == std::string::npos ? "" : param.substr(0, equals);
        std::string values = equals == std::string::npos ? param : param.substr(equals + 1);
        if (key == "encoding" && values == "quoted-printable") out.quotedPrintable = true;
        if (key.empty() || key == "type") {
            for (std::string& value : SplitValue(values, ',')) {
                std::string v(Trim(value));
                // Surrounding double quotes are removed from each kept value.
                if (!v.empty() && v.front() == '"' && v.back() == '"' && v.size() >= 2) v = v.substr(1, v.size() - 2);
                out.params.push_back(v);
            }
        }
        if (param == "quoted-printable") out.quotedPrintable = true;
    }
    // Decoding runs only after the colon has been found, so a decoded colon cannot move the split
    // between head and value.
    if (out.quotedPrintable) out.value = DecodeQuotedPrintable(out.value);
    return true;
}

// Compares exactly against the lowered parameters, so callers pass lower-case names.
bool HasParam(const ContentLine& line, std::string_view wanted) {
    for (const std::string& param : line.params)
        if (param == wanted) return true;
    return false;
}

}  // namespace

namespace {

// A reference to a card as groups and cards spell it: "urn:uuid:X" and "X"
// name the same card, so both UID and MEMBER lose the prefix.
std::string Reference(std::string_view member) {
    // The prefix test lowers only a copy. "URN:UUID:x" also loses its nine prefix characters,
    // while the rest keeps its letter case.
    std::string text(Trim(member));
    if (Lower(text).rfind("urn:uuid:", 0) == 0) return text.substr(9);
    return text;
}

}  // namespace

// Fills cards with the persons and groups found between BEGIN:VCARD and END:VCARD. It returns
// false with error set for oversized input, too many cards, or text with no BEGIN:VCARD. Input
// holding only blanks, tabs and line breaks returns true with no cards. cards is cleared first, so
// after a failure it may still hold the cards kept so far.
bool ParseVCards(std::string_view text, std::vector<ContactCard>& cards, std::string& error) {
    cards.clear();
    if (text.size() > kMaxInputBytes) {
        error = "the file is larger than " + std::to_string(kMaxInputBytes >> 20) + " MB";
        return false;
    }
    if (Trim(text).empty()) return true;
    std::vector<std::string> lines = ContentLines(text);
    bool inCard = false;
    bool sawCard = false;
    ContactCard card;
    bool hasFn = false, hasN = false;
    for (const std::string& raw : lines) {
        if (Trim(raw).empty()) continue;
        ContentLine line;
        if (!ParseContentLine(raw, line)) continue;
        std::string value = line.value;
        // A BEGIN starts a fresh card even if the one before had no END, so an unfinished card is
        // dropped. Lines before the first BEGIN or between an END and the next BEGIN are ignored.
        if (line.name == "begin" && Lower(Trim(value)) == "vcard") {
            inCard = true;
            sawCard = true;
            card = ContactCard{};
            hasFn = hasN = false;
            continue;
        }
        if (!inCard) continue;
        if (line.name == "end" && Lower(Trim(value)) == "vcard") {
            inCard = false;
            // Without FN, the display name comes from N as given name then surname:
            // "N:Müller;Jörg" gives "Jörg Müller". When only one of the two is set, that one is
            // used alone.
            if (!hasFn && hasN) {
                card.displayName = card.givenName;
                if (!card.surname.empty()) card.displayName += (card.displayName.empty() ? "" : " ") + card.surname;
            }
            // A card is kept only if it had FN or N and the resulting display name is not empty. A
            // card with only an e-mail address is therefore dropped without a warning.
            if ((hasFn || hasN) && !card.displayName.empty()) {
                if (cards.size() >= kMaxCards) {
                    error = "more than " + std::to_string(kMaxCards) + " cards";
                    return false;
                }
                cards.push_back(std::move(card));
            }
            continue;
        }
        // Later FN, N, ORG, UID and KIND lines overwrite earlier ones. TEL and EMAIL follow the
        // first-value rules below.
        if (line.name == "fn") {
            card.displayName = std::string(Trim(Unescape(value)));
            hasFn = true;
        } else if (line.name == "n") {
            // N puts the family name first, so "Lee;Ann;;;" gives surname "Lee" and given name
            // "Ann".
            std::vector<std::string> parts = SplitValue(value, ';');
            card.surname = std::string(Trim(parts[0]));
            if (parts.size() > 1) card.givenName = std::string(Trim(parts[1]));
            hasN = true;
        } else if (line.name == "org") {
            std::vector<std::string> parts = SplitValue(value, ';');
            card.company = std::string(Trim(parts[0]));
            if (parts.size() > 1) card.department = std::string(Trim(parts[1]));
        } else if (line.name == "tel") {
            std::string number(Trim(Unescape(value)));
            // The "tel:" URI prefix is removed only when it is written in lower case.
            if (number.rfind("tel:", 0) == 0) number = number.substr(4);
            // The first fax number, even an empty one, becomes card.fax. Up to eight non-empty
            // numbers go to faxes, with their work and home flags, for FaxSlots.
            if (HasParam(line, "fax")) {
                if (card.fax.empty()) card.fax = number;
                if (card.faxes.size() < 8 && !number.empty()) {
                    card.faxes.push_back(ContactFax{number, HasParam(line, "work"), HasParam(line, "home")});
                }
            } else if (card.telephone.empty() || HasParam(line, "work")) {
                // For voice numbers, the first number of any kind is taken. A later work number
                // replaces it unless it is also marked cell. For example, TEL;TYPE=HOME:1 then
                // TEL;TYPE=WORK,VOICE:2 leaves "2".
                if (card.telephone.empty() || !HasParam(line, "cell")) card.telephone = number;
            }
        } else if (line.name == "email") {
            // Only the first e-mail address is kept.
            if (card.email.empty()) card.email = std::string(Trim(Unescape(value)));
        } else if (line.name == "uid") {
            // Stored without a "urn:uuid:" prefix so it matches MEMBER references, which are
            // stripped the same way when linking.
            card.uid = Reference(Unescape(value));
        } else if (line.name == "kind" || line.name == "x-addressbookserver-kind") {
            // Either spelling marks a group, and any other value clears the mark. The last such
            // line decides.
            card.isGroup = Lower(Trim(value)) == "group";
        } else if (line.name == "member" || line.name == "x-addressbookserver-member") {
            // Members keep their prefix here. ImportVCardText strips it with Reference when it
            // links them.
            if (card.members.size() < kMaxMembers) card.members.emplace_back(Trim(Unescape(value)));
        }
    }
    // Reached only if no line ever named BEGIN:VCARD, so plain text is told apart from a vCard
    // file that merely has no usable cards.
    if (!sawCard) {
        error = "no BEGIN:VCARD found: not a vCard file";
        return false;
    }
    return true;
}

namespace {

// The contact address groups: display name, address type, address, entry id
// (PSETID_Address, by number).
constexpr LONG kEmail1Ids[4] = {0x8084, 0x8082, 0x8083, 0x8085};
// Each fax row uses the same order as kEmail1Ids. WriteContactItems maps these twelve right after
// the four Email1 ids, and its index arithmetic depends on that.
constexpr LONG kFaxIds[3][4] = {{0x80B4, 0x80B2, 0x80B3, 0x80B5},   // Fax1
                                {0x80C4, 0x80C2, 0x80C3, 0x80C5},   // Fax2
                                {0x80D4, 0x80D2, 0x80D3, 0x80D5}};  // Fax3
// A named property that keeps the card's UID on each contact item, so a later import finds that
// item again.
constexpr const char16_t* kUidName = u"OrvaneVCardUID";

// Which of Fax1, Fax2, Fax3 each fax number goes to: a work fax to Fax1, a
// home fax to Fax2, others to the first free of Fax1, Fax3, Fax2.
std::vector<std::pair<int, const ContactFax*>> FaxSlots(const ContactCard& card) {
    std::vector<std::pair<int, const ContactFax*>> slots;
    bool taken[3] = {false, false, false};
    auto take = [&](int slot, const ContactFax& fax) {
        taken[slot] = true;
        slots.emplace_back(slot, &fax);
    };
    std::vector<const ContactFax*> rest;
    for (const ContactFax& fax : card.faxes) {
        // First pass: the first work fax takes Fax1, and the first fax marked home but not work
        // takes Fax2. A fax marked both counts as work. Everything else waits for the second pass.
        if (fax.work && !taken[0]) {
            take(0, fax);
        } else if (fax.home && !fax.work && !taken[1]) {
            take(1, fax);
        } else {
            rest.push_back(&fax);
        }
    }
    // Leftovers fill, in card order, the first free of Fax1, Fax3, Fax2. Once all three are taken,
    // further numbers get no slot. For example, plain, home and work faxes in that order give the
    // work one Fax1, the home one Fax2 and the plain one Fax3.
    for (const ContactFax* fax : rest) {
        for (int slot : {0, 2, 1}) {
            if (!taken[slot]) {
                take(slot, *fax);
                break;
            }
        }
    }
    // The pointers refer into card.faxes, so the result must not outlive the card.
    return slots;
}

// Writes each person of the cards as a contact item; warnings for what cannot be.
HRESULT WriteContactItems(Profile& profile, const std::vector<ContactCard>& cards, ImportSummary& summary) {
    std::uint32_t store = 0;
    std::int64_t folder = 0;
    // A store without a Contacts folder is not treated as an error. The caller has already
    // committed the address book, and only a warning is added.
    if (FAILED(profile.DefaultStore(store)) || FAILED(profile.FolderByRole(store, "contacts", folder))) {
        summary.warnings.push_back("the default store has no Contacts folder: no contact items written");
        return S_OK;
    }
    std::vector<NameRecord> names;
    auto addressName = [&](LONG lid) {
        NameRecord name;
        name.guid = PSETID_Address;
        name.kind = MNID_ID;
        name.lid = lid;
        names.push_back(name);
    };
    // Names are mapped in a fixed order: four Email1 ids, twelve fax ids, then the UID name. The
    // code reads ids by position, so ids[16] is the UID property.
    for (LONG lid : kEmail1Ids) addressName(lid);
    for (const auto& group : kFaxIds)
        for (LONG lid : group) addressName(lid);
    NameRecord uidName;
    uidName.guid = PS_PUBLIC_STRINGS;
    uidName.kind = MNID_STRING;
    uidName.name = kUidName;
    names.push_back(uidName);
    std::vector<ULONG> ids;
    if (HRESULT hr = profile.MapNames(store, names, true, ids); FAILED(hr)) return hr;
    const ULONG uidTag = PROP_TAG(PT_STRING8, ids[16]);

    std::vector<MessageRecord> existing;
    // Existing items are listed once, before any save, and matched by the UID property to decide
    // between replacing an item and adding one.
    if (HRESULT hr = profile.FolderMessages(folder, existing, false); FAILED(hr)) return hr;
    for (const ContactCard& card : cards) {
        // Groups, and persons with neither a fax nor an e-mail address, get no contact item.
        if (card.isGroup || (card.faxes.empty() && card.email.empty())) continue;
        MessageRecord record;
        record.store = store;
        record.folder = folder;
        if (!card.uid.empty()) {
            // If several items carry the UID, the last one in the listing wins. Without a match,
            // record.id keeps its default.
            for (const MessageRecord& item : existing) {
                if (AnsiOf(item.props, uidTag) == card.uid) record.id = item.id;
            }
        }
        PropMap& props = record.props;
        // Converted once and reused for the subject and for every address group's display name.
        const std::string displayName = ov::Utf8ToAnsi(card.displayName);
        auto put = [&](ULONG tag, const std::string& utf8) {
            if (!utf8.empty()) Put(props, StringProp(tag, ov::Utf8ToAnsi(utf8)));
        };
        Put(props, StringProp(PR_MESSAGE_CLASS_A, "IPM.Contact"));
        Put(props, StringProp(PR_DISPLAY_NAME_A, displayName));
        Put(props, StringProp(PR_SUBJECT_A, displayName));
        put(PR_GIVEN_NAME_A, card.givenName);
        put(PR_SURNAME_A, card.surname);
        put(PR_COMPANY_NAME_A, card.company);
        put(PR_DEPARTMENT_NAME_A, card.department);
        put(PR_BUSINESS_TELEPHONE_NUMBER_A, card.telephone);
        put(PR_BUSINESS_FAX_NUMBER_A, card.fax);
        put(uidTag, card.uid);
        // Fills one address group with display name, address type and address. It adds a one-off
        // entry id built from the same three texts converted to UTF-16.
        auto group = [&](const ULONG* groupIds, const std::string& type, const std::string& utf8Address) {
            const std::string address = ov::Utf8ToAnsi(utf8Address);
            Put(props, StringProp(PROP_TAG(PT_STRING8, groupIds[0]), displayName));
            Put(props, StringProp(PROP_TAG(PT_STRING8, groupIds[1]), type));
            Put(props, StringProp(PROP_TAG(PT_STRING8, groupIds[2]), address));
            Put(props, BinaryProp(PROP_TAG(PT_BINARY, groupIds[3]),
                                  BuildOneOff(ov::AnsiToUtf16(displayName), ov::AnsiToUtf16(type),
                                              ov::AnsiToUtf16(address), false, false)));
        };
        if (!card.email.empty()) group(&ids[0], "SMTP", card.email);
        // Slot s uses ids[4 + 4 * s]: Fax1 is ids[4..7], Fax2 is ids[8..11] and Fax3 is
        // ids[12..15].
        for (const auto& [slot, fax] : FaxSlots(card)) group(&ids[4 + 4 * static_cast<std::size_t>(slot)], "FAX", fax->number);
        // A failed save stops the loop and returns its result, and items saved before it remain.
        if (HRESULT hr = profile.SaveMessage(record); FAILED(hr)) return hr;
        ++summary.contactMessages;
    }
    return S_OK;
}

}  // namespace

// Parses the text, then writes its persons and groups into the named address-book container in one
// database transaction. Contact items are written after that. summary is reset first and collects
// the counts and warnings.
HRESULT ImportVCardText(std::string_view text, std::string_view containerName, ImportSummary& summary) {
    summary = ImportSummary{};
    std::vector<ContactCard> cards;
    std::string error;
    // A parse failure writes nothing and passes the parser's error on as the only warning.
    if (!ParseVCards(text, cards, error)) {
        summary.warnings.push_back(error);
        return MAPI_E_CORRUPT_DATA;
    }
    return Guarded([&]() -> HRESULT {
        ProfilePtr profile;
        if (HRESULT hr = Profile::Open(profile, error); FAILED(hr)) {
            summary.warnings.push_back(error);
            return hr;
        }
        Database& db = profile->Db();
        Transaction transaction(db);
        if (!transaction.Begun()) return db.ErrorResult();
        std::string container = containerName.empty() ? "Contacts" : std::string(containerName);
        // The lowest id wins when several containers share the name.
        Statement find = db.Prepare("SELECT id FROM ab_containers WHERE name = ? ORDER BY id LIMIT 1");
        if (find.Bind(1, container).Step() != SQLITE_ROW) {
            summary.warnings.push_back("no address-book container named \"" + container + "\"");
            return MAPI_E_NOT_FOUND;
        }
        std::int64_t containerId = find.Int(0);

        std::map<std::string, std::int64_t> byUid;    // references to entries of this file or earlier imports
        std::map<std::string, std::int64_t> byEmail;  // "mailto:" references
        std::vector<std::pair<const ContactCard*, std::int64_t>> groups;
        // Updates or inserts an entry keyed on container, UID and object type. A card with a UID
        // replaces the entry an earlier import made in the same container, while a card without
        // one always adds a new entry. On both paths the display_name and email columns are filled
        // from AbNamesOf(props).
        auto store = [&](const ContactCard& card, ULONG objectType, const PropMap& props, std::int64_t& id) -> HRESULT {
            id = 0;
            if (!card.uid.empty()) {
                Statement existing = db.Prepare(
                    "SELECT id FROM ab_entries WHERE container_id = ? AND uid = ? AND object_type = ? LIMIT 1");
                if (existing.Bind(1, containerId).Bind(2, card.uid).Bind(3, objectType).Step() == SQLITE_ROW)
                    id = existing.Int(0);
            }
            AbNames names = AbNamesOf(props);
            if (id != 0) {
                Statement update =
                    db.Prepare("UPDATE ab_entries SET props = ?, display_name = ?, email = ? WHERE id = ?");
                update.BindBlob(1, SerializeProps(props)).Bind(2, names.displayName).Bind(3, names.email).Bind(4, id);
                if (update.Step() != SQLITE_DONE) return db.ErrorResult();
                return S_OK;
            }
            Statement insert = db.Prepare(
                "INSERT INTO ab_entries(container_id, object_type, uid, props, display_name, email) VALUES(?, ?, ?, ?, ?, ?)");
            insert.Bind(1, containerId).Bind(2, objectType).Bind(3, card.uid).BindBlob(4, SerializeProps(props));
            insert.Bind(5, names.displayName).Bind(6, names.email);
            if (insert.Step() != SQLITE_DONE) return db.ErrorResult();
            id = db.LastInsertId();
            return S_OK;
        };
        // First pass: every entry is stored before any membership is linked, so members resolve
        // whatever order the cards came in.
        for (const ContactCard& card : cards) {
            PropMap props;
            Put(props, StringProp(PR_DISPLAY_NAME_A, ov::Utf8ToAnsi(card.displayName)));
            if (card.isGroup) {
                Put(props, StringProp(PR_ADDRTYPE_A, "MAPIPDL"));
                std::int64_t id = 0;
                if (HRESULT hr = store(card, MAPI_DISTLIST, props, id); FAILED(hr)) return hr;
                groups.emplace_back(&card, id);
                if (!card.uid.empty()) byUid[card.uid] = id;
                ++summary.distributionLists;
                continue;
            }
            auto put = [&](ULONG tag, const std::string& utf8) {
                if (!utf8.empty()) Put(props, StringProp(tag, ov::Utf8ToAnsi(utf8)));
            };
            put(PR_GIVEN_NAME_A, card.givenName);
            put(PR_SURNAME_A, card.surname);
            put(PR_COMPANY_NAME_A, card.company);
            put(PR_DEPARTMENT_NAME_A, card.department);
            put(PR_BUSINESS_TELEPHONE_NUMBER_A, card.telephone);
            put(PR_BUSINESS_FAX_NUMBER_A, card.fax);
            // The fax number is preferred as the entry's address, and e-mail is used only without
            // one. Persons with neither get a warning and no entry, so no list can name them.
            if (!card.fax.empty()) {
                put(PR_ADDRTYPE_A, "FAX");
                put(PR_EMAIL_ADDRESS_A, card.fax);
            } else if (!card.email.empty()) {
                put(PR_ADDRTYPE_A, "SMTP");
                put(PR_EMAIL_ADDRESS_A, card.email);
            } else {
                summary.warnings.push_back("\"" + card.displayName + "\" has no fax number or e-mail address: left out");
                continue;
            }
            std::int64_t id = 0;
            if (HRESULT hr = store(card, MAPI_MAILUSER, props, id); FAILED(hr)) return hr;
            // A later card with the same UID or e-mail address overwrites the earlier map entry.
            if (!card.uid.empty()) byUid[card.uid] = id;
            if (!card.email.empty()) byEmail[Lower(card.email)] = id;
            ++summary.mailUsers;
        }

        // Membership, refusing any that would make a list contain itself.
        std::function<bool(std::int64_t, std::int64_t, unsigned)> reaches = [&](std::int64_t from, std::int64_t to,
                                                                                unsigned depth) -> bool {
            // Walks stored memberships depth first and returns true if `to` can be reached from
            // `from`. Adding memberId to listId is refused when listId is reachable from memberId.
            // That check also covers a list naming itself.
            if (from == to) return true;
            if (depth > 256) return true;  // deeper than any sane nesting: treat as a loop
            Statement members = db.Prepare("SELECT member_id FROM ab_members WHERE list_id = ?");
            members.Bind(1, from);
            std::vector<std::int64_t> next;
            while (members.Step() == SQLITE_ROW) next.push_back(members.Int(0));
            for (std::int64_t member : next)
                if (reaches(member, to, depth + 1)) return true;
            return false;
        };
        // All old memberships of this file's lists are removed before any are added. A reimport
        // therefore replaces them, and stale links cannot cause refusals. Memberships added in the
        // next loop count for later checks. In the test data Team gets Ann and Inner first, so
        // Inner's member Team is refused, because Team already reaches Inner.
        for (const auto& [card, listId] : groups) {
            Statement clear = db.Prepare("DELETE FROM ab_members WHERE list_id = ?");
            if (clear.Bind(1, listId).Step() != SQLITE_DONE) return db.ErrorResult();
        }
        for (const auto& [card, listId] : groups) {
            // Positions count only added members, so they run 0, 1, 2 without gaps even when
            // members are skipped.
            std::int64_t position = 0;
            for (const std::string& member : card->members) {
                std::string reference = Reference(member);
                std::int64_t memberId = 0;
                // "mailto:" members match this file's e-mail addresses, ignoring case. Other
                // references are looked up among this file's UIDs first, then among entries of any
                // container.
                if (Lower(reference).rfind("mailto:", 0) == 0) {
                    auto found = byEmail.find(Lower(reference.substr(7)));
                    if (found != byEmail.end()) memberId = found->second;
                } else if (auto found = byUid.find(reference); found != byUid.end()) {
                    memberId = found->second;
                } else {
                    // Earlier imports may have kept the prefix on the UID.
                    Statement existing = db.Prepare(
                        "SELECT id FROM ab_entries WHERE uid = ? OR uid = 'urn:uuid:' || ? ORDER BY id LIMIT 1");
                    if (existing.Bind(1, reference).Bind(2, reference).Step() == SQLITE_ROW) memberId = existing.Int(0);
                }
                // An unmatched member gets a warning and is skipped, and the list is stored
                // anyway.
                if (memberId == 0) {
                    summary.warnings.push_back("list \"" + card->displayName + "\": member " + member + " not found");
                    continue;
                }
                if (reaches(memberId, listId, 0)) {
                    summary.warnings.push_back("list \"" + card->displayName + "\": member " + member +
                                               " would make the list contain itself: left out");
                    continue;
                }
                Statement add = db.Prepare("INSERT INTO ab_members(list_id, position, member_id) VALUES(?, ?, ?)");
                if (add.Bind(1, listId).Bind(2, position++).Bind(3, memberId).Step() != SQLITE_DONE) return db.ErrorResult();
            }
        }
        // The address-book changes are committed before contact items are written, so a failure
        // there leaves them committed.
        if (HRESULT hr = transaction.Commit(); FAILED(hr)) return hr;
        return WriteContactItems(*profile, cards, summary);
    });
}

// Reads a whole file and hands it to ImportVCardText. Missing, oversized and unreadable files each
// return their own MAPI error with a warning.
HRESULT ImportVCardFile(const std::filesystem::path& file, std::string_view containerName, ImportSummary& summary) {
    summary = ImportSummary{};
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        summary.warnings.push_back("cannot read " + file.string() + ": " + ec.message());
        return MAPI_E_NOT_FOUND;
    }
    // Checked before reading, so an oversized file is never loaded into memory.
    if (size > kMaxInputBytes) {
        summary.warnings.push_back(file.string() + " is larger than 32 MB");
        return MAPI_E_TOO_BIG;
    }
    // Binary mode keeps CR LF pairs intact for ContentLines.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        summary.warnings.push_back("cannot open " + file.string());
        return MAPI_E_NO_ACCESS;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // ImportVCardText resets summary again. Only the early returns above leave their warnings in
    // it.
    return ImportVCardText(text.str(), containerName, summary);
}

}  // namespace ovmapi
