// The SMTP transport: where a site has one fax server for many clients, the
// road between them is a mail server. With it chosen in the profile, a
// submitted message is queued in the store (in the same transaction that puts
// it in the Outbox) and a sender hands it to the mail server as MIME: a text
// part with the plain body and the TNEF part "winmail.dat" carrying every
// MAPI property. Success moves it to Sent Items; a temporary failure (server
// down, 4xx) keeps it queued with back-off; a permanent one (5xx) returns it
// to the Outbox with a non-delivery report in the Inbox.
//
// Fax reports come back the other way: FetchMaildir files the messages of a
// Maildir into the Inbox, turning their TNEF part back into properties.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ovmapi/mapix.h"

namespace ovmapi {

struct TransportSettings {
    std::string kind = "pickup";  // "pickup" (the default) or "smtp"
    std::string server;           // host name or address
    int port = 25;
    bool requireTls = false;      // refuse to send unless STARTTLS succeeds
    std::string caFile;           // certificates to verify the server with (empty: the system's)
    std::string user;             // empty: no authentication
    std::string password;         // in memory plain; stored scrambled
    std::string sender;           // envelope and From address
    std::string gateway;          // envelope address of the fax gateway
    int retrySeconds = 60;        // first back-off; doubles per attempt up to an hour
};

// The profile's transport settings (the defaults when none were saved).
HRESULT LoadTransportSettings(TransportSettings& settings, std::string& error);
// Checks and saves them: an smtp transport needs a server, a port from 1 to
// 65535, a sender and a gateway address; addresses and names hold no CR, LF,
// angle brackets or blanks.
HRESULT SaveTransportSettings(const TransportSettings& settings, std::string& error);

struct QueueEntry {
    std::int64_t message = 0;
    std::vector<BYTE> entryId;
    std::string subject;
    std::string state;  // "queued", "sending", "failed"
    int attempts = 0;
    std::int64_t nextAttempt = 0;  // seconds since 1970
    std::string lastError;
    std::string messageIdHeader;  // the Message-ID every attempt uses
};
HRESULT ListQueue(std::vector<QueueEntry>& entries, std::string& error);

struct DeliveryOptions {
    bool ignoreBackoff = false;  // try messages whose next attempt is still to come
    unsigned limit = 0;          // at most this many messages (0: all that are due)
    std::function<void(const std::string&)> progress;
};
struct DeliveryReport {
    unsigned sent = 0;
    unsigned deferred = 0;  // temporary failure, still queued
    unsigned failed = 0;    // permanent failure, back in the Outbox
    unsigned waiting = 0;   // queued messages left (due later or being sent elsewhere)
};
// One pass over the queue: every due message is claimed (so several senders
// may run at once), delivered and settled. A claim of a sender that died is
// taken over.
HRESULT DeliverQueue(const DeliveryOptions& options, DeliveryReport& report, std::string& error);

// Puts a failed message back into the queue, due now.
HRESULT RetryQueued(std::int64_t message, std::string& error);

struct FetchReport {
    unsigned filed = 0;
    unsigned withTnef = 0;
    std::vector<std::string> skipped;  // file and reason
};
// Files every message in DIR/new (and DIR/cur not yet seen) into the Inbox
// and marks it seen (moved to cur with the S flag).
HRESULT FetchMaildir(const std::filesystem::path& maildir, FetchReport& report, std::string& error);

}  // namespace ovmapi
