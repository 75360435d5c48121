// The page operations of tiffProcessEx, on a loaded page image.
#pragma once

#include "faxtiff/faxtiff.h"

class CFaxPageImage;

namespace faxtiff {

// Every pixel becomes white when more than four of the nine pixels of the
// 3 x 3 block around it are white (outside the image counts as white), else
// black: stray dots vanish and pin holes close on pages whose lines were
// doubled from normal resolution. Images of fewer than two lines are left
// alone.
FAXTIFF_API void SmoothImage(CFaxPageImage& image);

// Both lines of each complete pair (0,1), (2,3), ... become their AND, so a
// fine image written at normal resolution (every second line) loses no black
// pixel.
FAXTIFF_API void MergeLinePairs(CFaxPageImage& image);

}  // namespace faxtiff
