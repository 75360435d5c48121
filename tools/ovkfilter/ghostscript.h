// Running Ghostscript for the filter: the page list of a PDF, and the page
// rasters of a document read as they are drawn.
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
// file, of which Messages() holds the first 4 MiB after Finish().
class Ghostscript {
public:
    // Starts the program; the raster comes from Raster() until Finish().
    bool Start(const std::vector<std::string>& args, std::string* error);
    std::FILE* Raster() { return raster_; }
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

// Ghostscript's arguments for listing the pages of `pdf` (see ParsePageList).
std::vector<std::string> PageListArguments(const std::string& pdf);
// Its arguments for drawing every page of `document` on the paper of
// `format`, fitted to it (a page of the paper's size stays as drawn, a
// landscape page is turned onto the paper, a larger one is scaled down).
std::vector<std::string> RasterArguments(const std::string& document,
                                         const faxtiff::OvkPageFormat& format);

// The lines of Ghostscript's messages that say what went wrong, joined; the
// last non-empty line when none is marked as an error.
std::string ErrorSummary(const std::string& messages);

}  // namespace ovkfilter
