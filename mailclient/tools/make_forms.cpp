// Build tool: draws the twelve status icons (a page with a coloured badge
// per state, 32x32 and 16x16, 32-bit icon files) and packs the two fax forms
// from their scripts into form templates.
//   mailclient_forms BIN_DIR FORMS_SOURCE_DIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mailclient/oft.h"

namespace {

// One pixel as 8-bit red, green, blue and alpha; alpha 0 marks a pixel as transparent in the icon
// mask that IconFile builds.
struct Rgba {
    std::uint8_t r, g, b, a;
};

struct Badge {
    const char* name;
    Rgba colour;
    char glyph;  // 'c' clock, 'a' arrow, 'x' cross, 'b' bar, 'v' tick
};

// Six badges, each drawn at 32 and 16 pixels, give the twelve icon files. The index order matters:
// main's form table picks icons by position, so 1 is "sending" and 5 is "success".
constexpr Badge kBadges[] = {
    {"queued", {120, 120, 120, 255}, 'c'}, {"sending", {30, 100, 210, 255}, 'a'},
    {"cancel", {230, 140, 20, 255}, 'x'},  {"failed", {200, 30, 30, 255}, 'x'},
    {"blocked", {110, 20, 20, 255}, 'b'},  {"success", {30, 150, 60, 255}, 'v'},
};

// Returns size*size pixels, row by row from the top, starting fully transparent. Everything is
// laid out on a 32-pixel grid and scaled by s, so the 16-pixel icon is the same picture at half
// size.
std::vector<Rgba> Draw(const Badge& badge, int size) {
    std::vector<Rgba> pixels(static_cast<std::size_t>(size * size), Rgba{0, 0, 0, 0});
    auto at = [&](int x, int y) -> Rgba& { return pixels[static_cast<std::size_t>(y * size + x)]; };
    // At size 16, s is 0.5, so the page spans x 2..11 and y 1..14. At size 32 it spans x 4..22 and
    // y 2..28.
    double s = size / 32.0;
    // The page: white with a dark edge and a few text lines.
    int left = static_cast<int>(4 * s), right = static_cast<int>(22 * s), top = static_cast<int>(2 * s),
        bottom = static_cast<int>(28 * s);
    // The bounds are inclusive, so the dark edge sits on the first and last row and column.
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            bool edge = x == left || x == right || y == top || y == bottom;
            at(x, y) = edge ? Rgba{60, 60, 60, 255} : Rgba{255, 255, 255, 255};
        }
    for (int line = 0; line < 4; ++line) {
        // The text rows fall at y 7, 11, 15 and 19 at size 32. At size 16 they fall at y 3, 5, 7
        // and 9, because each offset is truncated (2.5 becomes 2).
        int y = top + static_cast<int>((5 + 4 * line) * s);
        for (int x = left + static_cast<int>(3 * s); x <= right - static_cast<int>(3 * s); ++x)
            if (y < bottom) at(x, y) = Rgba{150, 150, 150, 255};
    }
    // The badge: a disc in the state's colour with its glyph in white.
    double cx = 22 * s, cy = 22 * s, radius = 9 * s;
    // The disc is painted after the page, so it covers the page's lower right corner. Testing
    // pixel centres (+0.5) keeps the disc symmetric about (cx, cy).
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy <= radius * radius) at(x, y) = badge.colour;
        }
    // Glyph coordinates are in units of the radius around the disc centre. The pen is 2x2 pixels
    // at 32 and up to 1 pixel at 16, and any pixel outside the image is dropped.
    auto plot = [&](double x, double y) {
        int px = static_cast<int>(std::lround(cx + x * radius)), py = static_cast<int>(std::lround(cy + y * radius));
        for (int oy = 0; oy < (size >= 32 ? 2 : 1); ++oy)
            for (int ox = 0; ox < (size >= 32 ? 2 : 1); ++ox)
                if (px + ox >= 0 && px + ox < size && py + oy >= 0 && py + oy < size) at(px + ox, py + oy) = {255, 255, 255, 255};
    };
    // Draws a line as 41 evenly spaced plotted points, which is dense enough for a line no longer
    // than about two radii.
    auto line = [&](double x0, double y0, double x1, double y1) {
        for (int k = 0; k <= 40; ++k) plot(x0 + (x1 - x0) * k / 40.0, y0 + (y1 - y0) * k / 40.0);
    };
    // A glyph letter not listed here leaves the disc plain.
    switch (badge.glyph) {
        case 'c': line(0, 0, 0, -0.6); line(0, 0, 0.45, 0); break;
        case 'a': line(-0.55, 0, 0.5, 0); line(0.5, 0, 0.15, -0.35); line(0.5, 0, 0.15, 0.35); break;
        case 'x': line(-0.45, -0.45, 0.45, 0.45); line(-0.45, 0.45, 0.45, -0.45); break;
        case 'b': line(-0.55, 0, 0.5, 0); line(-0.55, 0.1, 0.5, 0.1); break;
        case 'v': line(-0.5, 0, -0.15, 0.4); line(-0.15, 0.4, 0.5, -0.4); break;
    }
    return pixels;
}

// Writes the low 16 bits little-endian, as both icon headers require.
void Le16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Le32(std::string& out, std::uint32_t v) {
    Le16(out, v & 0xFFFF);
    Le16(out, v >> 16);
}

// One 32-bit image in an icon file: the bitmap head (double height for the
// mask), the rows bottom up in BGRA, then the AND mask (rows of 4 bytes).
std::string IconFile(const std::vector<Rgba>& pixels, int size) {
    std::string image;
    // 40 is the size of the bitmap header itself.
    Le32(image, 40);
    Le32(image, static_cast<std::uint32_t>(size));
    Le32(image, static_cast<std::uint32_t>(size * 2));
    Le16(image, 1);
    Le16(image, 32);
    // The remaining six header fields (compression, image size, resolutions and colour counts) are
    // left zero.
    for (int k = 0; k < 6; ++k) Le32(image, 0);
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x) {
            const Rgba& p = pixels[static_cast<std::size_t>(y * size + x)];
            image.push_back(static_cast<char>(p.b));
            image.push_back(static_cast<char>(p.g));
            image.push_back(static_cast<char>(p.r));
            image.push_back(static_cast<char>(p.a));
        }
    // Mask rows are padded to whole 32-bit words. Both 16 and 32 pixels therefore give 4-byte
    // rows.
    int maskRow = ((size + 31) / 32) * 4;
    for (int y = size - 1; y >= 0; --y) {
        std::string row(static_cast<std::size_t>(maskRow), '\0');
        for (int x = 0; x < size; ++x)
            if (pixels[static_cast<std::size_t>(y * size + x)].a == 0)
                row[static_cast<std::size_t>(x / 8)] = static_cast<char>(row[static_cast<std::size_t>(x / 8)] | (0x80 >> (x % 8)));
        image += row;
    }
    std::string file;
    // Icon directory: reserved 0, type 1 (icon), one image.
    Le16(file, 0);
    Le16(file, 1);
    Le16(file, 1);
    // The width and height bytes store 256 as 0.
    file.push_back(static_cast<char>(size == 256 ? 0 : size));
    file.push_back(static_cast<char>(size == 256 ? 0 : size));
    file.push_back(0);
    file.push_back(0);
    Le16(file, 1);
    Le16(file, 32);
    // The image starts at offset 22, right after the 6-byte directory and its 16-byte entry. A
    // 32-pixel image is 40+4096+128 = 4264 bytes, and a 16-pixel one is 40+1024+64 = 1128.
    Le32(file, static_cast<std::uint32_t>(image.size()));
    Le32(file, 22);
    return file + image;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The result reflects the stream after writing, so a path that cannot be opened or written
    // gives false.
    return static_cast<bool>(out);
}

// A missing or unreadable file yields an empty string. main treats that as a failed form.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Exits with 2 on wrong usage, 1 on the first icon or form that fails, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: mailclient_forms BIN_DIR FORMS_SOURCE_DIR\n";
        return 2;
    }
    std::filesystem::path bin = argv[1], source = argv[2];
    std::filesystem::create_directories(bin / "icons");
    // Indexed [badge][0 for 32 pixels, 1 for 16]. The forms reuse these bytes, so every icon must
    // be built before the form loop.
    std::string icons[6][2];
    for (std::size_t n = 0; n < std::size(kBadges); ++n) {
        icons[n][0] = IconFile(Draw(kBadges[n], 32), 32);
        icons[n][1] = IconFile(Draw(kBadges[n], 16), 16);
        // Each icon is checked with the same reader the client uses before anything is written.
        // The loop stops at the first failure, and files already written stay in place.
        if (!mailclient::IsIconFile(icons[n][0]) || !mailclient::IsIconFile(icons[n][1]) ||
            !WriteFile(bin / "icons" / (std::string(kBadges[n].name) + "-l.ico"), icons[n][0]) ||
            !WriteFile(bin / "icons" / (std::string(kBadges[n].name) + "-s.ico"), icons[n][1])) {
            std::cerr << "mailclient_forms: cannot write the icons of " << kBadges[n].name << "\n";
            return 1;
        }
    }
    struct Form {
        const char* file;
        const char* script;
        const char* messageClass;
        const char* name;
        // Index into kBadges and icons, not a resource number.
        std::size_t icon;
    } forms[] = {
        {"submit.oft", "submit.lua", "IPM.Note.OVFAX.SUBMIT", "Fax", 1},
        {"status.oft", "status.lua", "IPM.Note.OVFAX.STATUS", "Fax Status", 5},
    };
    for (const Form& form : forms) {
        mailclient::FormTemplate t;
        t.messageClass = form.messageClass;
        t.displayName = form.name;
        t.largeIcon = icons[form.icon][0];
        t.smallIcon = icons[form.icon][1];
        t.script = ReadFile(source / form.script);
        // The bytes are parsed back into a separate template before writing, so a template the
        // parser rejects never reaches BIN_DIR. The parsed copy itself is not compared.
        std::string bytes = mailclient::WriteTemplate(t), error;
        mailclient::FormTemplate check;
        if (t.script.empty() || !mailclient::ParseTemplate(bytes, check, error) || !WriteFile(bin / form.file, bytes)) {
            std::cerr << "mailclient_forms: cannot make " << form.file << " " << error << "\n";
            return 1;
        }
    }
    return 0;
}
