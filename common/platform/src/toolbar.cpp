// The toolbar class: an ordered list of buttons and an image list, driven by
// the TB_ messages through SendMessageA. Button images come from bitmap
// resources of a module, decoded here from the device-independent bitmap
// format into pixels that a front end can show.
#include <algorithm>
#include <mutex>
#include <vector>

#include "internal.h"
#include "ovplatform/platform.h"
#include "ovplatform/resources.h"
#include "ovplatform/ui.h"
#include "window_registry.h"

namespace {

// Caps on the number of buttons and images per toolbar and on each side of a decoded bitmap, so
// that no single message or resource can size the vectors or the pixel buffer past these limits.
constexpr std::size_t kMaxButtons = 1024;
constexpr std::size_t kMaxImages = 1024;
constexpr int kMaxBitmapSide = 4096;

// Per-toolbar data, kept in the window's extra slot by StateOf. Its own mutex guards both vectors,
// so button and image work runs without holding the window table lock.
struct ToolbarState {
    std::mutex mutex;
    std::vector<TBBUTTON> buttons;
    std::vector<ov::ToolbarImage> images;
};

// Returns a window's toolbar data, or null when the handle is not a local window or its class name
// is not the toolbar class (compared case-insensitively). With create set, the first call makes
// the state. ToolbarProcedure passes true and ToolbarImages passes false, so reading images never
// allocates. The extra slot is read and written only under WindowsMutex.
std::shared_ptr<ToolbarState> StateOf(HWND handle, bool create) {
    auto window = ov::detail::LocalWindow(handle);
    if (window == nullptr) return nullptr;
    std::lock_guard lock(ov::detail::WindowsMutex());
    if (!ov::EqualsNoCase(window->className, TOOLBARCLASSNAMEA)) return nullptr;
    if (!window->extra && create) window->extra = std::make_shared<ToolbarState>();
    return std::static_pointer_cast<ToolbarState>(window->extra);
}

// Reads width bytes at offset as a little-endian unsigned value; for example, the bytes 28 00 00
// 00 give 40. It does no bounds check, so callers must first confirm that offset + width fits
// inside data.
std::uint32_t Read(std::string_view data, std::size_t offset, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
    }
    return value;
}

// Linear search by command identifier that returns the position of the first match, or -1. If
// identifiers repeat, the earliest button wins.
int IndexOfCommand(const ToolbarState& state, WPARAM command) {
    for (std::size_t i = 0; i < state.buttons.size(); ++i) {
        if (state.buttons[i].idCommand == static_cast<int>(command)) return static_cast<int>(i);
    }
    return -1;
}

// TB_ADDBITMAP: the bitmap resource cut into count images of equal width.
LRESULT AddBitmap(ToolbarState& state, WPARAM count, const TBADDBITMAP* add) {
    // count comes from wParam. Zero, or a count over the cap, fails with -1, the same result as
    // every other failure in this function.
    if (add == nullptr || count == 0 || count > kMaxImages) return -1;
    // A null hInst means the program's own module. Otherwise the handle must map to a loaded
    // module path, and an empty path fails.
    std::filesystem::path module = add->hInst == nullptr
                                       ? ov::ProgramPath()
                                       : std::filesystem::path(ov::detail::LoadedModulePath(add->hInst));
    if (module.empty()) return -1;
    auto bytes = ov::ReadModuleResource(module, "BITMAP", static_cast<std::uint32_t>(add->nID));
    if (!bytes) return -1;
    auto bitmap = ov::DecodeBitmap(*bytes);
    // The strip must split evenly: a 64-pixel-wide bitmap with count 4 gives four 16-pixel images,
    // while count 3 is rejected.
    if (!bitmap || bitmap->width % static_cast<int>(count) != 0) return -1;
    const int width = bitmap->width / static_cast<int>(count);
    // The state lock is taken only after the resource is read and decoded, so that slow work does
    // not block other messages to this toolbar. That is why the capacity check comes after it.
    std::lock_guard lock(state.mutex);
    if (state.images.size() + count > kMaxImages) return -1;
    // Index of the first new image, returned so the caller can address the appended run. With 5
    // images already present, adding 4 returns 5 and fills indexes 5 to 8.
    const auto first = static_cast<LRESULT>(state.images.size());
    for (int n = 0; n < static_cast<int>(count); ++n) {
        ov::ToolbarImage image;
        image.width = width;
        image.height = bitmap->height;
        image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(bitmap->height));
        for (int y = 0; y < bitmap->height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Image n copies columns n*width to n*width+width-1 of every source row; with
                // width 16, image 2 takes columns 32 to 47.
                image.pixels.push_back(bitmap->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(bitmap->width) +
                                                      static_cast<std::size_t>(n * width + x)]);
            }
        }
        state.images.push_back(std::move(image));
    }
    return first;
}

}  // namespace

namespace ov {

// Decodes an uncompressed single-plane DIB of 1, 4, 8, 24 or 32 bits per pixel into top-down rows,
// with red in bits 16–23, green in 8–15 and blue in 0–7. It accepts data with or without the
// 14-byte file header and returns nullopt for any malformed or unsupported input.
std::optional<ToolbarImage> DecodeBitmap(std::string_view bytes) {
    // A leading "BM" marks a file header, whose 14 bytes are skipped; resource data starts
    // directly at the info header.
    if (bytes.size() >= 14 && bytes.substr(0, 2) == "BM") bytes.remove_prefix(14);
    if (bytes.size() < 40) return std::nullopt;
    const std::uint32_t headerSize = Read(bytes, 0, 4);
    // The header size is where the palette or pixel data begins, so it must be at least the
    // 40-byte base header and must lie within the buffer.
    if (headerSize < 40 || headerSize > bytes.size()) return std::nullopt;
    const auto width = static_cast<std::int32_t>(Read(bytes, 4, 4));
    const auto rawHeight = static_cast<std::int32_t>(Read(bytes, 8, 4));
    const std::uint32_t planes = Read(bytes, 12, 2);
    const std::uint32_t bits = Read(bytes, 14, 2);
    const std::uint32_t compression = Read(bytes, 16, 4);
    std::uint32_t colorsUsed = Read(bytes, 32, 4);
    // A negative height means rows are stored top first; a positive height means bottom first.
    const bool topDown = rawHeight < 0;
    // This is rejected before the negation below, because negating the lowest 32-bit value
    // overflows.
    if (rawHeight == INT32_MIN) return std::nullopt;
    const int height = topDown ? -rawHeight : rawHeight;
    if (planes != 1 || compression != 0 || width <= 0 || height <= 0 || width > kMaxBitmapSide ||
        height > kMaxBitmapSide) {
        return std::nullopt;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
    std::vector<std::uint32_t> palette;
    std::size_t offset = headerSize;
    if (bits <= 8) {
        const std::uint32_t maximum = 1u << bits;
        // A zero or out-of-range count falls back to the full table, which is 16 entries at 4
        // bits.
        if (colorsUsed == 0 || colorsUsed > maximum) colorsUsed = maximum;
        // The whole palette must fit. The subtraction cannot wrap, because the header check
        // already keeps offset within the buffer size.
        if (bytes.size() - offset < static_cast<std::size_t>(colorsUsed) * 4) return std::nullopt;
        // Each entry keeps its first three bytes read little-endian, so blue lands in bits 0–7 and
        // red in bits 16–23; the fourth byte is skipped.
        for (std::uint32_t i = 0; i < colorsUsed; ++i) {
            // RGBQUAD: blue, green, red, reserved.
            palette.push_back(Read(bytes, offset, 3));
            offset += 4;
        }
    }
    // Rows are padded to a multiple of 4 bytes. Width 10 at 4 bits is 40 bits, rounded up to 64
    // bits, so the stride is 8 bytes. Width 3 at 24 bits is 9 bytes, so the stride is 12.
    const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
    // Dividing the remaining bytes by the stride, instead of multiplying stride by height, checks
    // that every row fits without risking overflow.
    if ((bytes.size() - offset) / stride < static_cast<std::size_t>(height)) return std::nullopt;
    ToolbarImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        const std::size_t line = offset + static_cast<std::size_t>(row) * stride;
        // For bottom-up data, stored row 0 maps to the last output row, so the pixels always come
        // out top-down.
        const int y = topDown ? row : height - 1 - row;
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel = 0;
            if (bits <= 8) {
                const std::size_t bit = static_cast<std::size_t>(x) * bits;
                const auto byte = static_cast<unsigned char>(bytes[line + bit / 8]);
                // Sub-byte pixels are packed leftmost in the high bits. At 4 bits, x = 1 gives bit
                // 4 and shift 8-4-4 = 0, the low nibble. At 1 bit, x = 10 reads byte 1 with shift
                // 5.
                const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index past a short palette yields 0 instead of reading outside the table.
                pixel = index < palette.size() ? palette[index] : 0;
            } else {
                // 24- and 32-bit pixels read their first three bytes; the fourth byte of a 32-bit
                // pixel is dropped.
                pixel = Read(bytes, line + static_cast<std::size_t>(x) * (bits / 8), 3);
            }
            image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                pixel & 0xFFFFFF;
        }
    }
    return image;
}

// Returns a copy of a toolbar's images for a front end. The result is empty for non-toolbar
// windows and for toolbars whose state has not yet been made by a message.
std::vector<ToolbarImage> ToolbarImages(HWND toolbar) {
    auto state = StateOf(toolbar, false);
    if (!state) return {};
    std::lock_guard lock(state->mutex);
    return state->images;
}

}  // namespace ov

namespace ov::detail {

// Window procedure for the toolbar class. Any message first makes sure the state exists. A window
// whose class is not the toolbar class gets default handling.
LRESULT ToolbarProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    auto state = StateOf(handle, true);
    if (!state) return DefWindowProcA(handle, message, wParam, lParam);
    // TB_ADDBITMAP is handled before the state lock is taken, because AddBitmap locks state->mutex
    // itself and a std::mutex cannot be locked twice by one thread.
    if (message == TB_ADDBITMAP) {
        return AddBitmap(*state, wParam, reinterpret_cast<const TBADDBITMAP*>(lParam));
    }
    std::lock_guard lock(state->mutex);
    auto& buttons = state->buttons;
    switch (message) {
        // The structure size is accepted and ignored; buttons are always copied as TBBUTTON.
        case TB_BUTTONSTRUCTSIZE:
            return 0;
        case TB_ADDBUTTONSA: {
            const auto* added = reinterpret_cast<const TBBUTTON*>(lParam);
            // The room left is the cap minus the current size, clamped at zero. With 1000 buttons,
            // up to 24 more may be added; a wParam of 25 fails and adds nothing.
            if (added == nullptr || wParam > kMaxButtons - std::min(kMaxButtons, buttons.size())) return FALSE;
            buttons.insert(buttons.end(), added, added + wParam);
            return TRUE;
        }
        case TB_INSERTBUTTONA: {
            const auto* added = reinterpret_cast<const TBBUTTON*>(lParam);
            if (added == nullptr || buttons.size() >= kMaxButtons) return FALSE;
            // An index past the end appends the button.
            const std::size_t at = std::min<std::size_t>(wParam, buttons.size());
            buttons.insert(buttons.begin() + static_cast<std::ptrdiff_t>(at), *added);
            return TRUE;
        }
        // Deletion is by position, unlike the enable, check and state messages below, which look
        // buttons up by command identifier.
        case TB_DELETEBUTTON:
            if (wParam >= buttons.size()) return FALSE;
            buttons.erase(buttons.begin() + static_cast<std::ptrdiff_t>(wParam));
            return TRUE;
        case TB_GETBUTTON: {
            auto* out = reinterpret_cast<TBBUTTON*>(lParam);
            if (out == nullptr || wParam >= buttons.size()) return FALSE;
            *out = buttons[wParam];
            return TRUE;
        }
        case TB_BUTTONCOUNT:
            return static_cast<LRESULT>(buttons.size());
        case TB_COMMANDTOINDEX:
            return IndexOfCommand(*state, wParam);
        // The button is found by the command identifier in wParam. A nonzero LOWORD(lParam) sets
        // the flag and zero clears it; the other state bits are left as they are.
        case TB_ENABLEBUTTON:
        case TB_CHECKBUTTON: {
            const int index = IndexOfCommand(*state, wParam);
            if (index < 0) return FALSE;
            const BYTE flag = message == TB_ENABLEBUTTON ? TBSTATE_ENABLED : TBSTATE_CHECKED;
            BYTE& buttonState = buttons[static_cast<std::size_t>(index)].fsState;
            buttonState = LOWORD(lParam) != 0 ? static_cast<BYTE>(buttonState | flag)
                                              : static_cast<BYTE>(buttonState & ~flag);
            return TRUE;
        }
        case TB_ISBUTTONENABLED:
        case TB_ISBUTTONCHECKED: {
            const int index = IndexOfCommand(*state, wParam);
            if (index < 0) return 0;
            const BYTE flag = message == TB_ISBUTTONENABLED ? TBSTATE_ENABLED : TBSTATE_CHECKED;
            return (buttons[static_cast<std::size_t>(index)].fsState & flag) != 0 ? 1 : 0;
        }
        // -1 marks an unknown command and cannot be confused with any state byte, which is always
        // 0 to 255.
        case TB_GETSTATE: {
            const int index = IndexOfCommand(*state, wParam);
            return index < 0 ? -1 : buttons[static_cast<std::size_t>(index)].fsState;
        }
        case TB_SETSTATE: {
            const int index = IndexOfCommand(*state, wParam);
            if (index < 0) return FALSE;
            // Replaces the whole state byte with the low 8 bits of LOWORD(lParam).
            buttons[static_cast<std::size_t>(index)].fsState = static_cast<BYTE>(LOWORD(lParam));
            return TRUE;
        }
        default:
            break;
    }
    // Other messages, such as WM_SETTEXT, fall through to default handling.
    return DefWindowProcA(handle, message, wParam, lParam);
}

}  // namespace ov::detail
