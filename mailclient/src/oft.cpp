// Reading and writing form templates. The head is parsed line by line with
// every size checked before the bytes behind it are looked at; nothing of a
// template is kept until the whole file has been found sound.
#include "mailclient/oft.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

namespace mailclient {
namespace {

// Must be exactly the first line of a template, with a trailing CR allowed; WriteTemplate writes
// it the same way.
constexpr std::string_view kMagic = "ORVANE-FORM 1";

// Case folding covers ASCII only: A to Z are lowered, and all other bytes compare as they are.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Only 1 to 9 decimal digits are taken, so the value stays below 10^9 and cannot overflow. Signs,
// blanks, empty text and any value above limit are refused.
std::optional<std::size_t> ParseSize(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > limit) return std::nullopt;
    return value;
}

// Valid UTF-8 without control characters.
bool IsPlainUtf8(std::string_view text) {
    // Walks one code point at a time. The lead byte's high bits give the number of continuation
    // bytes (110xxxxx one, 1110xxxx two, 11110xxx three), and a stray continuation byte or any
    // other lead is refused.
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        std::size_t extra = 0;
        if (c >= 0x80) {
            if ((c >> 5) == 0x6) extra = 1;
            else if ((c >> 4) == 0xE) extra = 2;
            else if ((c >> 3) == 0x1E) extra = 3;
            else return false;
        }
        // A sequence that would run past the end is refused, for example a lone 0xC3 as the last
        // byte.
        if (i + extra >= text.size() && extra != 0) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// Reads a little-endian 32-bit value; the caller must make sure that at + 3 lies inside bytes.
std::uint32_t Le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

// Needs the prefix IPM. in any case, at most kMaxFormName printable ASCII characters without
// blanks, and no trailing dot. So "IPM." alone is refused, while "ipm.Note.Fax" passes.
bool IsFormClass(std::string_view text) {
    if (text.size() < 4 || text.size() > kMaxFormName) return false;
    if (!EqualsNoCase(text.substr(0, 4), "IPM.")) return false;
    if (text.back() == '.') return false;
    for (char c : text)
        if (c <= ' ' || c > '~') return false;
    return true;
}

// Checks the icon header: two zero bytes, type 1, an image count of 1 to 16, and one 16-byte
// directory entry per image. Each image's size (at +8) and offset (at +12) must point past the
// directory and stay inside the bytes; with 2 images the directory ends at 6 + 32 = 38, so an
// offset of 20 fails.
bool IsIconFile(std::string_view bytes) {
    if (bytes.size() < 6 || bytes.size() > kMaxFormIcon) return false;
    if (bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0) return false;
    std::size_t count = static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8;
    if (count < 1 || count > 16 || bytes.size() < 6 + 16 * count) return false;
    for (std::size_t n = 0; n < count; ++n) {
        std::size_t entry = 6 + 16 * n;
        // Held in 64 bits so that offset + size cannot wrap before the bound check.
        std::uint64_t size = Le32(bytes, entry + 8), offset = Le32(bytes, entry + 12);
        if (size == 0 || offset < 6 + 16 * count || offset + size > bytes.size()) return false;
    }
    return true;
}

bool ParseTemplate(std::string_view bytes, FormTemplate& form, std::string& error) {
    if (bytes.size() > kMaxTemplateBytes) {
        error = "the template is larger than " + std::to_string(kMaxTemplateBytes) + " bytes";
        return false;
    }
    // The blank line must begin within the first kMaxTemplateHead bytes, so a file without one is
    // never scanned to its end.
    std::size_t headEnd = bytes.substr(0, kMaxTemplateHead).find("\n\n");
    if (headEnd == std::string_view::npos) {
        error = "the template has no head of at most " + std::to_string(kMaxTemplateHead) +
                " bytes ended by an empty line";
        return false;
    }
    // head keeps the newline that ends its last line, so every line in the loop ends with a
    // newline and find always succeeds; body starts right after the blank line.
    std::string_view head = bytes.substr(0, headEnd + 1);
    std::string_view body = bytes.substr(headEnd + 2);
    FormTemplate parsed;
    std::optional<std::size_t> large, small, script;
    bool haveClass = false, haveName = false;
    std::size_t lineNumber = 0;
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 1);
        // CRLF line endings are accepted.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNumber;
        std::string where = "line " + std::to_string(lineNumber) + " of the template";
        if (lineNumber == 1) {
            if (line != kMagic) {
                error = "not a form template (it does not begin with \"" + std::string(kMagic) + "\")";
                return false;
            }
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            error = where + " is not \"Field: value\"";
            return false;
        }
        std::string_view key = line.substr(0, colon);
        // Only the value is trimmed of blanks and tabs; the key is taken as it stands, so " Class:
        // x" is an unknown field.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Sets the error and returns false when the field already appeared on an earlier line.
        auto once = [&](bool seen) {
            if (seen) error = where + ": the field " + std::string(key) + " appears twice";
            return !seen;
        };
        // For the three size fields, a repeat or a value that ParseSize refuses sets the error;
        // otherwise slot holds the size.
        auto size = [&](std::optional<std::size_t>& slot, std::size_t limit) {
            if (!once(slot.has_value())) return false;
            slot = ParseSize(value, limit);
            if (!slot) error = where + ": " + std::string(key) + " must be a size of at most " + std::to_string(limit);
            return slot.has_value();
        };
        if (EqualsNoCase(key, "Class")) {
            if (!once(haveClass)) return false;
            if (!IsFormClass(value)) {
                error = where + ": \"" + std::string(value.substr(0, 80)) +
                        "\" is no message class (\"IPM.\" and up to 255 printable characters)";
                return false;
            }
            parsed.messageClass = std::string(value);
            haveClass = true;
        } else if (EqualsNoCase(key, "Name")) {
            if (!once(haveName)) return false;
            if (value.empty() || value.size() > kMaxFormName || !IsPlainUtf8(value)) {
                error = where + ": the name must be 1 to 255 bytes of UTF-8 text";
                return false;
            }
            parsed.displayName = std::string(value);
            haveName = true;
        } else if (EqualsNoCase(key, "Large-Icon")) {
            if (!size(large, kMaxFormIcon)) return false;
        } else if (EqualsNoCase(key, "Small-Icon")) {
            if (!size(small, kMaxFormIcon)) return false;
        } else if (EqualsNoCase(key, "Script")) {
            if (!size(script, kMaxFormScript)) return false;
        } else {
            error = where + ": unknown field \"" + std::string(key.substr(0, 40)) + "\"";
            return false;
        }
    }
    // Class, Name and Script are required; the icons may be absent and then count as 0 bytes.
    if (!haveClass || !haveName || !script) {
        error = std::string("the template lacks the field ") + (!haveClass ? "Class" : !haveName ? "Name" : "Script");
        return false;
    }
    // The body must hold exactly the announced bytes. Large-Icon: 100 with Script: 50 needs 150
    // bytes, split as bytes 0 to 99 for the large icon, none for a small one and 100 to 149 for
    // the script.
    std::size_t want = large.value_or(0) + small.value_or(0) + *script;
    if (body.size() != want) {
        error = "the template holds " + std::to_string(body.size()) + " bytes after its head where its fields announce " +
                std::to_string(want);
        return false;
    }
    parsed.largeIcon = std::string(body.substr(0, large.value_or(0)));
    parsed.smallIcon = std::string(body.substr(large.value_or(0), small.value_or(0)));
    parsed.script = std::string(body.substr(large.value_or(0) + small.value_or(0)));
    // An icon announced with size 0 is empty and skips the check.
    if (!parsed.largeIcon.empty() && !IsIconFile(parsed.largeIcon)) {
        error = "the large icon is no icon file";
        return false;
    }
    if (!parsed.smallIcon.empty() && !IsIconFile(parsed.smallIcon)) {
        error = "the small icon is no icon file";
        return false;
    }
    if (parsed.script.find('\0') != std::string::npos) {
        error = "the script holds a NUL byte (scripts are text)";
        return false;
    }
    // form is assigned only here, so on any failure the caller's form stays as it was.
    form = std::move(parsed);
    return true;
}

// Writes the layout that ParseTemplate reads, leaving out the icon fields when the icons are
// empty. The fields are not checked here, so only a form with a valid class and name reads back
// the same.
std::string WriteTemplate(const FormTemplate& form) {
    std::string out = std::string(kMagic) + "\n";
    out += "Class: " + form.messageClass + "\n";
    out += "Name: " + form.displayName + "\n";
    if (!form.largeIcon.empty()) out += "Large-Icon: " + std::to_string(form.largeIcon.size()) + "\n";
    if (!form.smallIcon.empty()) out += "Small-Icon: " + std::to_string(form.smallIcon.size()) + "\n";
    out += "Script: " + std::to_string(form.script.size()) + "\n\n";
    return out + form.largeIcon + form.smallIcon + form.script;
}

// stat checks the file's type and size before it is opened, so a directory or an oversized file is
// refused without reading it; a parse error gets the path put in front of it.
bool ReadTemplateFile(const std::filesystem::path& path, FormTemplate& form, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = "cannot read the template " + path.string() + ": no such file";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "the template " + path.string() + " is not a regular file";
        return false;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxTemplateBytes) {
        error = "the template " + path.string() + " is larger than " + std::to_string(kMaxTemplateBytes) + " bytes";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        error = "cannot read the template " + path.string();
        return false;
    }
    if (!ParseTemplate(text.str(), form, error)) {
        error = path.string() + ": " + error;
        return false;
    }
    return true;
}

}  // namespace mailclient
