/* The fax image library: multi-page TIFF fax files whose pages are Group 3
 * one-dimensional (Modified Huffman) coded bitmaps.
 *
 * A fax file handle is an integer 0..63 naming a slot of the library's table
 * of open files (-1 for none). Unless stated otherwise every function returns
 * 0 on success and -1 on failure.
 *
 * Reading:  tiffOpenFile, tiffFindFirstPage, (page data), tiffFindNextPage
 *           until it fails, tiffCloseFile.
 * Writing:  tiffCreateFile, then per page tiffAppendPage and its coded lines
 *           (tiffEncodeLine), then tiffCloseFile.
 */
#ifndef FAXTIFF_FAXTIFF_H
#define FAXTIFF_FAXTIFF_H

#include <stdint.h>

#if defined(FAXTIFF_BUILDING_LIBRARY)
#define FAXTIFF_API __attribute__((visibility("default")))
#else
#define FAXTIFF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bitmap line of a fax page: 1728 pixels, first pixel in the most
 * significant bit of the first byte, 1 = white. */
enum {
    FAX_LINE_PIXELS = 1728,
    FAX_LINE_BYTES = 216,
    FAX_MAX_HANDLES = 64
};

/* Description of one page: filled by tiffFindFirstPage / tiffFindNextPage,
 * given to tiffAppendPage. */
typedef struct tagFaxPageInfo {
    uint16_t xResolution; /* dots per inch across (204) */
    uint16_t yResolution; /* lines per inch: 196 fine, 98 normal */
    uint16_t width;       /* pixels per line (1728) */
    uint16_t length;      /* lines; a new page is patched to the lines written */
    uint16_t fillOrder;   /* 1: first coded bit in the MSB, 2: in the LSB */
    uint16_t photometric; /* 0: WhiteIsZero */
    uint16_t compression; /* 3: CCITT Group 3 */
    uint16_t t4Options;   /* 4: fill bits before each EOL */
    uint32_t stripOffset; /* file offset of the page's first coded byte */
    uint32_t stripBytes;  /* coded bytes of the page */
} tagFaxPageInfo;

/* The page every writer of this library appends; fine selects 196 lines per
 * inch, else 98. */
static inline tagFaxPageInfo FaxStandardPage(int fine) {
    tagFaxPageInfo page;
    page.xResolution = 204;
    page.yResolution = (uint16_t)(fine ? 196 : 98);
    page.width = FAX_LINE_PIXELS;
    page.length = 0;
    page.fillOrder = 2;
    page.photometric = 0;
    page.compression = 3;
    page.t4Options = 4;
    page.stripOffset = 0;
    page.stripBytes = 0;
    return page;
}

/* ------------------------------------------------------------- container */
FAXTIFF_API int tiffOpenFile(const char* path, int* handle);
/* Creates (replacing) the file; the first page is added by tiffAppendPage. */
FAXTIFF_API int tiffCreateFile(const char* path, int* handle);
/* Completes the page being written (line and byte counts) and frees the slot. */
FAXTIFF_API int tiffCloseFile(int handle);
/* The operating system's file descriptor; it stays owned by the library. */
FAXTIFF_API int tiffGetFileHandle(int handle, int* osHandle);
FAXTIFF_API int tiffFindFirstPage(int handle, tagFaxPageInfo* page);
/* -1 also at the end of the document. */
FAXTIFF_API int tiffFindNextPage(int handle, tagFaxPageInfo* page);
FAXTIFF_API int tiffAppendPage(int handle, const tagFaxPageInfo* page);
/* Back to the first byte of the current page's data (reading), or to the start
 * of the page's data so that what follows overwrites it (writing). */
FAXTIFF_API int tiffRewindPage(int handle);
/* Number of pages; 0 when the file cannot be opened or has no page. */
FAXTIFF_API int tiffCountPages(const char* path);

/* ------------------------------------------------------ Group 3 line code */
/* Codes one bitmap line (lineBytes bytes, 1 = white) followed by fill bits
 * and an EOL into out. *length holds out's capacity on entry and the coded
 * length on return (bytes of out past it, within the capacity, may have
 * been written over). lsbFirst non-zero: fill order 2, else fill order 1.
 * -1 when the line does not fit or holds a run longer than 2623 pixels. */
FAXTIFF_API int EncodeLine(int reserved, uint8_t* out, int* length, const uint8_t* line,
                           int lineBytes, int lsbFirst);
/* Codes one line onto the page being written; the first line of a page is
 * preceded by an EOL. */
FAXTIFF_API int tiffEncodeLine(int handle, const uint8_t* line, int lineBytes, int lsbFirst);

/* ------------------------------------------------- printer output (ovk) */
/* Converts the fax printer's output file into a fax file; on failure the
 * destination this call created is removed. */
FAXTIFF_API int tiffConvertOvk(const char* sourcePath, const char* destinationPath);

/* ------------------------------------------------------ page processing */
/* Receives the progress texts of the whole-file services ("loading page...",
 * "saving...", "ready...\n", ...). */
typedef void (*FaxProgressCallback)(const char* text);

/* One operation applied to every page; a list ends with code 0 and at most
 * 256 entries are examined. */
typedef struct tagProcessStep {
    int code;         /* FAX_STEP_... ; other codes are skipped */
    const char* text; /* template of a text band (codes 3 to 6) */
} tagProcessStep;

enum {
    FAX_STEP_END = 0,
    FAX_STEP_SMOOTH = 1,      /* pages of normal resolution */
    FAX_STEP_MERGE_LINES = 2, /* fine pages: each line pair becomes its AND */
    FAX_STEP_HEADER = 3,      /* band at image line 0 */
    FAX_STEP_FOOTER = 4,      /* band at image line L - 35 */
    FAX_STEP_HEADER2 = 5,     /* band at image line 34 */
    FAX_STEP_FOOTER2 = 6      /* band at image line L - 69 */
};

/* Merges the pages of the listed fax files (a null entry ends the list; at
 * most 256 are examined; only names ending in ".FAX", any case, are read, but
 * all count for "<totalpages>") into output, applying steps to every page.
 * fine non-zero writes 196 lines per inch, else 98. progress may be null.
 * Returns 1 on success, 0 on failure (the output is then removed).
 * The output is bounded by what the inputs' data can hold: a page whose
 * ImageLength is more than 2/3 of its coded data bytes (the shortest coded
 * line is an EOL of 12 bits), or whose file's pages up to it claim together
 * more lines than 2/3 of the file's size, cannot be loaded, and like a page
 * that finds no memory it ends the call with 0. */
FAXTIFF_API int tiffProcessEx(const char* const* inputPaths, const char* outputPath,
                              const tagProcessStep* steps, int fine, FaxProgressCallback progress);
/* tiffProcessEx with one input file. */
FAXTIFF_API int tiffProcess(const char* inputPath, const char* outputPath, const tagProcessStep* steps,
                            int fine, FaxProgressCallback progress);

/* --------------------------------------------- repair, extraction, display */
enum {
    FAX_RECOVER_REPAIRED = 0,     /* the file has been rewritten */
    FAX_RECOVER_NOT_REPAIRED = 1, /* the previous content is in place again */
    FAX_RECOVER_NO_PATH = 6,
    FAX_RECOVER_NO_FILE = 15
};
/* Rewrites a damaged fax file in place, re-coding every decodable line into
 * standard pages and trying both bit orders. The lines recovered are bounded
 * by what the file can hold, 2/3 of its size in bytes (the shortest coded
 * line is an EOL of 12 bits); more can only come from the same data read
 * again, and that attempt fails: FAX_RECOVER_NOT_REPAIRED. */
FAXTIFF_API int tiffRecoverFax(const char* path);
/* Copies pages first..last (from 1, inclusive) of source into a new file.
 * Returns 1 on success, 0 on failure (a partial destination is removed),
 * also when a selected page claims more lines than its data can hold (the
 * bound of tiffProcessEx). */
FAXTIFF_API int tiffTruncate(const char* sourcePath, const char* destinationPath, unsigned int firstPage,
                             unsigned int lastPage, FaxProgressCallback progress);

/* A drawing target: a pixel canvas (see faxtiff/canvas.h). */
typedef struct FaxCanvas FaxCanvas;
/* Draws page `page` (from 1) scaled into the rectangle x, y, width, height of
 * target; black wins when shrinking. Non-zero when the page was drawn; 0
 * also for a page that claims more lines than its data can hold (the bound
 * of tiffProcessEx). */
FAXTIFF_API int tiffDisplayPage(const char* path, int page, FaxCanvas* target, int x, int y, int width,
                                int height);
/* Kept for callers of the library; does nothing and returns 1. */
FAXTIFF_API int tiffInvertPage(void* unused);

/* ------------------------------------------------- coded page data streams */
/* Writes coded bytes onto the page being written, leaving out leading 0xFF
 * bytes before the page's first data and trailing 0xFF bytes after it; the
 * EOLs in what is written are counted as the page's lines. reverse non-zero
 * bit-reverses the caller's bytes in place first. Returns the bytes written,
 * count when all bytes are 0xFF (nothing written), or -1. */
FAXTIFF_API int tiffWriteData(int handle, uint8_t* data, int count, int reverse);
/* Writes all bytes as they are and counts their EOLs. 0 or -1. */
FAXTIFF_API int tiffCopyData(int handle, const uint8_t* data, int count);
/* Reads up to count bytes of the current page's coded data. skip non-zero
 * drops every second line of a fine page (lines 1, 3, ... from 0 after the
 * leading EOL); reverse bit-reverses the delivered bytes. *bytesLeft receives
 * what remains of the page. Returns the bytes delivered (0 at the end of the
 * page) or -1. */
FAXTIFF_API int tiffReadDataFast(int handle, uint8_t* destination, int count, int skip, int reverse,
                                 int* bytesLeft);
/* The same operation as tiffReadDataFast. */
FAXTIFF_API int tiffReadData(int handle, uint8_t* destination, int count, int skip, int reverse,
                             int* bytesLeft);
/* Reads one coded line and its EOL into buffer, with 0 fill inserted before
 * the EOL's last byte until the line has at least minimumLength bytes before
 * it. Returns the bytes placed, 0 at the end of the page, -1 for an invalid
 * handle. */
FAXTIFF_API int tiffReadLine(int handle, uint8_t* buffer, int capacity, int minimumLength);

#ifdef __cplusplus
}
#endif

#endif /* FAXTIFF_FAXTIFF_H */
