// The mail the SMTP transport sends and the mail it fetches: a MIME message
// of a plain-text part and the TNEF part "winmail.dat", built by hand (it is
// small and fixed), and a bounded reader that finds those two parts again in
// mail from elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovmapi::mime {

std::string Base64(std::string_view bytes, std::size_t lineLength = 76);
// Skips characters outside the alphabet (line breaks); false on a bad tail.
bool DecodeBase64(std::string_view text, std::string& out);

// A header value made safe: CR, LF and other control characters become
// blanks, so a subject or a name can never start a header of its own.
std::string HeaderText(std::string_view text);
// The header value for 8-bit text in the given charset: as is when it is
// printable ASCII, else RFC 2047 encoded words (base64).
std::string EncodeHeader(std::string_view text, std::string_view charset);
// "windows-1252", "iso-8859-1" or "utf-8" for the system code page.
std::string CharsetOfCodePage(unsigned codePage);

struct OutgoingMail {
    std::string from;       // address only
    std::string to;         // address only (the first envelope recipient)
    std::string subject;    // 8-bit text in charset
    std::string charset;
    std::string messageId;  // with angle brackets
    std::string date;       // RFC 5322 date
    std::string body;       // plain text in charset
    std::string tnef;       // the stream
};
std::string BuildMail(const OutgoingMail& mail);
// The RFC 5322 form of a time (seconds since 1970), in UTC.
std::string MailDate(std::int64_t seconds);

struct IncomingMail {
    std::string subject;     // decoded when it was RFC 2047 encoded in a charset we know; else raw
    std::string from;
    std::string messageId;
    std::string text;        // the first text/plain part, transfer-decoded
    std::string tnef;        // the first application/ms-tnef part, decoded; empty when none
    bool hasTnef = false;
};
struct ParseLimits {
    std::size_t maxBytes = 64u << 20;
    std::size_t maxParts = 256;
    unsigned maxDepth = 8;
    std::size_t maxHeaderBytes = 256u << 10;
};
// False with a reason when the bytes are not a message we can read.
bool ParseMail(std::string_view bytes, IncomingMail& mail, std::string& error, const ParseLimits& limits = {});

}  // namespace ovmapi::mime
