// The platform layer's user-interface model beside the Win32 calls of
// win32.h: the screen model behind the metrics, what a window looks like to a
// front end or a test, toolbar images as pixels, dialog templates and the
// dialog presenters, and the help calls that were made.
//
// Nothing here draws. A front end (the mail client's terminal, scripted or
// web one) reads this model and shows it its own way; tests read it directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovplatform/win32.h"

namespace ov {

// ------------------------------------------------------------- screen model
// The screen the metrics describe. ORVANE_SCREEN sets it for a process:
// "WIDTHxHEIGHT" (the work area is the screen minus a 28-pixel task bar at
// the bottom) or "WIDTHxHEIGHT,LEFT,TOP,RIGHT,BOTTOM" (the work area given).
// Without it, or when it cannot be understood: 1024x768 with a work area of
// 0,0 to 1024,740. A maximized window covers the work area plus a 4-pixel
// sizing frame on each side; a caption is 19 pixels high and a dialog frame 3.
struct ScreenModel {
    int width = 1024;
    int height = 768;
    RECT workArea{0, 0, 1024, 740};
    int captionHeight = 19;
    int maximizedWidth = 1032;
    int maximizedHeight = 748;
};
std::optional<ScreenModel> ParseScreenSetting(std::string_view text);
ScreenModel CurrentScreen();
// Tests: replaces the screen model of the process (nothing: back to the
// environment's).
void SetScreenForTesting(std::optional<ScreenModel> screen);

// ------------------------------------------------------------------ windows
struct WindowDescription {
    std::string className;
    std::string title;  // system code page
    HWND parent = nullptr;
    RECT rect{};        // screen coordinates
    DWORD style = 0;
    bool visible = false;
    bool enabled = true;
    int id = 0;  // a child's control id
    HMENU menu = nullptr;
    int invalidations = 0;       // InvalidateRect calls
    bool lastInvalidationErased = false;
    int menuBarDraws = 0;        // DrawMenuBar calls
    UINT lastSetWindowPosFlags = 0;
};
// Nothing for a handle that is not a window of this process.
std::optional<WindowDescription> DescribeWindow(HWND window);
// The children of a window in creation order.
std::vector<HWND> ChildWindows(HWND window);

// ---------------------------------------------------------------- GDI objects
// Whether a brush or device context handle is alive (not yet deleted).
bool GdiObjectExists(HGDIOBJ object);
// The text background colour last set on a device context, if any was.
std::optional<COLORREF> BackgroundColorSet(HDC dc);

// ------------------------------------------------------------------ toolbar
// One image of a toolbar's image list, as pixels: 0x00RRGGBB, row by row from
// the top.
struct ToolbarImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};
std::vector<ToolbarImage> ToolbarImages(HWND toolbar);

// A device-independent bitmap as stored in resources (BITMAPINFOHEADER, with
// or without the 14-byte "BM" file header; 1, 4, 8, 24 or 32 bits, BI_RGB;
// bottom-up or top-down; at most 4096 by 4096), decoded to pixels.
std::optional<ToolbarImage> DecodeBitmap(std::string_view bytes);

// ---------------------------------------------------------- dialog templates
// A "DIALOG" resource is text, one statement per line ("#" starts a comment
// line; strings in double quotes with \" \\ \n \t escapes, in UTF-8):
//
//   DIALOG x y width height          position and size in dialog units
//   STYLE  WS_POPUP | WS_CAPTION     names or numbers joined by "|"
//   CAPTION "Title"
//   FONT   8 "MS Sans Serif"
//   CONTROL id CLASS "text" x y width height STYLE
//
// Dialog units become pixels through the font's base units: 6 by 13 pixels
// for an 8-point font, scaled by the point size for others (x * baseX / 4,
// y * baseY / 8, rounded down). A dialog's window is its client size plus a
// 3-pixel frame on each side and, with a caption, the caption height. A
// template holds at most 256 controls and 64 KiB; texts at most 4096 bytes.
struct DialogControlTemplate {
    int id = 0;
    std::string className;  // upper case: BUTTON, EDIT, STATIC, ...
    std::string text;       // system code page
    int x = 0, y = 0, width = 0, height = 0;
    DWORD style = 0;
};
struct DialogTemplate {
    int x = 0, y = 0, width = 0, height = 0;
    DWORD style = 0;
    std::string title;  // system code page
    int fontPoints = 8;
    std::string fontFace = "MS Sans Serif";
    std::vector<DialogControlTemplate> controls;
};
std::optional<DialogTemplate> ParseDialogTemplate(std::string_view text, std::string* error = nullptr);
struct DialogBaseUnits {
    int x = 6;
    int y = 13;
};
DialogBaseUnits BaseUnitsOfFont(int points);
RECT DialogUnitsToPixels(const RECT& units, int fontPoints);

// -------------------------------------------------------- dialog presenters
struct DialogControlRecord {
    int id = 0;
    std::string className;
    std::string text;  // system code page
    RECT rect{};       // screen coordinates
    DWORD style = 0;
    // The answer of the dialog procedure to WM_CTLCOLORSTATIC for a static or
    // read-only edit control, and the text background colour it set.
    HBRUSH brush = nullptr;
    std::optional<COLORREF> backgroundColor;
};
struct DialogRecord {
    HWND dialog = nullptr;
    HWND owner = nullptr;
    unsigned resourceId = 0;
    std::string title;  // system code page
    RECT rect{};        // screen coordinates
    std::vector<DialogControlRecord> controls;
    // The answer to WM_CTLCOLORDLG and the background colour set with it.
    HBRUSH brush = nullptr;
    std::optional<COLORREF> backgroundColor;
    int answer = 0;  // the command the presenter chose (IDCANCEL for Escape)
};
// What the user did: typed texts into controls (applied first), then pressed
// a button or Escape.
struct DialogAnswer {
    int command = IDCANCEL;
    std::vector<std::pair<int, std::string>> texts;  // control id, text
};
class DialogPresenter {
public:
    virtual ~DialogPresenter() = default;
    virtual DialogAnswer Present(const DialogRecord& dialog) = 0;
};
// The terminal presenter shows the title, the controls' texts and the
// buttons and reads a button's text or id ("esc" or an empty input closes).
// The scripted one answers from its list, then from ORVANE_DIALOG_ANSWERS
// (comma-separated: a command id, "OK", "CANCEL" or "ESC"), then the
// template's default push button, else IDCANCEL; it prints the dialog to
// standard error. Every presentation is kept (ShownDialogs) and, when
// ORVANE_DIALOG_LOG names a file, appended to it as one JSON line (title,
// controls with id, class and text, rect, answer). A dialog whose procedure
// does not end it is presented again, at most 64 times; then it is destroyed
// and DialogBoxParamA returns -1.
std::shared_ptr<DialogPresenter> MakeTerminalDialogPresenter();
std::shared_ptr<DialogPresenter> MakeScriptedDialogPresenter(std::vector<DialogAnswer> answers = {});
void SetDialogPresenter(std::shared_ptr<DialogPresenter> presenter);  // null: default
std::vector<DialogRecord> ShownDialogs();
void ClearShownDialogs();

// -------------------------------------------------------------------- help
struct WinHelpCall {
    HWND window = nullptr;
    std::string file;  // system code page
    UINT command = 0;
    ULONG_PTR data = 0;
};
std::vector<WinHelpCall> WinHelpCalls();
void ClearWinHelpCalls();

}  // namespace ov
