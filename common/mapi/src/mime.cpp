// MIME for the SMTP transport. Building: one fixed shape, every part base64
// encoded, so no line of ours is ever too long and no byte needs care.
// Reading: headers unfolded, multipart bodies split at their boundaries,
// parts nested to a bounded depth, base64 and quoted-printable decoded.
#include "ovmapi/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <random>

namespace ovmapi::mime {

namespace {
// The standard base64 alphabet, indexed by six-bit value; the encoder uses it directly and the
// decoder builds its reverse table from it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lowers byte by byte through unsigned char, so bytes at or above 0x80 never reach std::tolower as
// negative values; the length never changes, which Parameter relies on.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Trailing CR is also cut, so a value taken from a CRLF line loses its line ending.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}
}  // namespace

// Each three input bytes become four characters, and a short final group is padded with '=': "Ma"
// gives v = 0x4D6100 and so "TWE=". A line break follows a group only when more input remains, so
// the text never ends with CRLF; a lineLength of zero means one unbroken line.
std::string Base64(std::string_view bytes, std::size_t lineLength) {
    std::string out;
    // Four thirds of the input, plus two bytes of CRLF for every 57 input bytes (one 76-character
    // line), plus slack.
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 * 2 + 8);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
        column += 4;
        if (lineLength != 0 && column >= lineLength && i + 3 < bytes.size()) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

// Characters outside the alphabet, such as CR, LF and blanks, are skipped, and the first '=' ends
// the input. Leftover sextets are flushed as whole bytes: "TWE" leaves three sextets (18 bits),
// giving bits >> 10 = 'M' and bits >> 2 = 'a'.
bool DecodeBase64(std::string_view text, std::string& out) {
    // A static local, so the reverse table is built once, on the first call; -1 marks bytes that
    // are not base64.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
        return t;
    }();
    out.clear();
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    // A single leftover sextet holds six bits, too few for any byte, so the input is refused.
    if (count == 1) return false;
    if (count == 2) out += static_cast<char>(bits >> 4);
    if (count == 3) {
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>(bits >> 2);
    }
    return true;
}

// Control bytes, CR and LF included, and DEL become blanks, so a value can never end its header
// line or begin another.
std::string HeaderText(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? ' ' : c;
    }
    return out;
}

std::string EncodeHeader(std::string_view text, std::string_view charset) {
    std::string safe = HeaderText(text);
    bool ascii = std::all_of(safe.begin(), safe.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII goes out as is unless it holds "=?", which a reader would take for the start of
    // an encoded word.
    if (ascii && safe.find("=?") == std::string::npos) return safe;
    // Encoded words of at most 45 bytes each keep every line short.
    std::string out;
    // Each 45-byte slice is 60 base64 characters; 100 bytes make words of 45, 45 and 10 bytes,
    // each after the first on a folded line beginning with a blank.
    for (std::size_t i = 0; i < safe.size(); i += 45) {
        if (!out.empty()) out += "\r\n ";
        out += "=?" + std::string(charset) + "?B?" + Base64(safe.substr(i, 45), 0) + "?=";
    }
    return out;
}

// Every code page other than the two named ones maps to windows-1252.
std::string CharsetOfCodePage(unsigned codePage) {
    switch (codePage) {
        case 65001: return "utf-8";
        case 28591: return "iso-8859-1";
        default: return "windows-1252";
    }
}

// The date is given in UTC via gmtime_r, hence the fixed +0000 zone.
std::string MailDate(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return text;
}

std::string BuildMail(const OutgoingMail& mail) {
    std::random_device device;
    char boundary[48];
    // Sixty-four random bits in hex after "=_"; '_' is not in the base64 alphabet, so no line of
    // the encoded parts can contain the delimiter.
    std::snprintf(boundary, sizeof boundary, "=_orvane_%08x%08x", device(), device());
    std::string out;
    out += "From: <" + HeaderText(mail.from) + ">\r\n";
    out += "To: <" + HeaderText(mail.to) + ">\r\n";
    out += "Subject: " + EncodeHeader(mail.subject, mail.charset) + "\r\n";
    out += "Date: " + HeaderText(mail.date) + "\r\n";
    out += "Message-ID: " + HeaderText(mail.messageId) + "\r\n";
    // The Message-ID is repeated here so a reader can tie the TNEF attachment to this message.
    out += "X-MS-TNEF-Correlator: " + HeaderText(mail.messageId) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"" + std::string(boundary) + "\"\r\n\r\n";
    out += "--" + std::string(boundary) + "\r\n";
    out += "Content-Type: text/plain; charset=" + mail.charset + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64(mail.body) + "\r\n";
    out += "--" + std::string(boundary) + "\r\n";
    out += "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\n";
    out += "Content-Disposition: attachment; filename=\"winmail.dat\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64(mail.tnef) + "\r\n";
    out += "--" + std::string(boundary) + "--\r\n";
    return out;
}

// ------------------------------------------------------------------ reading
namespace {

// A header with a trimmed name and a value that has folded lines joined by single blanks.
struct Header {
    std::string name;  // lower case
    std::string value;
};

// Thrown for any limit or format failure while reading; only ParseMail catches it.
struct Failure {
    std::string why;
};

// Splits the head from the body; headers unfolded.
std::vector<Header> ReadHeaders(std::string_view& part, const ParseLimits& limits) {
    std::vector<Header> headers;
    std::size_t consumed = 0;
    // On return part holds only the body; without a blank line the whole part is head and the body
    // is empty.
    while (consumed < part.size()) {
        std::size_t end = part.find('\n', consumed);
        std::string_view line = part.substr(consumed, end == std::string_view::npos ? part.size() - consumed : end - consumed);
        consumed = end == std::string_view::npos ? part.size() : end + 1;
        // The limit counts every byte consumed so far, blank line included, and is checked after
        // each line.
        if (consumed > limits.maxHeaderBytes) throw Failure{"the header is too long"};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().value += ' ';
            headers.back().value += Trim(line);
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;  // not a header: ignored
        headers.push_back({Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
    }
    part.remove_prefix(consumed);
    return headers;
}

// The first header of that name wins; an absent header yields an empty string.
std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& h : headers)
        if (h.name == name) return h.value;
    return {};
}

// The type (lower case) and one parameter of a Content-Type-like value.
std::string Parameter(std::string_view value, std::string_view name) {
    // The search runs on a lowered copy but the result is cut from the original value at the same
    // offsets, so a boundary keeps its case.
    std::string lower = Lower(value);
    std::size_t at = 0;
    while ((at = lower.find(name, at)) != std::string::npos) {
        // A match must follow ';', a blank or the start, so "name" inside "filename" is passed
        // over.
        bool starts = at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t';
        std::size_t eq = at + name.size();
        while (eq < lower.size() && lower[eq] == ' ') ++eq;
        if (starts && eq < lower.size() && lower[eq] == '=') {
            std::string_view rest = value.substr(eq + 1);
            rest = Trim(rest);
            // For boundary="abc" this yields abc; an unclosed quote runs to the end of the value.
            if (!rest.empty() && rest.front() == '"') {
                std::size_t close = rest.find('"', 1);
                return std::string(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
            }
            std::size_t stop = rest.find_first_of("; \t");
            return std::string(rest.substr(0, stop));
        }
        at += name.size();
    }
    return {};
}

// The text before the first ';', trimmed and lowered; a value with no ';' is used whole.
std::string MediaType(std::string_view value) {
    std::size_t semi = value.find(';');
    return Lower(Trim(value.substr(0, semi)));
}

std::string DecodeQuotedPrintable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
            continue;
        }
        // "=" before CRLF or LF is a soft line break and is dropped together with the line end.
        if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            ++i;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // "=41" gives 'A'; an '=' not followed by two hex digits is kept as a literal '='.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
            continue;
        }
        out += '=';
    }
    return out;
}

// Encodings other than base64 and quoted-printable, or no header at all, leave the body unchanged.
std::string TransferDecoded(const std::vector<Header>& headers, std::string_view body) {
    std::string encoding = Lower(HeaderValue(headers, "content-transfer-encoding"));
    if (encoding == "base64") {
        std::string out;
        if (!DecodeBase64(body, out)) throw Failure{"a base64 part ends in the middle of a byte"};
        return out;
    }
    if (encoding == "quoted-printable") return DecodeQuotedPrintable(body);
    return std::string(body);
}

// RFC 2047 words in base64 or Q form; the charset is not converted.
std::string DecodeWords(std::string_view value) {
    std::string out;
    std::size_t i = 0;
    bool lastWasWord = false;
    while (i < value.size()) {
        std::size_t start = value.find("=?", i);
        if (start == std::string_view::npos) {
            out += value.substr(i);
            break;
        }
        std::size_t q1 = value.find('?', start + 2);
        std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
        std::size_t end = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
        // An unterminated word is copied through as plain text together with the rest of the
        // value.
        if (end == std::string_view::npos) {
            out += value.substr(i);
            break;
        }
        std::string_view between = value.substr(i, start - i);
        // Blank text lying between two encoded words is dropped, so adjacent words join.
        if (!(lastWasWord && Trim(between).empty())) out += between;
        char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(value[q1 + 1])));
        std::string_view text = value.substr(q2 + 1, end - q2 - 1);
        std::string decoded;
        if (kind == 'B') {
            DecodeBase64(text, decoded);
        } else {
            // In the Q form '_' stands for a blank: "=?utf-8?Q?a_b?=" decodes to "a b".
            std::string underscoresAsBlanks(text);
            std::replace(underscoresAsBlanks.begin(), underscoresAsBlanks.end(), '_', ' ');
            decoded = DecodeQuotedPrintable(underscoresAsBlanks);
        }
        out += decoded;
        lastWasWord = true;
        i = end + 2;
    }
    return out;
}

// parts counts every part in the whole tree, not just those at one level, so maxParts bounds the
// total work.
struct Walker {
    const ParseLimits& limits;
    IncomingMail& mail;
    std::size_t parts = 0;
    bool haveText = false;

    void Part(std::string_view part, unsigned depth) {
        if (++parts > limits.maxParts) throw Failure{"too many parts"};
        if (depth > limits.maxDepth) throw Failure{"parts nested too deeply"};
        std::vector<Header> headers = ReadHeaders(part, limits);
        if (depth == 0) {
            mail.subject = DecodeWords(HeaderValue(headers, "subject"));
            mail.from = HeaderValue(headers, "from");
            mail.messageId = HeaderValue(headers, "message-id");
        }
        std::string contentType = HeaderValue(headers, "content-type");
        // A part without Content-Type is read as text/plain.
        std::string type = contentType.empty() ? "text/plain" : MediaType(contentType);
        if (type.rfind("multipart/", 0) == 0) {
            std::string boundary = Parameter(contentType, "boundary");
            if (boundary.empty()) throw Failure{"a multipart part without boundary"};
            Multipart(part, "--" + boundary, depth);
            return;
        }
        std::string name = Lower(Parameter(contentType, "name"));
        if (name.empty()) name = Lower(Parameter(HeaderValue(headers, "content-disposition"), "filename"));
        // Only the first TNEF part and the first text/plain part are kept; later ones and all
        // other types are ignored.
        if (!mail.hasTnef && (type == "application/ms-tnef" || type == "application/vnd.ms-tnef" || name == "winmail.dat")) {
            mail.tnef = TransferDecoded(headers, part);
            mail.hasTnef = true;
        } else if (!haveText && type == "text/plain") {
            mail.text = TransferDecoded(headers, part);
            haveText = true;
        }
    }

    void Multipart(std::string_view body, const std::string& delimiter, unsigned depth) {
        // Delimiters stand at the start of a line; the CRLF before one
        // belongs to it.
        std::size_t at = 0;
        std::size_t partStart = std::string_view::npos;
        while (true) {
            std::size_t found = body.find(delimiter, at);
            // A delimiter counts only at the start of the body or just after a newline.
            while (found != std::string_view::npos && found != 0 && body[found - 1] != '\n')
                found = body.find(delimiter, found + 1);
            if (found == std::string_view::npos) {
                // With no closing delimiter, the last part runs to the end of the body.
                if (partStart != std::string_view::npos) Part(body.substr(partStart), depth + 1);  // unclosed
                return;
            }
            // Text before the first delimiter (the preamble) is never made a part. For
            // "--b\r\nA\r\n--b--" the part starts at 5 and the delimiter is found at 8; the LF at
            // 7 and the CR at 6 are dropped, giving "A".
            if (partStart != std::string_view::npos) {
                std::size_t end = found;
                if (end > partStart && body[end - 1] == '\n') --end;
                if (end > partStart && body[end - 1] == '\r') --end;
                Part(body.substr(partStart, end - partStart), depth + 1);
            }
            std::size_t after = found + delimiter.size();
            // The closing delimiter ends the walk, and any epilogue after it is ignored.
            if (body.substr(after, 2) == "--") return;
            // Anything after the delimiter on its own line is skipped; the next part begins on the
            // following line.
            std::size_t lineEnd = body.find('\n', after);
            if (lineEnd == std::string_view::npos) return;
            partStart = lineEnd + 1;
            at = partStart;
        }
    }
};

}  // namespace

// The size limit is checked before any parsing. On failure mail is reset, so a caller never sees a
// partly filled result.
bool ParseMail(std::string_view bytes, IncomingMail& mail, std::string& error, const ParseLimits& limits) {
    mail = {};
    if (bytes.size() > limits.maxBytes) {
        error = "the message is too large";
        return false;
    }
    try {
        Walker walker{limits, mail};
        walker.Part(bytes, 0);
        return true;
    } catch (const Failure& failure) {
        error = failure.why;
        mail = {};
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        mail = {};
        return false;
    }
}

}  // namespace ovmapi::mime
