/* The drawing target of tiffDisplayPage: a canvas of 8-bit grey pixels
 * (0 black, 255 white), rows top to bottom, `width` bytes a row. It can be
 * written as a PNG file.
 */
#ifndef FAXTIFF_CANVAS_H
#define FAXTIFF_CANVAS_H

#include <stdint.h>

#include "faxtiff/faxtiff.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* Largest canvas side; a canvas holds at most FAX_CANVAS_MAX_PIXELS. */
    FAX_CANVAS_MAX_SIDE = 32768,
    FAX_CANVAS_MAX_PIXELS = 1 << 28
};

/* A white canvas; null when a side is below 1 or the canvas is too large or
 * cannot be allocated. */
FAXTIFF_API FaxCanvas* faxCanvasCreate(int width, int height);
/* Accepts null. */
FAXTIFF_API void faxCanvasDestroy(FaxCanvas* canvas);
FAXTIFF_API int faxCanvasWidth(const FaxCanvas* canvas);
FAXTIFF_API int faxCanvasHeight(const FaxCanvas* canvas);
/* The pixels, `width` bytes a row; null for a null canvas. */
FAXTIFF_API uint8_t* faxCanvasPixels(FaxCanvas* canvas);
FAXTIFF_API const uint8_t* faxCanvasConstPixels(const FaxCanvas* canvas);

/* Copies a one-bit bitmap (bytesPerRow bytes a row, first pixel in the most
 * significant bit, 1 = white) scaled into the rectangle x, y, width, height of
 * the canvas. Where several source pixels meet in one canvas pixel, black wins,
 * so thin lines survive shrinking; enlarging repeats pixels. Parts of the
 * rectangle outside the canvas are left out. Returns 1, or 0 (nothing drawn)
 * for a null argument, an empty bitmap or rectangle, or bytesPerRow too small. */
FAXTIFF_API int faxCanvasStretchBits(FaxCanvas* canvas, int x, int y, int width, int height,
                                     const uint8_t* bits, int bitsWidth, int bitsHeight,
                                     int bytesPerRow);

/* Writes the canvas as an 8-bit greyscale PNG file. The file is written under
 * a new name beside path and moved over path once complete, so an existing
 * file (or a link at path) is replaced, never written through. 0 or -1. */
FAXTIFF_API int faxCanvasWritePng(const FaxCanvas* canvas, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* FAXTIFF_CANVAS_H */
