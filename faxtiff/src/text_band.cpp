// Text bands: placeholders, column layout, and monochrome text drawn with
// FreeType in the face fontconfig matches for "Arial".
#include "faxtiff/text_band.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "faxtiff/page_image.h"
#include "guard.h"
#include "ovplatform/platform.h"
#include "ovplatform/win32.h"

namespace faxtiff {
namespace {

constexpr int kBandWidth = FAX_LINE_PIXELS;
constexpr int kDefaultDpi = 96;
constexpr int kTabStopCharacters = 8;

// Only A to Z are folded, so bytes outside ASCII, including code page letters, compare
// case-sensitively.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text side is lowered, so the needle must already be lowercase ASCII, as every
// placeholder passed here is. The result is the first match position, or npos; an empty needle
// matches at 0.
std::size_t FindNoCase(const std::string& text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && LowerAscii(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string::npos;
}

// Only the first occurrence is replaced, so a template with "<page>" twice expands just the first
// one. The text is cut back to kBandTextLimit bytes after each replacement, which can shorten the
// value just inserted.
void ReplaceFirst(std::string& text, std::string_view placeholder, const std::string& value) {
    const std::size_t at = FindNoCase(text, placeholder);
    if (at == std::string::npos) return;
    text.replace(at, placeholder.size(), value);
    if (text.size() > kBandTextLimit) text.resize(kBandTextLimit);
}

// The face matched for "Arial" at one pixel size, loaded once per process.
// FreeType faces are not safe for concurrent use, so every use holds the lock.
class BandFont {
public:
    // As a function-local static it is built on the first call, with thread-safe initialisation,
    // and destroyed at exit, which releases the face and the library.
    static BandFont& Instance() {
        static BandFont font;
        return font;
    }
    std::mutex& Lock() { return mutex_; }

    // The face set to the band's character height, or null without a font.
    FT_Face Face() {
        const int pixels = BandFontPixels();
        // The face is reused while the wanted size is unchanged; a changed DPI setting makes the
        // next call resize the same face rather than reload it.
        if (face_ != nullptr && pixels_ == pixels) return face_;
        // Loading is attempted at most once per process, so a missing font costs one fontconfig
        // lookup and later calls return null at once.
        if (!triedLoading_) Load();
        if (face_ == nullptr) return nullptr;
        // On failure pixels_ keeps its old value, so the next call tries the resize again.
        if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixels)) != 0) return nullptr;
        pixels_ = pixels;
        return face_;
    }

private:
    BandFont() = default;
    // The face is released before the library it was created from.
    ~BandFont() {
        if (face_ != nullptr) FT_Done_Face(face_);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }

    void Load() {
        triedLoading_ = true;
        std::string file;
        int index = 0;
        if (!MatchArial(file, index)) return;
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        // index picks the face inside a font collection file; on failure face_ stays null and Face
        // returns null from then on.
        if (FT_New_Face(library_, file.c_str(), index, &face_) != 0) face_ = nullptr;
    }

    // Normal weight, upright, as the band asks for.
    static bool MatchArial(std::string& file, int& index) {
        FcConfig* config = FcInitLoadConfigAndFonts();
        if (config == nullptr) return false;
        bool found = false;
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Arial"));
        if (pattern != nullptr) {
            FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
            FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
            FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
            // Both substitution steps run before FcFontMatch, which expects a fully substituted
            // pattern with defaults filled in.
            FcConfigSubstitute(config, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            FcPattern* match = FcFontMatch(config, pattern, &result);
            if (match != nullptr) {
                FcChar8* path = nullptr;
                if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr) {
                    // The path points into match, so it is copied into file before match is
                    // destroyed below.
                    file = reinterpret_cast<const char*>(path);
                    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
                    found = true;
                }
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
        FcConfigDestroy(config);
        return found;
    }

    std::mutex mutex_;
    bool triedLoading_ = false;
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    int pixels_ = 0;
};

// The characters of a code page text as Unicode code points.
std::u32string CodePoints(std::string_view text) {
    const std::u16string wide = ov::AnsiToUtf16(text);
    std::u32string points;
    points.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // A high surrogate followed by a low one is combined: 0xD83D, 0xDE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. An unpaired surrogate is kept as its own value.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        points.push_back(c);
    }
    return points;
}

// Glyphs are hinted for monochrome output, so advances are whole pixels.
constexpr FT_Int32 kLoadFlags = FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME;

int AdvanceOf(FT_Face face, char32_t c) {
    if (FT_Load_Char(face, c, kLoadFlags) != 0) return 0;
    // The advance is 26.6 fixed point; adding 32 before the shift rounds to the nearest pixel, so
    // 570 (8.9 pixels) becomes 9. A glyph that fails to load counts as zero width.
    return static_cast<int>((face->glyph->advance.x + 32) >> 6);
}

// Width of the text as one line; a tab counts as a space when measuring.
int MeasureWith(FT_Face face, const std::u32string& points) {
    int width = 0;
    for (char32_t c : points) width += AdvanceOf(face, c == U'\t' ? U' ' : c);
    return width;
}

// Tabs jump to the next stop, every eight average character widths from the
// start of the line; the width of "x" stands for the average.
int TabStopWidth(FT_Face face) { return std::max(1, kTabStopCharacters * AdvanceOf(face, U'x')); }

int LineWidthWithTabs(FT_Face face, const std::u32string& points) {
    const int stop = TabStopWidth(face);
    int x = 0;
    // A tab always moves to the following stop, even from a position already on one: with a
    // 48-pixel stop, both x = 48 and x = 50 become 96.
    for (char32_t c : points) x = (c == U'\t') ? (x / stop + 1) * stop : x + AdvanceOf(face, c);
    return x;
}

void SetBlack(std::uint8_t* band, int x, int y) {
    // Pixels outside the band are dropped, so overhanging glyphs and lines wider than the band are
    // clipped. Bits run most significant first and a cleared bit is black: x = 10 clears mask 0x20
    // in byte 1 of the row.
    if (x < 0 || x >= kBandWidth || y < 0 || y >= kBandLines) return;
    band[static_cast<std::size_t>(y) * FAX_LINE_BYTES + static_cast<std::size_t>(x / 8)] &=
        static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
}

void DrawGlyph(std::uint8_t* band, const FT_GlyphSlot slot, int penX, int baseline) {
    const FT_Bitmap& bitmap = slot->bitmap;
    const int left = penX + slot->bitmap_left;
    // bitmap_top is the height above the baseline, so the first bitmap row lands that far above
    // it.
    const int top = baseline - slot->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        // The pitch is applied as a signed byte offset per row.
        const unsigned char* source =
            bitmap.buffer + static_cast<std::ptrdiff_t>(row) * static_cast<std::ptrdiff_t>(bitmap.pitch);
        for (unsigned column = 0; column < bitmap.width; ++column) {
            bool ink = false;
            // Mono bitmaps hold one bit per pixel, most significant first. Gray ones are
            // thresholded at half intensity. Any other pixel mode draws nothing.
            if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                ink = (source[column / 8] & (0x80u >> (column % 8))) != 0;
            } else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                ink = source[column] >= 128;
            }
            if (ink) SetBlack(band, left + static_cast<int>(column), top + static_cast<int>(row));
        }
    }
}

}  // namespace

BandTimeTexts CurrentBandTimeTexts() {
    BandTimeTexts texts;
    char buffer[128];
    // With a null time these Win32 calls format the current local time and date in the user's
    // locale. A failed call leaves its field empty, so its placeholder expands to nothing.
    if (GetTimeFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, buffer, sizeof buffer) > 0) texts.time = buffer;
    if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, buffer, sizeof buffer) > 0) {
        texts.shortDate = buffer;
    }
    if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, nullptr, nullptr, buffer, sizeof buffer) > 0) {
        texts.longDate = buffer;
    }
    return texts;
}

std::string ExpandBandTemplate(std::string_view text, int page, int totalPages, const BandTimeTexts& times) {
    // The template is cut to kBandTextLimit before expansion, and ReplaceFirst keeps it within
    // that limit after each step.
    std::string expanded(text.substr(0, std::min(text.size(), kBandTextLimit)));
    // Placeholders match regardless of case, so "<PAGE>" expands too.
    ReplaceFirst(expanded, "<page>", std::to_string(page));
    ReplaceFirst(expanded, "<totalpages>", std::to_string(totalPages));
    ReplaceFirst(expanded, "<time>", times.time);
    ReplaceFirst(expanded, "<date>", times.shortDate);
    ReplaceFirst(expanded, "<longdate>", times.longDate);
    return expanded;
}

std::string LayoutBandColumns(std::string_view text, int textWidth, int spaceWidth) {
    constexpr int kMinimumGap = 2, kMaximumGap = 255;
    const int space = std::max(1, spaceWidth);
    textWidth = std::max(0, textWidth);
    // Each '|' separates columns, so n separators give n + 1 columns that share the free space.
    const int separators = static_cast<int>(std::count(text.begin(), text.end(), '|'));
    int gap = kMinimumGap;
    // For textWidth 700, two separators and a 10-pixel space, gap = (1700 - 700) / 3 / 10 = 33
    // spaces. Above 1720 pixels, or when the result is smaller, the gap stays at two spaces, and
    // it never exceeds 255.
    if (textWidth <= 1720) gap = std::max(kMinimumGap, (1700 - textWidth) / (separators + 1) / space);
    gap = std::min(gap, kMaximumGap);

    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('|', start);
        if (end == std::string_view::npos) end = text.size();
        // Empty columns, from leading, trailing or doubled '|', are dropped without adding a gap.
        if (end > start) {
            if (!joined.empty()) joined.append(static_cast<std::size_t>(gap), ' ');
            joined.append(text.substr(start, end - start));
        }
        // When end is text.size() this moves start past the end and stops the loop; the <= test
        // lets the final column, or an empty text, go through once.
        start = end + 1;
    }
    return joined;
}

int BandDisplayDpi() {
    const char* configured = std::getenv("ORVANE_DISPLAY_DPI");
    if (configured != nullptr && *configured != '\0') {
        char* end = nullptr;
        const long dpi = std::strtol(configured, &end, 10);
        // The whole value must be a decimal number from 1 to 1200; "120dpi" or "0" fall back to
        // 96.
        if (*end == '\0' && dpi >= 1 && dpi <= 1200) return static_cast<int>(dpi);
    }
    return kDefaultDpi;
}

int BandFontPixels() {
    // Points are 1/72 inch, so 9 points at 96 dpi is 12 pixels; the result is rounded to the
    // nearest pixel.
    return static_cast<int>(std::lround(kBandFontPoints * static_cast<double>(BandDisplayDpi()) / 72.0));
}

int MeasureBandText(std::string_view text) {
    // The result is -1 when no font is available, so callers can tell that apart from a zero-width
    // text. The lock covers the size change and every glyph load.
    return Guarded(-1, [&] {
        BandFont& font = BandFont::Instance();
        std::lock_guard lock(font.Lock());
        FT_Face face = font.Face();
        if (face == nullptr) return -1;
        // Tabs count as spaces here, while RenderBandText centres on the width with tab stops.
        return MeasureWith(face, CodePoints(text));
    });
}

int RenderBandText(std::string_view text, std::uint8_t* band) {
    if (band == nullptr) return 0;
    // The band is set to white before the font lookup, so even a return of 0 leaves it blank.
    std::memset(band, 0xFF, kBandBytes);
    return Guarded(0, [&] {
        BandFont& font = BandFont::Instance();
        std::lock_guard lock(font.Lock());
        FT_Face face = font.Face();
        if (face == nullptr) return 0;
        const std::u32string points = CodePoints(text.substr(0, std::min(text.size(), kBandTextLimit)));
        // Centred as one line in the band's cell: the line is as high as the
        // font's ascent and descent together.
        const int ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
        // FreeType's descender is negative, so it is negated; both metrics are rounded up to whole
        // pixels.
        const int descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
        // A 40-line band with ascent 12 and descent 3 gives baseline (40 - 15) / 2 + 12 = 24.
        const int baseline = (kBandLines - (ascent + descent)) / 2 + ascent;
        const int width = LineWidthWithTabs(face, points);
        const int stop = TabStopWidth(face);
        // A line wider than the band gives a negative left; pixels off either edge are clipped in
        // SetBlack.
        const int left = (kBandWidth - width) / 2;
        int x = 0;
        for (char32_t c : points) {
            if (c == U'\t') {
                x = (x / stop + 1) * stop;
                continue;
            }
            // A character whose glyph fails to load is skipped and adds no advance.
            if (FT_Load_Char(face, c, kLoadFlags | FT_LOAD_RENDER) != 0) continue;
            DrawGlyph(band, face->glyph, left + x, baseline);
            x += static_cast<int>((face->glyph->advance.x + 32) >> 6);
        }
        return 1;
    });
}

int DrawTextBand(CFaxPageImage& image, int top, const char* text, int page, int totalPages) {
    return Guarded(0, [&] {
        std::uint8_t* pixels = image.Image();
        if (pixels == nullptr) return 0;
        const std::string expanded =
            ExpandBandTemplate(text != nullptr ? text : "", page, totalPages, CurrentBandTimeTexts());
        // The width is taken before layout, with the '|' characters still in the text, and sets
        // the gap between columns; either measure failing ends the call with 0.
        const int textWidth = MeasureBandText(expanded);
        const int spaceWidth = MeasureBandText(" ");
        if (textWidth < 0 || spaceWidth < 0) return 0;
        const std::string laidOut = LayoutBandColumns(expanded, textWidth, spaceWidth);
        // Rendering into a separate buffer first means a failed render leaves the page image
        // untouched.
        std::vector<std::uint8_t> band(kBandBytes);
        if (RenderBandText(laidOut, band.data()) != 1) return 0;
        const int first = std::max(0, top);
        const int last = std::min(image.ImageLines(), top + kBandLines);
        for (int line = first; line < last; ++line) {
            std::memcpy(pixels + static_cast<std::size_t>(line) * FAX_LINE_BYTES,
                        band.data() + static_cast<std::size_t>(line - top) * FAX_LINE_BYTES, FAX_LINE_BYTES);
        }
        return 1;
    });
}

}  // namespace faxtiff
