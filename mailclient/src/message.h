// What the viewer and the forms do with one message: read it as a reader
// shows it, change its fields, its recipients, attachments and named
// properties. Texts cross here: the model speaks UTF-8, the store keeps the
// system code page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mailclient/client.h"
#include "ovcom/com.h"

namespace mailclient {

ItemDetails DescribeMessage(IMessage* message);

// An address-book name (resolved against the address book) or, when no entry
// has that name, a fax number ("+49 30 1234-5", digits with + - ( ) / . and
// blanks): a one-off recipient of address type "FAX". Nothing, or why not.
std::optional<std::string> AddRecipient(IMAPISession* session, IMessage* message, const std::string& textUtf8,
                                        ULONG recipientType = 1);
std::optional<std::string> RemoveRecipient(IMessage* message, std::size_t index);
// The attachment is named after the file unless a name is given (a base
// name only: anything up to the last "/" or "\\" is dropped).
std::optional<std::string> AttachFile(IMessage* message, const std::filesystem::path& file,
                                      const std::string& nameUtf8 = {});

std::optional<std::string> SetText(IMessage* message, ULONG tag, const std::string& utf8);
std::string GetText(IMAPIProp* object, ULONG tag);  // UTF-8, empty when absent

// Named properties in PS_PUBLIC_STRINGS by name: the fax property set's
// names get their own types; other names take the value's type.
std::optional<std::string> SetNamedProperty(IMessage* message, const std::string& nameUtf8,
                                            const ov::com::Variant& value);
ov::com::Variant GetNamedProperty(IMessage* message, const std::string& nameUtf8);

// Bytes of an attachment's data.
std::optional<std::string> AttachmentData(IMessage* message, long number);
// Writes bytes to a new private temporary file; the caller removes it.
std::optional<std::filesystem::path> WriteTemporary(const std::string& bytes, const char* extension);

}  // namespace mailclient
