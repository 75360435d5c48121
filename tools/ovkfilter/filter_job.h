// What CUPS hands the fax printer's filter, and what the filter makes of it:
// the command line (job-id user title copies options [file]), the job's
// options in CUPS's "name=value name2='quoted value'" form, the defaults of
// the queue's PPD, and from these the format of the fax pages (paper,
// resolution, orientation). Also the reading of the page rasters that
// Ghostscript writes (raw PBM, one image per page) into the printer output
// stream, one raster line at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "faxtiff/ovk_writer.h"

namespace ovkfilter {

struct FilterArguments {
    std::string jobId;
    std::string user;
    std::string title;
    int copies = 1;
    std::string options;
    std::optional<std::string> file;  // else standard input
};

// argv without the program name; the reason when it is not a filter's.
std::variant<FilterArguments, std::string> ParseFilterArguments(
    const std::vector<std::string>& args);

using Options = std::vector<std::pair<std::string, std::string>>;

// Parses options as CUPS writes them: words separated by blanks, "name=value"
// where the value may be quoted with ' or " or enclosed in {}, with \ escaping
// the next character; a bare "name" means "true" and "noname" "false".
// Names are kept as given; values lose their quotes. At most 256 options.
Options ParseCupsOptions(const std::string& text);

// The "*DefaultKeyword: value" lines of a PPD (value up to the first blank or
// "/"), keyed by keyword.
std::map<std::string, std::string> ParsePpdDefaults(const std::string& text);

struct PageSettings {
    faxtiff::OvkPageFormat format;  // paper, resolution; landscape when asked for
    std::vector<std::string> warnings;
};

// The fax page format for the options of the job, falling back on the PPD's
// defaults and then on A4 at fine resolution. Page sizes: PageSize, media or
// PageRegion naming A4, Letter or Legal (also as IPP media names such as
// iso_a4_210x297mm); Resolution 204x196dpi / 204x98dpi (or fine / normal);
// landscape or orientation-requested 4 or 5 mark every page landscape.
// Unknown values are ignored with a warning.
PageSettings SettingsFor(const Options& options,
                         const std::map<std::string, std::string>& ppdDefaults);

// Paper size in points (portrait) and the resolution Ghostscript renders at.
struct RenderGeometry {
    int widthPoints = 0;
    int heightPoints = 0;
    int xDpi = 204;
    int yDpi = 196;
};
RenderGeometry GeometryFor(const faxtiff::OvkPageFormat& format);

// Reads the raw PBM images of `in` (one per page) and writes each as a page of
// the printer output stream in the given format: rows cropped or padded to
// the fax line, lines past the page's length dropped. The stream starts with
// the first page, so that nothing is written when no page comes. A page is
// marked landscape when `landscape` says so for its number (1-based), asked
// once its raster has begun. Only one raster line is held at a time.
// `progress` is called before each page. Returns the number of pages, or
// nothing with the reason in *error when the stream is not a PBM stream or
// the writer's sink failed.
struct RasterLimits {
    int maxWidth = 20000;
    int maxHeight = 40000;
};
std::optional<int> RasterToOvk(std::FILE* in, faxtiff::COvkWriter& writer,
                               const faxtiff::OvkPageFormat& format,
                               const std::function<bool(int page)>& landscape,
                               const std::function<void(int page)>& progress, std::string* error,
                               const RasterLimits& limits = {});

// What our Ghostscript program says of a PDF while drawing it (other lines
// are Ghostscript's own messages): "pages N" first, then before each page
// "page OUTPUT [x0 y0 x1 y1] rotate", OUTPUT being the number of pages output
// so far. A page that could not be drawn at all outputs nothing, so the
// raster output as page k (0-based) is the last one reported with OUTPUT k.
class PdfPageReports {
public:
    // Takes more of the messages, split anywhere.
    void Feed(const std::string& text);
    // The page count of the "pages" line, once seen.
    std::optional<int> PageCount() const { return pageCount_; }
    // Whether the page output as number `output` (0-based) is wider than high
    // once turned by its /Rotate; nothing until it is reported. A line that
    // cannot be read reports nothing.
    std::optional<bool> Landscape(int output) const;

private:
    void Line(const std::string& line);

    std::string partial_;
    std::optional<int> pageCount_;
    std::vector<signed char> landscape_;  // by output number: -1 unknown, 0, 1
};

}  // namespace ovkfilter
