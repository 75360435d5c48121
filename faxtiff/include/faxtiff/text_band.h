// Text bands stamped into fax pages: a 1728 x 34 one-bit strip holding one
// centred line of text in the face matched for "Arial", drawn over image lines
// of a page image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "faxtiff/faxtiff.h"

class CFaxPageImage;

namespace faxtiff {

inline constexpr int kBandLines = 34;
inline constexpr std::size_t kBandBytes = static_cast<std::size_t>(kBandLines) * FAX_LINE_BYTES;
// Templates and their expansions are cut to this many characters.
inline constexpr std::size_t kBandTextLimit = 511;
// The band's characters are 19 points high at the display's resolution.
inline constexpr int kBandFontPoints = 19;

// The texts of the time placeholders, in the system's fixed formats.
struct BandTimeTexts {
    std::string time;       // "HH:mm:ss"
    std::string shortDate;  // "yyyy-MM-dd"
    std::string longDate;   // "dddd, d MMMM yyyy"
};
FAXTIFF_API BandTimeTexts CurrentBandTimeTexts();

// Replaces the first "<page>", "<totalpages>", "<time>", "<date>" and
// "<longdate>" (any letter case, in that order) of a template cut to 511
// characters; every step is cut to 511 characters again.
FAXTIFF_API std::string ExpandBandTemplate(std::string_view text, int page, int totalPages,
                                           const BandTimeTexts& times);

// Splits text at "|", drops empty pieces and joins them with a gap of spaces
// that spreads the columns over the band: textWidth is the width of the whole
// text ("|" included) and spaceWidth that of one space, in pixels.
FAXTIFF_API std::string LayoutBandColumns(std::string_view text, int textWidth, int spaceWidth);

// The display's vertical resolution used to size the band's font: 96 dots
// per inch unless ORVANE_DISPLAY_DPI names another (1 to 1200).
FAXTIFF_API int BandDisplayDpi();
// The font's character height in pixels: 19 points at BandDisplayDpi().
FAXTIFF_API int BandFontPixels();

// Width of a text (code page bytes) drawn in the band's font; -1 when no font
// can be loaded.
FAXTIFF_API int MeasureBandText(std::string_view text);
// Fills band (kBandBytes bytes, 216 a row, 1 = white) white and draws text as
// one line centred both ways, tabs expanded, "&" as an ordinary character,
// cut to 511 characters. Returns 1, or 0 when no font can be loaded (the band
// is white then).
FAXTIFF_API int RenderBandText(std::string_view text, std::uint8_t* band);

// Expands the template, lays out its columns, draws the band and copies it
// over image lines top to top + 33 (rows outside the image are left out).
// Returns 1, or 0 when the band could not be drawn (the image is unchanged).
FAXTIFF_API int DrawTextBand(CFaxPageImage& image, int top, const char* text, int page, int totalPages);

}  // namespace faxtiff
