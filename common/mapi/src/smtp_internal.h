// What the SMTP transport shares with the pickup-directory transport: the
// message gathered as a store-independent record, and its last step, the move
// out of the outgoing side.
#pragma once

#include <functional>
#include <string>

#include "internal.h"
#include "ovmsgfile/msgfile.h"

namespace ovmapi::detail {

// The message in the record's terms with what a submission sets (submit
// time, flags); returns the properties with those changes.
PropMap FileProps(Profile& profile, const MessageRecord& record, bool submission, ov::msgfile::Message& file);

// Moves a delivered message where its PR_SENTMAIL_ENTRYID says (or deletes
// it), with alsoInside in the same transaction.
HRESULT FinishSubmission(Profile& profile, const MessageRecord& record, const PropMap& props,
                         const std::function<bool()>& alsoInside);

// True when the profile's transport is a mail server.
bool SmtpTransportChosen(Profile& profile);
// Queues a saved message for the mail server: in one transaction it goes to
// the Outbox marked as submitted and gets its queue row; then one delivery
// attempt is made at once.
HRESULT QueueForSmtp(Profile& profile, std::int64_t messageId, std::string& error);

}  // namespace ovmapi::detail
