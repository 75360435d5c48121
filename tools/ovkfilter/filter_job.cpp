// The filter's parsing and its raster reading; see filter_job.h.
#include "filter_job.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ovkfilter {
namespace {

// Caps the pairs ParseCupsOptions collects; once it is reached, the rest of the text is ignored.
constexpr std::size_t kMaxOptions = 256;

std::string Lower(std::string text) {
    // Casting through unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<faxtiff::OvkPaper> PaperNamed(const std::string& value) {
    // Matching is case-insensitive, so "ISO_A4_210x297mm" and "A4" both give kA4; any other name
    // gives nothing, which SettingsFor reports as a warning.
    const std::string name = Lower(value);
    // CUPS's own names, IPP media names, and the PPD's.
    if (name == "a4" || name == "iso_a4_210x297mm" || name == "a4.fullbleed" || name == "dina4") {
        return faxtiff::OvkPaper::kA4;
    }
    if (name == "letter" || name == "na_letter_8.5x11in" || name == "letter.fullbleed" ||
        name == "us-letter") {
        return faxtiff::OvkPaper::kLetter;
    }
    if (name == "legal" || name == "na_legal_8.5x14in" || name == "legal.fullbleed" ||
        name == "us-legal") {
        return faxtiff::OvkPaper::kLegal;
    }
    return std::nullopt;
}

std::optional<bool> FineNamed(const std::string& value) {
    const std::string name = Lower(value);
    // true selects 196 lines per inch and false 98 (see GeometryFor).
    if (name == "204x196dpi" || name == "fine" || name == "200x200") return true;
    if (name == "204x98dpi" || name == "normal" || name == "200x100") return false;
    return std::nullopt;
}

// Reads one PBM header token, skipping blanks and comments.
bool HeaderNumber(std::FILE* in, int limit, int& value) {
    // c carries over between the blank-skipping and comment-skipping loops, so several comment
    // lines in a row, each followed by blanks, are all passed over before the digits.
    int c = std::fgetc(in);
    for (;;) {
        while (c != EOF && IsBlank(static_cast<char>(c))) c = std::fgetc(in);
        if (c != '#') break;
        while (c != EOF && c != '\n') c = std::fgetc(in);
    }
    // A sign or any other non-digit here fails, so negative sizes never get through.
    if (c == EOF || !std::isdigit(c)) return false;
    long number = 0;
    while (c != EOF && std::isdigit(c)) {
        number = number * 10 + (c - '0');
        // The limit is checked after each digit, so with a limit of 20000 the text "99999" fails
        // on its fifth digit, before its end is read.
        if (number > limit) return false;
        c = std::fgetc(in);
    }
    // The single blank after the last header number ends the header.
    if (c == EOF || !IsBlank(static_cast<char>(c))) return false;
    // value is written only on success; callers see it unchanged after a failure.
    value = static_cast<int>(number);
    return true;
}

}  // namespace

std::variant<FilterArguments, std::string> ParseFilterArguments(
    const std::vector<std::string>& args) {
    if (args.size() != 5 && args.size() != 6) {
        return std::string("usage: ovkfilter job-id user title copies options [file]");
    }
    FilterArguments parsed;
    parsed.jobId = args[0];
    int id = 0;
    // The whole argument must be a decimal number: "12a" stops from_chars before the end and
    // fails. jobId still keeps the text as given.
    auto [idEnd, idError] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), id);
    if (idError != std::errc() || idEnd != args[0].data() + args[0].size() || id < 0) {
        return "the job id is not a number: " + args[0];
    }
    parsed.user = args[1];
    parsed.title = args[2];
    auto [end, error] =
        std::from_chars(args[3].data(), args[3].data() + args[3].size(), parsed.copies);
    // "0", "-2" and "3x" are all rejected; copies needs no upper bound beyond what from_chars
    // accepts for int.
    if (error != std::errc() || end != args[3].data() + args[3].size() || parsed.copies < 1) {
        return "the number of copies is not a positive number: " + args[3];
    }
    parsed.options = args[4];
    if (args.size() == 6) {
        // Without a sixth argument, file stays empty and the document comes from standard input.
        if (args[5].empty()) return std::string("the file name is empty");
        parsed.file = args[5];
    }
    return parsed;
}

Options ParseCupsOptions(const std::string& text) {
    Options options;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && options.size() < kMaxOptions) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) break;
        std::string name;
        while (i < n && !IsBlank(text[i]) && text[i] != '=') name += text[i++];
        // A word with no '=' is a flag. The size test keeps "no" itself as ("no", "true"), while
        // "noduplex" becomes ("duplex", "false").
        if (i >= n || text[i] != '=') {
            if (name.empty()) continue;
            if (name.size() > 2 && Lower(name.substr(0, 2)) == "no") {
                options.emplace_back(name.substr(2), "false");
            } else {
                options.emplace_back(name, "true");
            }
            continue;
        }
        ++i;  // '='
        std::string value;
        while (i < n && !IsBlank(text[i])) {
            const char c = text[i];
            // A backslash takes the next character literally; a lone backslash at the end of the
            // text falls through and is kept.
            if (c == '\\' && i + 1 < n) {
                value += text[i + 1];
                i += 2;
            } else if (c == '\'' || c == '"') {
                ++i;
                while (i < n && text[i] != c) {
                    if (text[i] == '\\' && i + 1 < n) ++i;
                    value += text[i++];
                }
                if (i < n) ++i;  // the closing quote
            } else if (c == '{') {
                // A collection keeps its braces and nests.
                int depth = 0;
                while (i < n) {
                    if (text[i] == '{') ++depth;
                    if (text[i] == '}') --depth;
                    value += text[i++];
                    if (depth == 0) break;
                }
            } else {
                value += c;
                ++i;
            }
        }
        // "=value" with no name is dropped and does not count toward kMaxOptions.
        if (!name.empty()) options.emplace_back(name, value);
    }
    return options;
}

std::map<std::string, std::string> ParsePpdDefaults(const std::string& text) {
    std::map<std::string, std::string> defaults;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("*Default", 0) != 0) continue;
        const std::size_t colon = line.find(':');
        // colon <= 8 rejects "*Default:" with no keyword. For "*DefaultPageSize: A4/A4 paper" the
        // keyword is "PageSize" and the value "A4".
        if (colon == std::string::npos || colon <= 8) continue;
        const std::string keyword = line.substr(8, colon - 8);
        std::size_t start = colon + 1;
        while (start < line.size() && IsBlank(line[start])) ++start;
        std::size_t stop = start;
        while (stop < line.size() && !IsBlank(line[stop]) && line[stop] != '/') ++stop;
        // When a keyword repeats, the later line wins.
        defaults[keyword] = line.substr(start, stop - start);
    }
    return defaults;
}

PageSettings SettingsFor(const Options& options,
                         const std::map<std::string, std::string>& ppdDefaults) {
    PageSettings settings;
    auto takePaper = [&](const std::string& name, const std::string& value) {
        if (auto paper = PaperNamed(value)) {
            settings.format.paper = *paper;
        } else {
            // The warning names the paper still in force, which is the PPD default or an earlier
            // option, because options are applied in order.
            settings.warnings.push_back(
                "page size " + name + "=" + value + " is not A4, Letter or Legal; kept " +
                (settings.format.paper == faxtiff::OvkPaper::kA4       ? "A4"
                 : settings.format.paper == faxtiff::OvkPaper::kLetter ? "Letter"
                                                                       : "Legal"));
        }
    };
    auto takeResolution = [&](const std::string& value) {
        if (auto fine = FineNamed(value)) {
            settings.format.fine = *fine;
        } else {
            settings.warnings.push_back("resolution " + value +
                                        " is neither 204x196dpi nor 204x98dpi; kept " +
                                        (settings.format.fine ? "204x196dpi" : "204x98dpi"));
        }
    };
    // PPD defaults go first, so any job option overrides them, and among options the last one
    // wins.
    if (auto it = ppdDefaults.find("PageSize"); it != ppdDefaults.end())
        takePaper("*DefaultPageSize", it->second);
    if (auto it = ppdDefaults.find("Resolution"); it != ppdDefaults.end())
        takeResolution(it->second);
    for (const auto& [name, value] : options) {
        const std::string key = Lower(name);
        if (key == "pagesize" || key == "media" || key == "pageregion") {
            // media may list a type and a source besides the size.
            std::string size = value.substr(0, value.find(','));
            takePaper(name, size);
        } else if (key == "resolution") {
            takeResolution(value);
        } else if (key == "landscape") {
            // A bare "landscape" (value "true") sets it and "nolandscape" clears it; any value
            // other than "false" counts as landscape.
            settings.format.landscape = Lower(value) != "false";
        } else if (key == "orientation-requested") {
            // Any other orientation number, such as 3, clears landscape even if an earlier option
            // set it.
            settings.format.landscape = value == "4" || value == "5";
        }
    }
    return settings;
}

RenderGeometry GeometryFor(const faxtiff::OvkPageFormat& format) {
    RenderGeometry geometry;
    switch (format.paper) {
        case faxtiff::OvkPaper::kA4:
            // Points are 1/72 inch: Letter's 8.5 x 11 in gives 612 x 792, and A4's 210 x 297 mm
            // rounds to 595 x 842.
            geometry.widthPoints = 595;
            geometry.heightPoints = 842;
            break;
        case faxtiff::OvkPaper::kLetter:
            geometry.widthPoints = 612;
            geometry.heightPoints = 792;
            break;
        case faxtiff::OvkPaper::kLegal:
            geometry.widthPoints = 612;
            geometry.heightPoints = 1008;
            break;
    }
    // xDpi keeps its default of 204 in both cases.
    geometry.yDpi = format.fine ? 196 : 98;
    return geometry;
}

std::optional<int> RasterToOvk(std::FILE* in, faxtiff::COvkWriter& writer,
                               const faxtiff::OvkPageFormat& format,
                               const std::function<bool(int page)>& landscape,
                               const std::function<void(int page)>& progress, std::string* error,
                               const RasterLimits& limits) {
    auto fail = [&](const std::string& text) -> std::optional<int> {
        if (error) *error = text;
        return std::nullopt;
    };
    int pages = 0;
    std::vector<std::uint8_t> row;
    for (;;) {
        int c = std::fgetc(in);
        // EOF here, between pages, is a normal end; an empty stream returns 0 pages.
        if (c == EOF) break;
        if (c != 'P' || std::fgetc(in) != '4')
            return fail("the page raster is not a raw PBM image");
        int width = 0, height = 0;
        if (!HeaderNumber(in, limits.maxWidth, width) ||
            !HeaderNumber(in, limits.maxHeight, height) || width == 0 || height == 0) {
            return fail("the page raster's size is missing or larger than " +
                        std::to_string(limits.maxWidth) + " x " + std::to_string(limits.maxHeight));
        }
        ++pages;
        // progress runs before landscape is asked, so in the filter the PDF page reports are fed
        // before this page's orientation is looked up.
        if (progress) progress(pages);
        faxtiff::OvkPageFormat page = format;
        if (landscape && landscape(pages)) page.landscape = true;
        // StartFax comes only with the first page, so a stream without pages writes nothing.
        if ((pages == 1 && !writer.StartFax()) || !writer.StartPage(page))
            return fail("cannot write the printer output");
        // A PBM row takes ceil(width/8) bytes, so a width of 1734 gives 217 bytes.
        row.assign((static_cast<std::size_t>(width) + 7) / 8, 0);
        for (int y = 0; y < height; ++y) {
            if (std::fread(row.data(), 1, row.size(), in) != row.size()) {
                return fail("the page raster of page " + std::to_string(pages) + " ends early");
            }
            // The padding bits past the image's width are not part of it.
            if (width % 8 != 0) row.back() &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
            if (!writer.Line(row.data(), row.size()))
                return fail("cannot write the printer output");
        }
        if (!writer.StopPage()) return fail("cannot write the printer output");
    }
    // EOF ends the loop both at the true end and on a read error; ferror tells the two apart.
    if (std::ferror(in)) return fail("cannot read the page rasters");
    return pages;
}

void PdfPageReports::Feed(const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        // Each complete line is the held-back tail plus the text up to the newline, handed to
        // Line, and then the tail is reset.
        partial_.append(text, start, end - start);
        Line(partial_);
        partial_.clear();
        start = end + 1;
    }
    // A line longer than any report is a message of Ghostscript's: only its
    // start matters.
    partial_.append(text, start, std::min<std::size_t>(text.size() - start, 512));
    // partial_ may already hold 512 bytes from an earlier call, so the tail is cut again after
    // appending.
    if (partial_.size() > 512) partial_.resize(512);
}

void PdfPageReports::Line(const std::string& line) {
    constexpr std::size_t kMaxPages = 1000000;
    // "pages" must be tested before "page ", since "pages 3" also begins with "page". A count out
    // of range leaves the earlier one in place.
    if (line.rfind("pages ", 0) == 0) {
        std::istringstream in(line.substr(6));
        long count = -1;
        if (in >> count && count >= 0 && count <= static_cast<long>(kMaxPages))
            pageCount_ = static_cast<int>(count);
        return;
    }
    if (line.rfind("page ", 0) != 0) return;  // Ghostscript's own messages
    std::istringstream in(line.substr(5));
    long output = -1;
    char open = 0;
    double x0, y0, x1, y1, rotate;
    char close = 0;
    // For example, "page 2 [0 0 842 595] 0" gives output 2, w 842 and h 595, not turned, so
    // landscape.
    if (!(in >> output >> open >> x0 >> y0 >> x1 >> y1 >> close >> rotate) || open != '[' ||
        close != ']' || output < 0 || output >= static_cast<long>(kMaxPages) ||
        !std::isfinite(rotate) || std::abs(rotate) > 1e6) {
        return;
    }
    // Rotations are rounded to quarter turns. 90 and -90 turn the page, 180 does not, and 45
    // rounds to one quarter turn. The 1e6 bound keeps lround in range.
    const bool turned = std::lround(rotate / 90.0) % 2 != 0;
    const double w = std::abs(x1 - x0), h = std::abs(y1 - y0);
    const std::size_t index = static_cast<std::size_t>(output);
    // Gaps from skipped output numbers are filled with -1 (unknown). A later report for the same
    // number overwrites the earlier one, so the last page reported wins.
    if (landscape_.size() <= index) landscape_.resize(index + 1, -1);
    landscape_[index] = (turned ? h > w : w > h) ? 1 : 0;
}

std::optional<bool> PdfPageReports::Landscape(int output) const {
    // Negative, not yet reported, and gap numbers all give nothing.
    if (output < 0 || static_cast<std::size_t>(output) >= landscape_.size() ||
        landscape_[static_cast<std::size_t>(output)] < 0) {
        return std::nullopt;
    }
    return landscape_[static_cast<std::size_t>(output)] == 1;
}

}  // namespace ovkfilter
