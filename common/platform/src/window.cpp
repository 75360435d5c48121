// The window model: classes, windows with their rectangles, texts and
// visibility, synchronous messages, the screen metrics, colours and brushes.
// Windows live in the registry of messages.cpp; nothing is drawn, so a
// repaint is a count that front ends and tests read.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"
#include "window_registry.h"

namespace {

using ov::detail::Window;

// A registered class: its name as the caller spelled it, and the procedure that windows of this
// class get.
struct WindowClass {
    std::string name;
    WNDPROC procedure = nullptr;
};

// Guards gClasses; registration, removal and lookup all take it.
std::mutex gClassesMutex;
std::map<std::string, WindowClass> gClasses;  // lower-case name

// The built-in classes answer without registration.
WNDPROC BuiltInProcedure(const std::string& lowerName) {
    // Names arrive lower-cased, so any spelling matches. The plain controls get only default
    // handling, "#32770" maps to the dialog procedure and the toolbar class maps to
    // ToolbarProcedure.
    if (lowerName == "button" || lowerName == "edit" || lowerName == "static" ||
        lowerName == "listbox" || lowerName == "combobox") {
        return DefWindowProcA;
    }
    if (lowerName == "#32770") return ov::detail::DialogWindowProcedure;
    if (lowerName == "toolbarwindow32") return ov::detail::ToolbarProcedure;
    return nullptr;
}

// Registered classes are checked first, then built-ins. RegisterClassA refuses built-in names, so
// the two sets never overlap. A built-in class keeps the caller's spelling as its name, which is
// why StateOf compares the toolbar class case-insensitively.
std::optional<WindowClass> FindClass(const char* name) {
    if (name == nullptr) return std::nullopt;
    const std::string lower = ov::detail::ToLowerAscii(name);
    {
        std::lock_guard lock(gClassesMutex);
        auto it = gClasses.find(lower);
        if (it != gClasses.end()) return it->second;
    }
    if (WNDPROC procedure = BuiltInProcedure(lower)) {
        return WindowClass{name, procedure};
    }
    return std::nullopt;
}

// The desktop window, made on the first GetDesktopWindow call. DestroyWindow, SetWindowPos and
// GetWindowRect compare against it.
std::shared_ptr<Window> gDesktop;  // under WindowsMutex

// ------------------------------------------------------------- screen model
std::mutex gScreenMutex;
// When set, this overrides the environment setting in CurrentScreen.
std::optional<ov::ScreenModel> gScreenForTesting;

// Parses an optional minus sign and decimal digits from the front of text, consuming them only on
// success. Magnitudes above 100000 fail at once, which keeps result far from overflow. A lone "-"
// or a non-digit start fails.
bool ParseInt(std::string_view& text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long long result = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        result = result * 10 + (text[i] - '0');
        if (result > 100000) return false;
        ++i;
    }
    value = static_cast<int>(negative ? -result : result);
    text.remove_prefix(i);
    return true;
}

// Consumes one expected character; 'x' also accepts 'X', so "800X600" parses.
bool Expect(std::string_view& text, char c) {
    if (text.empty() || (text.front() != c && !(c == 'x' && text.front() == 'X'))) return false;
    text.remove_prefix(1);
    return true;
}

// ---------------------------------------------------------------- GDI objects
enum class GdiKind { Brush, DeviceContext };
// A brush or a device context. color holds the brush colour or the DC background, and
// backgroundSet records whether SetBkColor has been called.
struct GdiObject {
    GdiKind kind;
    COLORREF color = 0;  // a brush's colour, a device context's background
    bool backgroundSet = false;
};
std::mutex gGdiMutex;
std::map<std::uintptr_t, GdiObject> gGdiObjects;
// Handles come from incrementing this counter, so each new object gets a fresh nonzero value and a
// deleted handle is not handed out again.
std::uintptr_t gGdiCounter = 0x6D0000;

std::uintptr_t NewGdiObject(GdiObject object) {
    std::lock_guard lock(gGdiMutex);
    const std::uintptr_t handle = ++gGdiCounter;
    gGdiObjects.emplace(handle, object);
    return handle;
}

// ------------------------------------------------------------------- help
std::mutex gHelpMutex;
// Every accepted WinHelpA call, kept in order for tests to inspect.
std::vector<ov::WinHelpCall> gHelpCalls;

}  // namespace

namespace ov::detail {

// Frame thickness in pixels on each side for a style. The checks run in this order, so a thick
// frame takes precedence over the fixed frames.
int FrameWidth(DWORD style) {
    if (style & WS_THICKFRAME) return 4;
    if ((style & WS_CAPTION) || (style & WS_DLGFRAME) || (style & DS_MODALFRAME)) return 3;
    if (style & WS_BORDER) return 1;
    return 0;
}

// Requires every bit of WS_CAPTION, so a style with only part of it has no caption. The height
// comes from the current screen model.
int CaptionHeight(DWORD style) {
    return (style & WS_CAPTION) == WS_CAPTION ? ov::CurrentScreen().captionHeight : 0;
}

// Under WindowsMutex.
POINT ClientOriginLocked(std::uintptr_t hwnd);

// A top-level window's rect is in screen coordinates, while a child's rect is relative to its
// parent's client origin, so this function and ClientOriginLocked recurse up the parent chain.
POINT ScreenTopLeftLocked(const Window& window) {
    if (window.parent == 0) return POINT{window.rect.left, window.rect.top};
    const POINT origin = ClientOriginLocked(window.parent);
    return POINT{origin.x + window.rect.left, origin.y + window.rect.top};
}

// The client origin is the window's screen top-left plus the frame, with the caption height added
// below. A top-level window at (100, 50) with only WS_THICKFRAME has origin (104, 54), and a child
// at (10, 5) inside it sits at screen (114, 59). An unknown handle gives (0, 0).
POINT ClientOriginLocked(std::uintptr_t hwnd) {
    auto it = WindowTable().find(hwnd);
    if (it == WindowTable().end()) return POINT{0, 0};
    const Window& window = *it->second;
    POINT topLeft = ScreenTopLeftLocked(window);
    const int frame = FrameWidth(window.style);
    return POINT{topLeft.x + frame, topLeft.y + frame + CaptionHeight(window.style)};
}

// Locking wrapper for callers that do not already hold WindowsMutex.
POINT ClientOrigin(std::uintptr_t hwnd) {
    std::lock_guard lock(WindowsMutex());
    return ClientOriginLocked(hwnd);
}

}  // namespace ov::detail

namespace ov {

// Accepts "WxH" or "WxH,left,top,right,bottom". Each side must be 64 to 32768, and the optional
// work area must lie inside the screen with positive size. "800x600" gives the work area (0, 0,
// 800, 572) and a maximized size of 808x580.
std::optional<ScreenModel> ParseScreenSetting(std::string_view text) {
    ScreenModel screen;
    if (!ParseInt(text, screen.width) || !Expect(text, 'x') || !ParseInt(text, screen.height)) {
        return std::nullopt;
    }
    if (screen.width < 64 || screen.height < 64 || screen.width > 32768 || screen.height > 32768) {
        return std::nullopt;
    }
    // The default work area spans the full width and stops 28 pixels above the bottom.
    screen.workArea = RECT{0, 0, screen.width, std::max(0, screen.height - 28)};
    if (!text.empty()) {
        RECT area{};
        // Any text left after the fourth number rejects the whole setting.
        if (!Expect(text, ',') || !ParseInt(text, area.left) || !Expect(text, ',') ||
            !ParseInt(text, area.top) || !Expect(text, ',') || !ParseInt(text, area.right) ||
            !Expect(text, ',') || !ParseInt(text, area.bottom) || !text.empty()) {
            return std::nullopt;
        }
        if (area.left < 0 || area.top < 0 || area.right > screen.width ||
            area.bottom > screen.height || area.left >= area.right || area.top >= area.bottom) {
            return std::nullopt;
        }
        screen.workArea = area;
    }
    // The maximized size is the work area plus 8 in each dimension.
    screen.maximizedWidth = screen.workArea.right - screen.workArea.left + 8;
    screen.maximizedHeight = screen.workArea.bottom - screen.workArea.top + 8;
    return screen;
}

// Checks the test override first, then ORVANE_SCREEN, then the ScreenModel defaults. An unparsable
// variable falls back to the defaults without an error. The environment is read on every call, so
// a change takes effect immediately.
ScreenModel CurrentScreen() {
    {
        std::lock_guard lock(gScreenMutex);
        if (gScreenForTesting) return *gScreenForTesting;
    }
    if (const char* setting = std::getenv("ORVANE_SCREEN")) {
        if (auto screen = ParseScreenSetting(setting)) return *screen;
    }
    return ScreenModel{};
}

void SetScreenForTesting(std::optional<ScreenModel> screen) {
    std::lock_guard lock(gScreenMutex);
    gScreenForTesting = screen;
}

// Snapshot of a window's state for front ends and tests. rect is in screen coordinates, and the
// repaint and SetWindowPos fields are the recorded counters and flags.
std::optional<WindowDescription> DescribeWindow(HWND handle) {
    RECT rect{};
    // GetWindowRect locks WindowsMutex itself, so it runs before the lock is taken here. If the
    // window vanishes in between, the lookup below returns nullopt.
    if (!GetWindowRect(handle, &rect)) return std::nullopt;
    std::lock_guard lock(detail::WindowsMutex());
    auto it = detail::WindowTable().find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == detail::WindowTable().end()) return std::nullopt;
    const Window& window = *it->second;
    WindowDescription description;
    description.className = window.className;
    description.title = window.title;
    description.parent = reinterpret_cast<HWND>(window.parent);
    description.rect = rect;
    description.style = window.style;
    description.visible = window.visible;
    description.enabled = window.enabled;
    description.id = window.id;
    description.menu = window.menu;
    description.invalidations = window.invalidations;
    description.lastInvalidationErased = window.lastInvalidationErased;
    description.menuBarDraws = window.menuBarDraws;
    description.lastSetWindowPosFlags = window.lastSetWindowPosFlags;
    return description;
}

// Lists only direct children, not deeper descendants.
std::vector<HWND> ChildWindows(HWND handle) {
    std::lock_guard lock(detail::WindowsMutex());
    std::vector<HWND> children;
    const auto parent = reinterpret_cast<std::uintptr_t>(handle);
    for (const auto& [hwnd, window] : detail::WindowTable()) {
        if (window->parent == parent) children.push_back(reinterpret_cast<HWND>(hwnd));
    }
    // Handles grow with creation, so the map's order is the creation order.
    return children;
}

std::vector<WinHelpCall> WinHelpCalls() {
    std::lock_guard lock(gHelpMutex);
    return gHelpCalls;
}

void ClearWinHelpCalls() {
    std::lock_guard lock(gHelpMutex);
    gHelpCalls.clear();
}

bool GdiObjectExists(HGDIOBJ object) {
    std::lock_guard lock(gGdiMutex);
    return gGdiObjects.count(reinterpret_cast<std::uintptr_t>(object)) != 0;
}

// Returns nullopt for unknown handles, for brushes, and for DCs whose background was never set
// with SetBkColor, even though such DCs have a white default.
std::optional<COLORREF> BackgroundColorSet(HDC dc) {
    std::lock_guard lock(gGdiMutex);
    auto it = gGdiObjects.find(reinterpret_cast<std::uintptr_t>(dc));
    if (it == gGdiObjects.end() || it->second.kind != GdiKind::DeviceContext || !it->second.backgroundSet) {
        return std::nullopt;
    }
    return it->second.color;
}

}  // namespace ov

extern "C" {

// Class names are case-insensitive, so "MyClass" after "myclass" fails, as does any built-in name.
// On success it returns 0xC000 plus the number of registered classes, so the first registration
// yields 0xC001; on failure it returns 0 and sets the last error. Only the name and the procedure
// are kept.
WORD RegisterClassA(const WNDCLASSA* windowClass) {
    return ov::detail::NoThrow<WORD>(0, [&]() -> WORD {
        if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
            *windowClass->lpszClassName == '\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const std::string lower = ov::detail::ToLowerAscii(windowClass->lpszClassName);
        std::lock_guard lock(gClassesMutex);
        if (gClasses.count(lower) != 0 || BuiltInProcedure(lower) != nullptr) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
        gClasses.emplace(lower, WindowClass{windowClass->lpszClassName, windowClass->lpfnWndProc});
        return static_cast<WORD>(0xC000 + gClasses.size());
    });
}

// Only registered classes can be removed; a built-in name fails with ERROR_CANNOT_FIND_WND_CLASS,
// and the instance is ignored. Existing windows keep their procedure, because CreateWindowExA
// stored its own copy of the pointer.
BOOL UnregisterClassA(const char* className, HINSTANCE) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (className == nullptr) return FALSE;
        std::lock_guard lock(gClassesMutex);
        if (gClasses.erase(ov::detail::ToLowerAscii(className)) == 0) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return FALSE;
        }
        return TRUE;
    });
}

// Builds the window, adds it to the table through AddWindow, then sends WM_CREATE straight to the
// class procedure. If the procedure returns -1, the window is destroyed again and the call yields
// null.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* createParams) {
    return ov::detail::NoThrow<HWND>(nullptr, [&]() -> HWND {
        auto windowClass = FindClass(className);
        if (!windowClass) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        const bool child = (style & WS_CHILD) != 0;
        if (child && parent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // A parent must be a window in the table or the desktop handle, and the desktop is created
        // here if it does not exist yet.
        if (parent != nullptr && ov::detail::LocalWindow(parent) == nullptr && parent != GetDesktopWindow()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // For a top-level window, CW_USEDEFAULT in x places it at the work area's top-left at half
        // the area's size, replacing the y, width and height given. A 1024x740 work area gives
        // 512x370.
        if (!child && x == CW_USEDEFAULT) {
            const auto area = ov::CurrentScreen().workArea;
            x = area.left;
            y = area.top;
            width = (area.right - area.left) / 2;
            height = (area.bottom - area.top) / 2;
        }
        // For children, and for any default size left over, CW_USEDEFAULT becomes a zero size.
        if (width == CW_USEDEFAULT) width = 0;
        if (height == CW_USEDEFAULT) height = 0;
        auto window = std::make_shared<Window>();
        window->procedure = windowClass->procedure;
        window->className = windowClass->name;
        window->title = title != nullptr ? title : "";
        window->style = style;
        window->exStyle = exStyle;
        window->visible = (style & WS_VISIBLE) != 0;
        window->enabled = (style & WS_DISABLED) == 0;
        // Negative sizes collapse to zero width or height.
        window->rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
        // A child's menu argument carries its control identifier. For a top-level window, parent
        // becomes the owner and the menu is stored so DestroyWindow can destroy it with the
        // window.
        if (child) {
            window->parent = reinterpret_cast<std::uintptr_t>(parent);
            window->id = static_cast<int>(reinterpret_cast<std::uintptr_t>(menu));
        } else {
            window->owner = reinterpret_cast<std::uintptr_t>(parent);
            window->menu = menu;
        }
        HWND handle = ov::detail::AddWindow(window, !child);
        if (handle == nullptr) return nullptr;
        // The fields follow CREATESTRUCTA's member order. The procedure sees the adjusted position
        // and size, not the raw arguments.
        CREATESTRUCTA create{createParams, instance, menu, parent, height, width, y, x,
                             static_cast<LONG>(style), title, className, exStyle};
        if (window->procedure != nullptr &&
            window->procedure(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
            DestroyWindow(handle);
            SetLastError(ERROR_GEN_FAILURE);
            return nullptr;
        }
        return handle;
    });
}

// Only the creating thread may destroy a window, and the desktop can never be destroyed.
// WM_DESTROY reaches the window before its children are destroyed recursively. The menu is then
// detached under the lock and destroyed outside it, and last of all the window leaves the table.
BOOL DestroyWindow(HWND handle) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr || window->threadId != GetCurrentThreadId() || window == gDesktop) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->procedure != nullptr) {
            window->procedure(handle, WM_DESTROY, 0, 0);
        }
        for (HWND child : ov::ChildWindows(handle)) {
            DestroyWindow(child);
        }
        HMENU menu = nullptr;
        {
            std::lock_guard lock(ov::detail::WindowsMutex());
            menu = window->menu;
            window->menu = nullptr;
        }
        if (menu != nullptr) ov::detail::DestroyMenuTree(menu);
        ov::detail::RemoveWindow(window);
        return TRUE;
    });
}

// Default handling maps the text messages to the text functions and destroys the window on
// WM_CLOSE; every other message returns 0.
LRESULT DefWindowProcA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    return ov::detail::NoThrow<LRESULT>(0, [&]() -> LRESULT {
        switch (message) {
            case WM_SETTEXT:
                return SetWindowTextA(handle, reinterpret_cast<const char*>(lParam));
            case WM_GETTEXT:
                return GetWindowTextA(handle, reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
            case WM_CLOSE:
                DestroyWindow(handle);
                return 0;
            default:
                return 0;
        }
    });
}

// The procedure pointer is read under WindowsMutex but called after the lock is released, so a
// procedure can call back into functions that take that lock. An unknown handle returns 0 with an
// error, and a null procedure falls back to DefWindowProcA.
LRESULT SendMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    return ov::detail::NoThrow<LRESULT>(0, [&]() -> LRESULT {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        WNDPROC procedure = nullptr;
        {
            std::lock_guard lock(ov::detail::WindowsMutex());
            procedure = window->procedure;
        }
        return procedure != nullptr ? procedure(handle, message, wParam, lParam)
                                    : DefWindowProcA(handle, message, wParam, lParam);
    });
}

// The desktop is made on first use with class "#32769", marked visible and kept in gDesktop; later
// calls return the same handle.
HWND GetDesktopWindow() {
    return ov::detail::NoThrow<HWND>(nullptr, [&]() -> HWND {
        {
            std::lock_guard lock(ov::detail::WindowsMutex());
            if (gDesktop) return reinterpret_cast<HWND>(gDesktop->hwnd);
        }
        auto desktop = std::make_shared<Window>();
        desktop->className = "#32769";
        desktop->visible = true;
        HWND handle = ov::detail::AddWindow(desktop, false);
        std::lock_guard lock(ov::detail::WindowsMutex());
        gDesktop = desktop;
        return handle;
    });
}

// A child reports its parent; a top-level window reports its owner, which may be null.
HWND GetParent(HWND handle) {
    return ov::detail::NoThrow<HWND>(nullptr, [&]() -> HWND {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        return reinterpret_cast<HWND>(window->parent != 0 ? window->parent : window->owner);
    });
}

BOOL GetWindowRect(HWND handle, LPRECT rect) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr || rect == nullptr) {
            SetLastError(window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        // The desktop always covers the whole screen of the current screen model.
        if (window == gDesktop) {
            const auto screen = ov::CurrentScreen();
            *rect = RECT{0, 0, screen.width, screen.height};
            return TRUE;
        }
        // The position comes from walking the parent chain, and the size comes from the stored
        // rect.
        const POINT topLeft = ov::detail::ScreenTopLeftLocked(*window);
        *rect = RECT{topLeft.x, topLeft.y, topLeft.x + (window->rect.right - window->rect.left),
                     topLeft.y + (window->rect.bottom - window->rect.top)};
        return TRUE;
    });
}

// The client size is the outer size less twice the frame and the caption height, clamped at zero
// and always anchored at (0, 0). A 200x150 window with only WS_THICKFRAME gives 192x142.
BOOL GetClientRect(HWND handle, LPRECT rect) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        RECT outer{};
        if (rect == nullptr || !GetWindowRect(handle, &outer)) return FALSE;
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return FALSE;
        DWORD style = 0;
        {
            std::lock_guard lock(ov::detail::WindowsMutex());
            style = window->style;
        }
        const int frame = ov::detail::FrameWidth(style);
        const int width = outer.right - outer.left - 2 * frame;
        const int height = outer.bottom - outer.top - 2 * frame - ov::detail::CaptionHeight(style);
        *rect = RECT{0, 0, std::max(0, width), std::max(0, height)};
        return TRUE;
    });
}

// The insert-after handle is ignored, so z-order is not modelled. A child's new coordinates are
// stored relative to its parent's client area, and the flags are kept for DescribeWindow.
BOOL SetWindowPos(HWND handle, HWND, int x, int y, int cx, int cy, UINT flags) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr || window == gDesktop) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        RECT& rect = window->rect;
        // SWP_NOSIZE keeps the current size; otherwise a negative cx or cy becomes 0. The size is
        // read before any move, so right and bottom then follow the new left and top.
        const LONG width = (flags & SWP_NOSIZE) ? rect.right - rect.left : std::max(0, cx);
        const LONG height = (flags & SWP_NOSIZE) ? rect.bottom - rect.top : std::max(0, cy);
        if (!(flags & SWP_NOMOVE)) {
            rect.left = x;
            rect.top = y;
        }
        rect.right = rect.left + width;
        rect.bottom = rect.top + height;
        if (flags & SWP_SHOWWINDOW) window->visible = true;
        // When both show and hide flags are set, hide wins because it is applied last.
        if (flags & SWP_HIDEWINDOW) window->visible = false;
        window->lastSetWindowPosFlags = flags;
        return TRUE;
    });
}

BOOL MoveWindow(HWND handle, int x, int y, int width, int height, BOOL repaint) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (!SetWindowPos(handle, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE)) {
            return FALSE;
        }
        // A repaint request becomes one counted invalidation with erase set.
        if (repaint) InvalidateRect(handle, nullptr, TRUE);
        return TRUE;
    });
}

BOOL ShowWindow(HWND handle, int command) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        const bool was = window->visible;
        // Any command other than SW_HIDE shows the window. The return value is the earlier
        // visibility, not success.
        window->visible = command != SW_HIDE;
        return was ? TRUE : FALSE;
    });
}

BOOL IsWindowVisible(HWND handle) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return FALSE;
        std::lock_guard lock(ov::detail::WindowsMutex());
        return window->visible ? TRUE : FALSE;
    });
}

BOOL EnableWindow(HWND handle, BOOL enable) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return FALSE;
        std::lock_guard lock(ov::detail::WindowsMutex());
        const bool wasDisabled = !window->enabled;
        window->enabled = enable != FALSE;
        // Returns TRUE when the window was disabled before the call.
        return wasDisabled ? TRUE : FALSE;
    });
}

BOOL IsWindowEnabled(HWND handle) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return FALSE;
        std::lock_guard lock(ov::detail::WindowsMutex());
        return window->enabled ? TRUE : FALSE;
    });
}

BOOL SetWindowTextA(HWND handle, const char* text) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        window->title = text != nullptr ? text : "";
        return TRUE;
    });
}

int GetWindowTextA(HWND handle, char* buffer, int size) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr || buffer == nullptr || size <= 0) {
            SetLastError(window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        // Copies at most size - 1 characters and always adds the terminator. The title "Toolbar"
        // into a buffer of size 5 gives "Tool" and returns 4.
        const std::size_t length = std::min(window->title.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffer, window->title.data(), length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    });
}

int GetWindowTextLengthA(HWND handle) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return 0;
        std::lock_guard lock(ov::detail::WindowsMutex());
        return static_cast<int>(window->title.size());
    });
}

LONG_PTR GetWindowLongPtrA(HWND handle, int index) {
    return ov::detail::NoThrow<LONG_PTR>(0, [&]() -> LONG_PTR {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        switch (index) {
            case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->procedure);
            case GWLP_ID: return window->id;
            case GWL_STYLE: return static_cast<LONG_PTR>(window->style);
            case GWLP_USERDATA: return window->userData;
            case DWLP_MSGRESULT: return window->dialogMessageResult;
            case DWLP_USER: return window->dialogUser;
            // An unknown index returns 0 and sets ERROR_INVALID_PARAMETER, so only the last error
            // tells it apart from a stored 0.
            default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
        }
    });
}

// Returns the previous value. Replacing GWLP_WNDPROC changes the procedure that SendMessageA calls
// from the next message on.
LONG_PTR SetWindowLongPtrA(HWND handle, int index, LONG_PTR value) {
    return ov::detail::NoThrow<LONG_PTR>(0, [&]() -> LONG_PTR {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        LONG_PTR previous = 0;
        switch (index) {
            case GWLP_WNDPROC:
                previous = reinterpret_cast<LONG_PTR>(window->procedure);
                window->procedure = reinterpret_cast<WNDPROC>(value);
                break;
            case GWLP_ID: previous = window->id; window->id = static_cast<int>(value); break;
            case GWL_STYLE:
                previous = static_cast<LONG_PTR>(window->style);
                window->style = static_cast<DWORD>(value);
                break;
            case GWLP_USERDATA: previous = window->userData; window->userData = value; break;
            case DWLP_MSGRESULT:
                previous = window->dialogMessageResult;
                window->dialogMessageResult = value;
                break;
            case DWLP_USER: previous = window->dialogUser; window->dialogUser = value; break;
            default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
        }
        return previous;
    });
}

int GetDlgCtrlID(HWND handle) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return 0;
        std::lock_guard lock(ov::detail::WindowsMutex());
        // For a child, this is the identifier passed as menu to CreateWindowExA.
        return window->id;
    });
}

// The rectangle is ignored and nothing is drawn. Each call adds one to the window's invalidation
// count and records the erase flag, and a null handle applies this to every window without a
// parent.
BOOL InvalidateRect(HWND handle, LPCRECT, BOOL erase) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::lock_guard lock(ov::detail::WindowsMutex());
        auto& table = ov::detail::WindowTable();
        if (handle == nullptr) {
            for (auto& [hwnd, window] : table) {
                if (window->parent == 0) {
                    ++window->invalidations;
                    window->lastInvalidationErased = erase != FALSE;
                }
            }
            return TRUE;
        }
        auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        ++it->second->invalidations;
        it->second->lastInvalidationErased = erase != FALSE;
        return TRUE;
    });
}

// No painting happens; this only reports whether the handle is a window.
BOOL UpdateWindow(HWND handle) { return IsWindow(handle); }

// Screen sizes and the caption height come from the current screen model, other metrics are fixed,
// and unknown indexes give 0.
int GetSystemMetrics(int index) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        const auto screen = ov::CurrentScreen();
        switch (index) {
            case SM_CXSCREEN: return screen.width;
            case SM_CYSCREEN: return screen.height;
            case SM_CYCAPTION: return screen.captionHeight;
            case SM_CXBORDER:
            case SM_CYBORDER: return 1;
            case SM_CXFIXEDFRAME:
            case SM_CYFIXEDFRAME: return 3;
            case SM_CYMENU: return 19;
            case SM_CXMAXIMIZED: return screen.maximizedWidth;
            case SM_CYMAXIMIZED: return screen.maximizedHeight;
            default: return 0;
        }
    });
}

BOOL SystemParametersInfoA(UINT action, UINT, void* value, UINT) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        // Only SPI_GETWORKAREA is supported.
        if (action != SPI_GETWORKAREA || value == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *static_cast<RECT*>(value) = ov::CurrentScreen().workArea;
        return TRUE;
    });
}

// Fixed colours; an unknown index gives 0, the same value as RGB(0, 0, 0).
DWORD GetSysColor(int index) {
    switch (index) {
        case COLOR_WINDOW: return RGB(255, 255, 255);
        case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
        case COLOR_BTNFACE: return RGB(192, 192, 192);
        case COLOR_BTNSHADOW: return RGB(128, 128, 128);
        case COLOR_GRAYTEXT: return RGB(128, 128, 128);
        case COLOR_BTNTEXT: return RGB(0, 0, 0);
        case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
        default: return 0;
    }
}

HBRUSH CreateSolidBrush(COLORREF color) {
    return ov::detail::NoThrow<HBRUSH>(nullptr, [&]() -> HBRUSH {
        // Only the low 24 bits of the colour are kept.
        return reinterpret_cast<HBRUSH>(NewGdiObject(GdiObject{GdiKind::Brush, color & 0xFFFFFF, false}));
    });
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
    // Only solid brushes are supported.
    if (brush == nullptr || brush->lbStyle != BS_SOLID) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateSolidBrush(brush->lbColor);
}

BOOL DeleteObject(HGDIOBJ object) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::lock_guard lock(gGdiMutex);
        auto it = gGdiObjects.find(reinterpret_cast<std::uintptr_t>(object));
        // Device contexts are refused here; they leave the table only through ReleaseDC.
        if (it == gGdiObjects.end() || it->second.kind == GdiKind::DeviceContext) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        gGdiObjects.erase(it);
        return TRUE;
    });
}

HDC GetDC(HWND handle) {
    return ov::detail::NoThrow<HDC>(nullptr, [&]() -> HDC {
        // A null window asks for a screen DC. Each call makes a new DC with a white background and
        // backgroundSet false.
        if (handle != nullptr && !IsWindow(handle)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        return reinterpret_cast<HDC>(
            NewGdiObject(GdiObject{GdiKind::DeviceContext, RGB(255, 255, 255), false}));
    });
}

// The window argument is ignored. Returns 1 when the DC was released and 0 for anything that is
// not a DC.
int ReleaseDC(HWND, HDC dc) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        std::lock_guard lock(gGdiMutex);
        auto it = gGdiObjects.find(reinterpret_cast<std::uintptr_t>(dc));
        if (it == gGdiObjects.end() || it->second.kind != GdiKind::DeviceContext) return 0;
        gGdiObjects.erase(it);
        return 1;
    });
}

// Returns the previous background and marks it as set for BackgroundColorSet; returns CLR_INVALID
// for anything that is not a DC.
COLORREF SetBkColor(HDC dc, COLORREF color) {
    return ov::detail::NoThrow<COLORREF>(CLR_INVALID, [&]() -> COLORREF {
        std::lock_guard lock(gGdiMutex);
        auto it = gGdiObjects.find(reinterpret_cast<std::uintptr_t>(dc));
        if (it == gGdiObjects.end() || it->second.kind != GdiKind::DeviceContext) return CLR_INVALID;
        const COLORREF previous = it->second.color;
        it->second.color = color & 0xFFFFFF;
        it->second.backgroundSet = true;
        return previous;
    });
}

COLORREF GetBkColor(HDC dc) {
    return ov::detail::NoThrow<COLORREF>(CLR_INVALID, [&]() -> COLORREF {
        std::lock_guard lock(gGdiMutex);
        auto it = gGdiObjects.find(reinterpret_cast<std::uintptr_t>(dc));
        if (it == gGdiObjects.end() || it->second.kind != GdiKind::DeviceContext) return CLR_INVALID;
        return it->second.color;
    });
}

// Calls are recorded, not carried out. HELP_QUIT may pass a null file, which is stored as an empty
// string.
BOOL WinHelpA(HWND window, const char* helpFile, UINT command, ULONG_PTR data) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (helpFile == nullptr && command != HELP_QUIT) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::lock_guard lock(gHelpMutex);
        gHelpCalls.push_back(ov::WinHelpCall{window, helpFile != nullptr ? helpFile : "", command, data});
        return TRUE;
    });
}

}  // extern "C"
