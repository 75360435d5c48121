// The SMTP transport: settings, the queue, the sender and the inbound road.
//
// The queue is a table of the profile database, one row per submitted
// message: queued, sending (claimed by a process, with its pid and the time
// of the claim) or failed. Claims are taken inside BEGIN IMMEDIATE
// transactions, so several senders in several processes never take the same
// row; a claim whose process is gone, or that is older than a delivery can
// take, is taken over, so a sender killed in the middle of a delivery loses
// nothing. Every attempt at one message carries the same Message-ID: when a
// sender dies after the server took the message but before the row was
// settled, the one copy that can arrive twice is recognisable as such.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>

#include "ovmapi/mime.h"
#include "ovmapi/provider.h"
#include "ovmapi/smtp.h"
#include "ovplatform/password.h"
#include "ovplatform/platform.h"
#include "ovtnef/tnef.h"
#include "smtp_internal.h"

namespace ovmapi {

namespace detail {

namespace {

namespace mf = ov::msgfile;

// A 'sending' claim older than this is taken over in Claim even when its process is still alive.
// 600 seconds is twice the 300-second total timeout that Send gives curl, so a live delivery
// finishes or fails well before its claim can be taken over.
constexpr std::int64_t kClaimLeaseSeconds = 600;
// The queue row's mime id, with a trailing NUL, goes under this tag into the TNEF part. Every
// attempt at one message therefore carries the same key as its Message-ID header.
constexpr ULONG kPrTnefCorrelationKey = PROP_TAG(PT_BINARY, 0x007F);
// Holds the server's reply in the non-delivery report that SaveReport files.
constexpr ULONG kPrReportText = PROP_TAG(PT_STRING8, 0x1001);

// Created by EnsureTables whenever settings are read and whenever WithProfile opens the profile;
// IF NOT EXISTS makes repeats harmless. transport_settings keeps every setting as a string.
// smtp_queue is keyed by the message's id in messages; state is 'queued', 'sending' or 'failed',
// and next_attempt and claimed_at are Unix seconds as given by Now.
const char* const kTables = R"sql(
CREATE TABLE IF NOT EXISTS transport_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS smtp_queue(
  message_id INTEGER PRIMARY KEY, state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', mime_id TEXT NOT NULL,
  claimed_pid INTEGER NOT NULL DEFAULT 0, claimed_at INTEGER NOT NULL DEFAULT 0);
)sql";

// Whole Unix seconds; every time column of the queue is written and compared in these units.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool EnsureTables(Database& db) { return db.Exec(kTables); }

// Accepts 1 to 254 bytes containing an '@'. It refuses spaces, control bytes, DEL and the
// characters <, >, comma, semicolon and double quote. Send puts each address between angle
// brackets as it stands.
bool SafeAddress(std::string_view address) {
    if (address.empty() || address.size() > 254) return false;
    for (char c : address) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') return false;
    }
    return address.find('@') != std::string_view::npos;
}

// Refuses bytes below 0x20 and DEL; an empty text passes.
bool SafeText(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// Starts from default settings and ignores unknown keys. The port goes through atoi, so a
// non-number reads as 0. retry_seconds is raised to at least 1, and the password is unscrambled as
// it is read.
HRESULT ReadSettings(Database& db, TransportSettings& settings) {
    settings = {};
    if (!EnsureTables(db)) return db.ErrorResult();
    Statement query = db.Prepare("SELECT key, value FROM transport_settings");
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
        std::string key = query.Text(0);
        std::string value = query.Text(1);
        if (key == "kind") settings.kind = value;
        else if (key == "server") settings.server = value;
        else if (key == "port") settings.port = std::atoi(value.c_str());
        else if (key == "require_tls") settings.requireTls = value == "1";
        else if (key == "ca_file") settings.caFile = value;
        else if (key == "user") settings.user = value;
        else if (key == "password") settings.password = ov::UnscramblePassword(value);
        else if (key == "sender") settings.sender = value;
        else if (key == "gateway") settings.gateway = value;
        else if (key == "retry_seconds") settings.retrySeconds = std::max(1, std::atoi(value.c_str()));
    }
    // A step that ends in anything other than SQLITE_DONE reports the database error, even if some
    // keys were already read.
    return rc == SQLITE_DONE ? S_OK : db.ErrorResult();
}

// ------------------------------------------------------------------ curl
std::once_flag curlOnce;

// Cursor over the mail text for ReadUpload. The string it points at must live until
// curl_easy_perform returns.
struct Upload {
    const std::string* data;
    std::size_t offset = 0;
};

// curl's read callback copies as much of the rest of the mail as fits in size times count bytes. A
// 10000-byte mail read with a 4096-byte buffer gives 4096, 4096, 1808 and then 0, and the 0 ends
// the upload.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, upload->data->size() - upload->offset);
    std::memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// kTemporary puts the row back with a backoff; kPermanent marks it failed, makes the message
// unsent again and files a report.
enum class Outcome { kSent, kTemporary, kPermanent };

// One curl handle is reused for every message of a Pass. The global curl initialisation runs once
// per process through call_once. Copying is deleted because the destructor frees the handle.
struct Sender {
    TransportSettings settings;
    CURL* curl = nullptr;

    explicit Sender(TransportSettings s) : settings(std::move(s)) {
        std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl = curl_easy_init();
    }
    ~Sender() {
        if (curl) curl_easy_cleanup(curl);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // A handle that could not be created counts as temporary, so the message stays queued.
    Outcome Send(const std::string& mail, const std::vector<std::string>& recipients, std::string& reply) {
        if (!curl) {
            reply = "cannot start a mail session";
            return Outcome::kTemporary;
        }
        std::string url = "smtp://" + settings.server + ":" + std::to_string(settings.port);
        std::string from = "<" + settings.sender + ">";
        curl_slist* rcpt = nullptr;
        // Each recipient is wrapped in angle brackets; the list is freed after the transfer.
        for (const std::string& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
        Upload upload{&mail};
        char errorText[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        // Keeps curl from using signals for its timeouts.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Ten seconds to connect and 300 seconds for the whole exchange; kClaimLeaseSeconds is set
        // against the second value.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        // STARTTLS whenever the server offers it, and then with the server's
        // certificate verified; required, no mail goes without it.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, settings.requireTls ? static_cast<long>(CURLUSESSL_ALL)
                                                                   : static_cast<long>(CURLUSESSL_TRY));
        // The peer's certificate and its host name are both checked; caFile, when set, replaces
        // the default certificate bundle.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
        // Credentials are sent only when a user is configured.
        if (!settings.user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, settings.user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
        }
        CURLcode rc = curl_easy_perform(curl);
        long code = 0;
        // The last SMTP reply code, or 0 when the server never answered.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // The list is unhooked from the reused handle before it is freed, so the next Send does
        // not find a freed list on the handle.
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
        curl_slist_free_all(rcpt);
        if (rc == CURLE_OK) return Outcome::kSent;
        // The reply never carries the password: curl's texts name the step.
        reply = std::string(curl_easy_strerror(rc)) + (errorText[0] ? std::string(": ") + errorText : "");
        if (code > 0) reply += " (server reply " + std::to_string(code) + ")";
        // Only a 5xx reply is permanent. A 550 is refused for good, a 451 is retried, and a
        // refused connection, which has code 0, is retried.
        return code >= 500 && code < 600 ? Outcome::kPermanent : Outcome::kTemporary;
    }
};

// ----------------------------------------------------------------- queue
bool ProcessAlive(std::int64_t pid) {
    // Signal 0 only probes. EPERM means the process exists but belongs to another user. A pid of 0
    // or below is treated as gone, because kill would otherwise address a process group.
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Builds "<" plus sixteen random hex digits, a dot, the message id, "@" and the sender's domain,
// followed by ">". With an empty sender, find gives npos, npos + 1 wraps to 0, the domain comes
// out empty and the fallback domain is used.
std::string NewMimeId(std::int64_t message, const std::string& sender) {
    std::random_device device;
    char text[96];
    std::string domain = sender.substr(sender.find('@') + 1);
    std::snprintf(text, sizeof text, "<%08x%08x.%lld@", device(), device(), static_cast<long long>(message));
    return text + (domain.empty() ? std::string("orvane") : domain) + ">";
}

// Takes the next due message (or the one asked for); 0 when none.
HRESULT Claim(Profile& profile, bool ignoreBackoff, std::int64_t only, std::int64_t& claimed, unsigned& waiting) {
    // waiting counts every row left behind in this scan. Pass hands report.waiting in on every
    // call, so the report keeps the count from the last scan.
    claimed = 0;
    waiting = 0;
    Database& db = profile.Db();
    Transaction transaction(db);
    if (!transaction.Begun()) return db.ErrorResult();
    Statement query = db.Prepare(
        "SELECT message_id, state, next_attempt, claimed_pid, claimed_at FROM smtp_queue "
        "WHERE state IN ('queued', 'sending') ORDER BY next_attempt, message_id");
    const std::int64_t now = Now();
    const std::int64_t self = ::getpid();
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
        std::int64_t id = query.Int(0);
        std::string state = query.Text(1);
        // A queued row is due when its next_attempt has come, or at once with ignoreBackoff. A
        // sending row is due only when it is not this process's own and its process is gone or its
        // claim is older than the lease. A row this process already holds is never taken again
        // here.
        bool due = state == "queued" ? (ignoreBackoff || query.Int(2) <= now)
                                     : (query.Int(3) != self && (!ProcessAlive(query.Int(3)) ||
                                                                 now - query.Int(4) > kClaimLeaseSeconds));
        // Rows are scanned in order of next_attempt, then message_id. The first due row that
        // passes the only filter is claimed, and each later row is counted as waiting.
        if (!due || (only != 0 && id != only) || claimed != 0) {
            ++waiting;
            continue;
        }
        claimed = id;
    }
    if (rc != SQLITE_DONE) return db.ErrorResult();
    if (claimed == 0) return S_OK;
    // The claim is written in the same transaction as the scan, so no other sender can take the
    // row between the two.
    Statement update = db.Prepare("UPDATE smtp_queue SET state = 'sending', claimed_pid = ?, claimed_at = ? WHERE message_id = ?");
    if (update.Bind(1, self).Bind(2, now).Bind(3, claimed).Step() != SQLITE_DONE) return db.ErrorResult();
    return transaction.Commit();
}

// Binds the values to placeholders 1, 2, 3 and so on in order, integers and strings alike. It is
// true only when the statement runs to completion.
bool Exec(Database& db, std::string_view sql, const std::vector<std::variant<std::int64_t, std::string>>& values) {
    Statement statement = db.Prepare(sql);
    int index = 1;
    for (const auto& v : values) {
        if (const auto* i = std::get_if<std::int64_t>(&v)) statement.Bind(index++, *i);
        else statement.Bind(index++, std::get<std::string>(v));
    }
    return statement.Step() == SQLITE_DONE;
}

// The envelope: the fax gateway for fax recipients, the address itself for
// mail recipients.
std::vector<std::string> Envelope(const MessageRecord& record, const TransportSettings& settings) {
    // With an SMTP recipient a@x and a fax recipient, the envelope is {gateway, a@x}. With no
    // recipients it is {gateway}. Duplicate addresses are sent once.
    std::vector<std::string> to;
    bool fax = false;
    for (const PropMap& recipient : record.recipients) {
        std::string type = AnsiOf(recipient, PR_ADDRTYPE_A).value_or("");
        std::string address = AnsiOf(recipient, PR_EMAIL_ADDRESS_A).value_or("");
        // The address type is matched as "SMTP" or "smtp" only. An SMTP recipient whose address
        // SafeAddress refuses is routed like a fax recipient.
        if ((type == "SMTP" || type == "smtp") && SafeAddress(address)) {
            if (std::find(to.begin(), to.end(), address) == to.end()) to.push_back(address);
        } else {
            fax = true;
        }
    }
    // The gateway goes first because DeliverClaimed uses the front entry as the To header.
    if (fax || to.empty()) to.insert(to.begin(), settings.gateway);
    return to;
}

// Files a non-delivery report in the inbox of the original message's store. The subject is
// prefixed with "Undeliverable: ", and flags of 0 leave the report unread.
HRESULT SaveReport(Profile& profile, const MessageRecord& original, const std::string& reply) {
    std::int64_t inbox = 0;
    if (HRESULT hr = profile.FolderByRole(original.store, "inbox", inbox); FAILED(hr)) return hr;
    std::string subject = AnsiOf(original.props, PR_SUBJECT_A).value_or("");
    MessageRecord report;
    report.store = original.store;
    report.folder = inbox;
    std::string text = "The mail server refused the message \"" + subject + "\".\r\n" + reply + "\r\n";
    Put(report.props, StringProp(PR_MESSAGE_CLASS_A, "REPORT.IPM.Note.NDR"));
    Put(report.props, StringProp(PR_SUBJECT_A, "Undeliverable: " + subject));
    Put(report.props, StringProp(PR_BODY_A, text));
    Put(report.props, StringProp(kPrReportText, reply));
    Put(report.props, TimeProp(PR_MESSAGE_DELIVERY_TIME, NowFileTime()));
    Put(report.props, LongProp(PR_MESSAGE_FLAGS, 0));
    return profile.SaveMessage(report);
}

// Delivers one claimed message and settles its row.
HRESULT DeliverClaimed(Profile& profile, Sender& sender, std::int64_t messageId, DeliveryReport& report) {
    Database& db = profile.Db();
    std::string mimeId;
    int attempts = 0;
    {
        // Reads the row that Claim just took; a missing row ends the call with the database error.
        Statement query = db.Prepare("SELECT mime_id, attempts FROM smtp_queue WHERE message_id = ?");
        if (query.Bind(1, messageId).Step() != SQLITE_ROW) return db.ErrorResult();
        mimeId = query.Text(0);
        attempts = static_cast<int>(query.Int(1));
    }
    MessageRecord record;
    HRESULT loaded = profile.LoadMessage(messageId, record);
    // The row is deleted and the call succeeds, so Pass moves on to the next message.
    if (loaded == MAPI_E_NOT_FOUND) {
        // Deleted from the Outbox meanwhile: nothing left to send.
        Exec(db, "DELETE FROM smtp_queue WHERE message_id = ?", {messageId});
        return S_OK;
    }
    if (FAILED(loaded)) return loaded;
    // The mail is built in memory: large values are read in whole.
    if (HRESULT hr = MaterializeLargeValues(db, record.props); FAILED(hr)) return hr;
    for (auto& [number, attachment] : record.attachments)
        if (HRESULT hr = MaterializeLargeValues(db, attachment); FAILED(hr)) return hr;

    mf::Message file;
    // submission is true, so FileProps adds what a submission sets; the returned properties go to
    // FinishSubmission once the server has taken the mail.
    PropMap props = FileProps(profile, record, true, file);
    std::string correlator = mimeId;
    correlator.push_back('\0');
    file.properties.push_back({kPrTnefCorrelationKey, mf::Bytes(correlator.begin(), correlator.end())});
    ov::tnef::WriteOptions tnefOptions;
    tnefOptions.codePage = ov::SystemCodePage();
    mf::Bytes tnef;
    // A TNEF part that cannot be built is permanent, because retrying the same message would fail
    // the same way.
    mf::Status built = ov::tnef::BuildTnef(file, tnef, tnefOptions);

    std::string reply;
    Outcome outcome;
    if (!built.ok()) {
        reply = "cannot write the message's TNEF part: " + built.message;
        outcome = Outcome::kPermanent;
    } else {
        mime::OutgoingMail mail;
        mail.from = sender.settings.sender;
        std::vector<std::string> envelope = Envelope(record, sender.settings);
        mail.to = envelope.front();
        mail.subject = AnsiOf(record.props, PR_SUBJECT_A).value_or("");
        mail.charset = mime::CharsetOfCodePage(ov::SystemCodePage());
        mail.messageId = mimeId;
        // Date is taken anew on each attempt, while Message-ID stays the row's mime id.
        mail.date = mime::MailDate(Now());
        mail.body = AnsiOf(record.props, PR_BODY_A).value_or("");
        mail.tnef.assign(tnef.begin(), tnef.end());
        outcome = sender.Send(mime::BuildMail(mail), envelope, reply);
    }

    if (outcome == Outcome::kSent) {
        // The move out of the Outbox and the deletion of the queue row happen in one transaction.
        // A failure there returns an error and leaves the row in 'sending' under this process's
        // pid until the lease runs out.
        HRESULT hr = FinishSubmission(profile, record, props, [&] {
            return Exec(db, "DELETE FROM smtp_queue WHERE message_id = ?", {messageId});
        });
        if (FAILED(hr)) return hr;
        ++report.sent;
        return S_OK;
    }
    if (outcome == Outcome::kTemporary) {
        // The delay is retrySeconds doubled per earlier attempt, with the shift capped at 12, and
        // is at most an hour. With retrySeconds 60: attempt 0 waits 60 seconds, attempt 3 waits
        // 480, and attempt 6 gives 3840, which is cut to 3600.
        std::int64_t delay = std::min<std::int64_t>(3600, static_cast<std::int64_t>(sender.settings.retrySeconds)
                                                              << std::min(attempts, 12));
        if (!Exec(db,
                  "UPDATE smtp_queue SET state = 'queued', attempts = attempts + 1, next_attempt = ?, "
                  "last_error = ?, claimed_pid = 0 WHERE message_id = ?",
                  {Now() + delay, reply, messageId}))
            return db.ErrorResult();
        ++report.deferred;
        return S_OK;
    }
    // Refused for good: the message is unsent again, in the Outbox, with a
    // report that says why.
    {
        Transaction transaction(db);
        if (!transaction.Begun()) return db.ErrorResult();
        PropMap stored = record.props;
        LONG flags = LongOf(stored, PR_MESSAGE_FLAGS).value_or(0);
        // UNSENT is set and SUBMIT is cleared, so the message is an ordinary unsent one in the
        // Outbox again.
        Put(stored, LongProp(PR_MESSAGE_FLAGS, (flags | MSGFLAG_UNSENT) & ~static_cast<LONG>(MSGFLAG_SUBMIT)));
        Statement update = db.Prepare("UPDATE messages SET props = ? WHERE id = ?");
        // The message's flags and the row's 'failed' state are written in one transaction.
        if (update.BindBlob(1, SerializeProps(stored)).Bind(2, messageId).Step() != SQLITE_DONE ||
            !Exec(db,
                  "UPDATE smtp_queue SET state = 'failed', attempts = attempts + 1, last_error = ?, claimed_pid = 0 "
                  "WHERE message_id = ?",
                  {reply, messageId}))
            return db.ErrorResult();
        if (HRESULT hr = transaction.Commit(); FAILED(hr)) return hr;
    }
    ++report.failed;
    // The report is saved after the commit, so a failure to save it still leaves the row failed
    // and counted.
    return SaveReport(profile, record, reply);
}

// A limit of 0 means no limit. The loop ends when Claim finds nothing due, after the one asked-for
// message when only is set, or at the first error; messages settled before an error stay settled.
HRESULT Pass(Profile& profile, const TransportSettings& settings, const DeliveryOptions& options, std::int64_t only,
             DeliveryReport& report) {
    Sender sender(settings);
    unsigned done = 0;
    while (options.limit == 0 || done < options.limit) {
        std::int64_t claimed = 0;
        if (HRESULT hr = Claim(profile, options.ignoreBackoff, only, claimed, report.waiting); FAILED(hr)) return hr;
        if (claimed == 0) break;
        if (HRESULT hr = DeliverClaimed(profile, sender, claimed, report); FAILED(hr)) return hr;
        ++done;
        if (options.progress) options.progress("message " + std::to_string(claimed) + " settled");
        if (only != 0) break;
    }
    return S_OK;
}

// ------------------------------------------------------------------ fetch
std::optional<Prop> FromFileProperty(const mf::Property& p) {
    // Integers, booleans and file times go to i, text and binary go to bytes, and lists go to
    // multi. A tag whose type IsSupportedType refuses is dropped.
    Prop out;
    out.tag = p.tag;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
                          std::is_same_v<T, std::int64_t>)
                out.i = v;
            else if constexpr (std::is_same_v<T, bool>) out.i = v ? 1 : 0;
            else if constexpr (std::is_same_v<T, double>) out.d = v;
            else if constexpr (std::is_same_v<T, mf::FileTime>) out.i = static_cast<std::int64_t>(v.ticks);
            else if constexpr (std::is_same_v<T, std::string>) out.bytes = v;
            else if constexpr (std::is_same_v<T, std::u16string>) out.bytes = Utf16Bytes(v);
            else if constexpr (std::is_same_v<T, mf::Bytes>) out.bytes.assign(v.begin(), v.end());
            else if constexpr (std::is_same_v<T, mf::Guid>) {
                auto b = v.ToBytes();
                out.bytes.assign(b.begin(), b.end());
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) out.multi = v;
            else if constexpr (std::is_same_v<T, std::vector<std::u16string>>) {
                for (const auto& s : v) out.multi.push_back(Utf16Bytes(s));
            } else if constexpr (std::is_same_v<T, std::vector<mf::Bytes>>) {
                for (const auto& b : v) out.multi.emplace_back(b.begin(), b.end());
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                for (std::int32_t n : v) {
                    std::string le(4, '\0');
                    // Each 32-bit value becomes four little-endian bytes: 258 becomes 02 01 00 00.
                    for (int k = 0; k < 4; ++k) le[k] = static_cast<char>(static_cast<std::uint32_t>(n) >> (8 * k));
                    out.multi.push_back(le);
                }
            }
        },
        p.value);
    if (!IsSupportedType(PROP_TYPE(out.tag))) return std::nullopt;
    return out;
}

// The record's properties with named ids mapped to this store's ids.
void ToStoreProps(const mf::PropertyList& list, const std::map<std::uint16_t, ULONG>& ids, PropMap& out) {
    // A property whose id is in the named range keeps only a store id found in ids; a named id
    // with no mapping is dropped.
    for (const mf::Property& p : list) {
        std::optional<Prop> prop = FromFileProperty(p);
        if (!prop) continue;
        std::uint16_t id = mf::TagId(p.tag);
        if (id >= mf::kFirstNamedId) {
            auto mapped = ids.find(id);
            if (mapped == ids.end()) continue;
            prop->tag = PROP_TAG(PROP_TYPE(prop->tag), mapped->second);
        }
        Put(out, std::move(*prop));
    }
}

HRESULT FileMail(Profile& profile, const std::string& bytes, bool& withTnef, std::string& why) {
    withTnef = false;
    mime::IncomingMail mail;
    // MAPI_E_CORRUPT_DATA with why filled in marks a mail the caller may skip; other errors come
    // from the profile.
    if (!mime::ParseMail(bytes, mail, why)) return MAPI_E_CORRUPT_DATA;
    std::uint32_t store = 0;
    if (HRESULT hr = profile.DefaultStore(store); FAILED(hr)) return hr;
    MessageRecord record;
    record.store = store;
    if (HRESULT hr = profile.FolderByRole(store, "inbox", record.folder); FAILED(hr)) return hr;
    mf::Message file;
    if (mail.hasTnef) {
        mf::Status status = ov::tnef::ReadTnef(std::span(reinterpret_cast<const std::uint8_t*>(mail.tnef.data()),
                                                         mail.tnef.size()),
                                               file);
        if (!status.ok()) {
            why = "its TNEF part cannot be read: " + status.message;
            return MAPI_E_CORRUPT_DATA;
        }
        withTnef = true;
    }
    // Each named property of the TNEF part becomes a NameRecord, in the same order as
    // file.namedProperties.
    std::vector<NameRecord> names;
    for (const mf::NamedProperty& named : file.namedProperties) {
        NameRecord name;
        auto guid = named.propertySet.ToBytes();
        std::memcpy(&name.guid, guid.data(), 16);
        name.kind = named.kind == mf::NameKind::kId ? MNID_ID : MNID_STRING;
        name.lid = static_cast<LONG>(named.lid);
        name.name = named.name;
        names.push_back(std::move(name));
    }
    std::map<std::uint16_t, ULONG> ids;
    if (!names.empty()) {
        std::vector<ULONG> mapped;
        if (HRESULT hr = profile.MapNames(store, names, true, mapped); FAILED(hr)) return hr;
        // mapped is read in step with file.namedProperties, so index i links a file's named id to
        // the store's id. An entry of type PT_ERROR gets no mapping, and its properties are
        // dropped later.
        for (std::size_t i = 0; i < mapped.size(); ++i)
            if (PROP_TYPE(mapped[i]) != PT_ERROR) ids[file.namedProperties[i].id] = PROP_ID(mapped[i]);
    }
    ToStoreProps(file.properties, ids, record.props);
    for (const mf::Recipient& recipient : file.recipients) {
        PropMap row;
        ToStoreProps(recipient.properties, ids, row);
        // Recipient rows and attachments are numbered from the record's counters in the order the
        // TNEF part lists them.
        Put(row, LongProp(PR_ROWID, static_cast<LONG>(record.nextRowId++)));
        record.recipients.push_back(std::move(row));
    }
    for (const mf::Attachment& attachment : file.attachments) {
        PropMap props;
        ToStoreProps(attachment.properties, ids, props);
        ULONG number = record.nextAttachNum++;
        Put(props, LongProp(PR_ATTACH_NUM, static_cast<LONG>(number)));
        record.attachments.emplace(number, std::move(props));
    }
    // The mail's own header and text stand in for what the TNEF part lacks.
    if (!Find(record.props, PR_MESSAGE_CLASS_A)) Put(record.props, StringProp(PR_MESSAGE_CLASS_A, "IPM.Note"));
    if (!Find(record.props, PR_SUBJECT_A)) Put(record.props, StringProp(PR_SUBJECT_A, mail.subject));
    if (!Find(record.props, PR_BODY_A)) Put(record.props, StringProp(PR_BODY_A, mail.text));
    if (!Find(record.props, PR_SENDER_EMAIL_ADDRESS_A) && !mail.from.empty())
        Put(record.props, StringProp(PR_SENDER_EMAIL_ADDRESS_A, mail.from));
    Put(record.props, TimeProp(PR_MESSAGE_DELIVERY_TIME, NowFileTime()));
    // Flags are reset, so a delivered message starts unread and marked as having attachments only
    // when it has some.
    Put(record.props, LongProp(PR_MESSAGE_FLAGS, record.attachments.empty() ? 0 : MSGFLAG_HASATTACH));
    return profile.SaveMessage(record);
}

}  // namespace

// A settings read that fails counts as no SMTP transport.
bool SmtpTransportChosen(Profile& profile) {
    TransportSettings settings;
    return SUCCEEDED(ReadSettings(profile.Db(), settings)) && settings.kind == "smtp";
}

HRESULT QueueForSmtp(Profile& profile, std::int64_t messageId, std::string& error) {
    Database& db = profile.Db();
    TransportSettings settings;
    if (HRESULT hr = ReadSettings(db, settings); FAILED(hr)) {
        error = "cannot read the transport settings: " + db.LastError();
        return hr;
    }
    MessageRecord record;
    if (HRESULT hr = profile.LoadMessage(messageId, record); FAILED(hr)) {
        error = "the submitted message cannot be read back";
        return hr;
    }
    // outbox starts as the message's current folder before the lookup for the store's outbox.
    std::int64_t outbox = record.folder;
    profile.FolderByRole(record.store, "outbox", outbox);
    {
        Transaction transaction(db);
        if (!transaction.Begun()) {
            error = "cannot queue the message: " + db.LastError();
            return db.ErrorResult();
        }
        PropMap stored = record.props;
        LONG flags = LongOf(stored, PR_MESSAGE_FLAGS).value_or(0);
        // SUBMIT and UNSENT are both set, so the message shows as submitted until FinishSubmission
        // moves it.
        Put(stored, LongProp(PR_MESSAGE_FLAGS, flags | MSGFLAG_SUBMIT | MSGFLAG_UNSENT));
        Statement update = db.Prepare("UPDATE messages SET props = ?, folder_id = ? WHERE id = ?");
        // INSERT OR REPLACE resets attempts and the backoff for a message queued again, and gives
        // it a new Message-ID.
        if (update.BindBlob(1, SerializeProps(stored)).Bind(2, outbox).Bind(3, messageId).Step() != SQLITE_DONE ||
            !Exec(db,
                  "INSERT OR REPLACE INTO smtp_queue(message_id, state, attempts, next_attempt, mime_id) "
                  "VALUES(?, 'queued', 0, 0, ?)",
                  {messageId, NewMimeId(messageId, settings.sender)})) {
            error = "cannot queue the message: " + db.LastError();
            return db.ErrorResult();
        }
        if (HRESULT hr = transaction.Commit(); FAILED(hr)) {
            error = "cannot queue the message: " + db.LastError();
            return hr;
        }
    }
    // One attempt at once; whatever it gives, the message is safe in the queue.
    DeliveryReport report;
    DeliveryOptions options;
    // Only this message is tried, with default options. The outcome is not returned: a deferred or
    // failed message stays in the queue for DeliverQueue or RetryQueued.
    Pass(profile, settings, options, messageId, report);
    return S_OK;
}

}  // namespace detail

using namespace detail;

namespace {
// Opens the profile, makes sure the transport tables exist and runs body with it, all under
// Guarded.
template <class Body>
HRESULT WithProfile(std::string& error, Body&& body) {
    return Guarded([&]() -> HRESULT {
        ProfilePtr profile;
        if (HRESULT hr = Profile::Open(profile, error); FAILED(hr)) return hr;
        if (!EnsureTables(profile->Db())) {
            error = "cannot prepare the transport tables: " + profile->Db().LastError();
            return profile->Db().ErrorResult();
        }
        return body(*profile);
    });
}
}  // namespace

HRESULT LoadTransportSettings(TransportSettings& settings, std::string& error) {
    return WithProfile(error, [&](Profile& profile) { return ReadSettings(profile.Db(), settings); });
}

HRESULT SaveTransportSettings(const TransportSettings& s, std::string& error) {
    // Server, port, sender and gateway are checked only for "smtp"; a "pickup" profile may leave
    // them empty.
    if (s.kind != "pickup" && s.kind != "smtp") {
        error = "the transport is \"pickup\" or \"smtp\"";
        return MAPI_E_INVALID_PARAMETER;
    }
    if (s.kind == "smtp") {
        // The host may not contain a space, '/', '@' or ':', so a value such as "host:587" is
        // refused and the port goes in its own field.
        if (s.server.empty() || !SafeText(s.server) || s.server.find_first_of(" /@:") != std::string::npos) {
            error = "the mail server must be a host name or address";
            return MAPI_E_INVALID_PARAMETER;
        }
        if (s.port < 1 || s.port > 65535) {
            error = "the port must be from 1 to 65535";
            return MAPI_E_INVALID_PARAMETER;
        }
        if (!SafeAddress(s.sender)) {
            error = "the sender must be a mail address";
            return MAPI_E_INVALID_PARAMETER;
        }
        if (!SafeAddress(s.gateway)) {
            error = "the fax gateway must be a mail address";
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    if (!SafeText(s.user) || !SafeText(s.caFile)) {
        error = "the user and the certificate file hold no control characters";
        return MAPI_E_INVALID_PARAMETER;
    }
    return WithProfile(error, [&](Profile& profile) -> HRESULT {
        Database& db = profile.Db();
        Transaction transaction(db);
        if (!transaction.Begun()) return db.ErrorResult();
        // Every key is written, in one transaction, so a saved profile never mixes old and new
        // settings.
        const std::pair<const char*, std::string> values[] = {
            {"kind", s.kind},
            {"server", s.server},
            {"port", std::to_string(s.port)},
            {"require_tls", s.requireTls ? "1" : "0"},
            {"ca_file", s.caFile},
            {"user", s.user},
            {"password", ov::ScramblePassword(s.password)},
            {"sender", s.sender},
            {"gateway", s.gateway},
            {"retry_seconds", std::to_string(std::max(1, s.retrySeconds))},
        };
        for (const auto& [key, value] : values)
            if (!Exec(db, "INSERT OR REPLACE INTO transport_settings(key, value) VALUES(?, ?)", {std::string(key), value}))
                return db.ErrorResult();
        return transaction.Commit();
    });
}

// A row whose message cannot be loaded is still listed, with an empty subject and entry id.
HRESULT ListQueue(std::vector<QueueEntry>& entries, std::string& error) {
    entries.clear();
    return WithProfile(error, [&](Profile& profile) -> HRESULT {
        Database& db = profile.Db();
        Statement query = db.Prepare(
            "SELECT message_id, state, attempts, next_attempt, last_error, mime_id FROM smtp_queue ORDER BY message_id");
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW) {
            QueueEntry entry;
            entry.message = query.Int(0);
            entry.state = query.Text(1);
            entry.attempts = static_cast<int>(query.Int(2));
            entry.nextAttempt = query.Int(3);
            entry.lastError = query.Text(4);
            entry.messageIdHeader = query.Text(5);
            MessageRecord record;
            if (SUCCEEDED(profile.LoadMessage(entry.message, record))) {
                entry.subject = AnsiOf(record.props, PR_SUBJECT_A).value_or("");
                entry.entryId = MakeEntryId(profile.StoreUid(), MAPI_MESSAGE, record.store, record.id);
            }
            entries.push_back(std::move(entry));
        }
        return rc == SQLITE_DONE ? S_OK : db.ErrorResult();
    });
}

HRESULT DeliverQueue(const DeliveryOptions& options, DeliveryReport& report, std::string& error) {
    report = {};
    return WithProfile(error, [&](Profile& profile) -> HRESULT {
        TransportSettings settings;
        if (HRESULT hr = ReadSettings(profile.Db(), settings); FAILED(hr)) return hr;
        if (settings.kind != "smtp") {
            // MAPI_E_UNCONFIGURED tells the caller the queue exists only for an SMTP profile.
            error = "the profile's transport is not smtp (mapistore transport set --kind smtp ...)";
            return MAPI_E_UNCONFIGURED;
        }
        HRESULT hr = Pass(profile, settings, options, 0, report);
        if (FAILED(hr)) error = "the queue cannot be worked: " + profile.Db().LastError();
        return hr;
    });
}

// Only a row in 'failed' can be retried. next_attempt 0 makes it due at once, while attempts is
// kept, so a later temporary failure waits as long as the count says.
HRESULT RetryQueued(std::int64_t message, std::string& error) {
    return WithProfile(error, [&](Profile& profile) -> HRESULT {
        Database& db = profile.Db();
        MessageRecord record;
        if (HRESULT hr = profile.LoadMessage(message, record); FAILED(hr)) {
            error = "no such message";
            return hr;
        }
        Transaction transaction(db);
        if (!transaction.Begun()) return db.ErrorResult();
        Statement state = db.Prepare("SELECT state FROM smtp_queue WHERE message_id = ?");
        if (state.Bind(1, message).Step() != SQLITE_ROW || state.Text(0) != "failed") {
            error = "the message is not a failed one of the queue";
            return MAPI_E_NOT_FOUND;
        }
        PropMap stored = record.props;
        LONG flags = LongOf(stored, PR_MESSAGE_FLAGS).value_or(0);
        // SUBMIT is set back; UNSENT is still set from the permanent failure.
        Put(stored, LongProp(PR_MESSAGE_FLAGS, flags | MSGFLAG_SUBMIT));
        Statement update = db.Prepare("UPDATE messages SET props = ? WHERE id = ?");
        if (update.BindBlob(1, SerializeProps(stored)).Bind(2, message).Step() != SQLITE_DONE ||
            !Exec(db, "UPDATE smtp_queue SET state = 'queued', next_attempt = 0, last_error = '' WHERE message_id = ?",
                  {message}))
            return db.ErrorResult();
        return transaction.Commit();
    });
}

HRESULT FetchMaildir(const std::filesystem::path& maildir, FetchReport& report, std::string& error) {
    report = {};
    namespace fs = std::filesystem;
    std::error_code ec;
    // A directory missing new/ or cur/ is refused before the profile is opened.
    if (!fs::is_directory(maildir / "new", ec) || !fs::is_directory(maildir / "cur", ec)) {
        error = maildir.string() + " is not a Maildir (no new/ and cur/)";
        return MAPI_E_NOT_FOUND;
    }
    return WithProfile(error, [&](Profile& profile) -> HRESULT {
        std::vector<fs::path> files;
        for (const char* sub : {"new", "cur"})
            for (const auto& entry : fs::directory_iterator(maildir / sub, ec)) {
                std::string name = entry.path().filename().string();
                if (name.empty() || name[0] == '.' || !entry.is_regular_file(ec)) continue;
                // Seen messages carry S among their flags.
                std::size_t info = name.find(":2,");
                // A name with ":2," followed by an S is a seen message and is not filed.
                if (info != std::string::npos && name.find('S', info + 3) != std::string::npos) continue;
                files.push_back(entry.path());
            }
        // Paths are sorted as a whole, so files in cur/ come before files in new/, each by name.
        std::sort(files.begin(), files.end());
        for (const fs::path& path : files) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            bool withTnef = false;
            std::string why;
            HRESULT hr = FileMail(profile, bytes, withTnef, why);
            // A mail that cannot be parsed is listed with its reason and left where it is, so the
            // next fetch tries it again.
            if (hr == MAPI_E_CORRUPT_DATA) {
                report.skipped.push_back(path.filename().string() + ": " + why);
                continue;
            }
            // A profile error stops the fetch; the mails filed before it stay filed and renamed.
            if (FAILED(hr)) {
                error = "cannot file " + path.string() + ": " + profile.Db().LastError();
                return hr;
            }
            ++report.filed;
            if (withTnef) ++report.withTnef;
            std::string name = path.filename().string();
            std::size_t info = name.find(":2,");
            // A filed mail is moved to cur/ with the S flag: "123.host" becomes "123.host:2,S" and
            // "x:2,R" becomes "x:2,RS". An error from the rename is not reported.
            std::string seen = info == std::string::npos ? name + ":2,S" : name + "S";
            fs::rename(path, maildir / "cur" / seen, ec);
        }
        return S_OK;
    });
}

}  // namespace ovmapi
