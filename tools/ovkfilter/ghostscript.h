// Running Ghostscript for the filter: the page rasters of a document read as
// they are drawn, and what it says of a PDF's pages meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filter_job.h"

namespace ovkfilter {

// The program run as Ghostscript: $OVKFILTER_GS when set, else "gs".
std::string GhostscriptProgram();

// Ghostscript run with its page output on descriptor 3, read through
// Raster(), and its messages (standard output and error) kept in a temporary
// file, of which the first 4 MiB are read as they come (NewMessages) and
// after Finish() (Messages).
class Ghostscript {
public:
    // Starts the program; the raster comes from Raster() until Finish().
    bool Start(const std::vector<std::string>& args, std::string* error);
    std::FILE* Raster() { return raster_; }
    // What the program has said since the last call.
    std::string NewMessages();
    // Waits for the end; closes the raster. The exit status or -1.
    int Finish();
    const std::string& Messages() const { return messages_; }
    ~Ghostscript();

private:
    pid_t pid_ = -1;
    std::FILE* raster_ = nullptr;
    int messagesFd_ = -1;
    int status_ = -1;
    std::string messages_;
};

// Ghostscript's arguments for drawing every page of `document` on the paper
// of `format`, fitted to it (a page of the paper's size stays as drawn, a
// landscape page is turned onto the paper, a larger one is scaled down). A
// PDF's pages are reported on standard output as they are drawn (see
// PdfPageReports).
std::vector<std::string> RasterArguments(const std::string& document, bool pdf,
                                         const faxtiff::OvkPageFormat& format);

// The lines of Ghostscript's messages that say what went wrong, joined; the
// last non-empty line when none is marked as an error.
std::string ErrorSummary(const std::string& messages);

}  // namespace ovkfilter
