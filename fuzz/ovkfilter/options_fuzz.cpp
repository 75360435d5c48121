// What the filter reads besides the document: its command line, the job's
// options, the PPD's defaults and Ghostscript's page reports. Input: the
// option text; the same bytes are also read as PPD lines, as page reports
// (fed in two pieces) and, split at NUL bytes, as the command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter_job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const ovkfilter::Options options = ovkfilter::ParseCupsOptions(text);
    if (options.size() > 256) std::abort();
    for (const auto& [name, value] : options) {
        if (name.empty() || name.size() > size || value.size() > size) std::abort();
    }
    const auto defaults = ovkfilter::ParsePpdDefaults(text);
    const ovkfilter::PageSettings settings = ovkfilter::SettingsFor(options, defaults);
    const ovkfilter::RenderGeometry geometry = ovkfilter::GeometryFor(settings.format);
    if (geometry.widthPoints < 595 || geometry.heightPoints > 1008) std::abort();
    if (faxtiff::OvkPageLines(settings.format) > 2733) std::abort();

    ovkfilter::PdfPageReports reports;
    reports.Feed(text.substr(0, size / 2));
    reports.Feed(text.substr(size / 2));
    if (reports.PageCount() && *reports.PageCount() > 1000000) std::abort();
    for (int output : {-1, 0, 1, 999999, 1000000}) {
        if (reports.Landscape(output) && (output < 0 || output >= 1000000)) std::abort();
    }

    std::vector<std::string> args;
    std::string current;
    for (char c : text) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    args.push_back(current);
    auto parsed = ovkfilter::ParseFilterArguments(args);
    if (auto* job = std::get_if<ovkfilter::FilterArguments>(&parsed); job && job->copies < 1)
        std::abort();
    return 0;
}
