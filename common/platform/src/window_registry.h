// The process's window registry, shared by the message queues (messages.cpp)
// and the window model (window.cpp, menu.cpp, toolbar.cpp, dialog.cpp). One
// mutex guards the registry and every window's fields; window procedures are
// always called without it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal.h"

namespace ov::detail {

struct Window {
    std::uintptr_t hwnd = 0;
    DWORD threadId = 0;
    WNDPROC procedure = nullptr;
    UniqueFd socket;  // top-level windows only: posts and broadcasts arrive here
    std::filesystem::path socketPath;

    std::string className;
    std::string title;  // system code page
    std::uintptr_t parent = 0;  // a child's parent
    std::uintptr_t owner = 0;   // a pop-up's owner
    RECT rect{};  // relative to the parent's client area; screen for a top-level window
    DWORD style = 0;
    DWORD exStyle = 0;
    bool visible = false;
    bool enabled = true;
    int id = 0;
    HMENU menu = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR dialogUser = 0;
    LONG_PTR dialogMessageResult = 0;
    int invalidations = 0;
    bool lastInvalidationErased = false;
    int menuBarDraws = 0;
    UINT lastSetWindowPosFlags = 0;
    std::shared_ptr<void> extra;  // the class's own state (toolbar, dialog)

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();
};

std::mutex& WindowsMutex();
// Under WindowsMutex.
std::map<std::uintptr_t, std::shared_ptr<Window>>& WindowTable();
// Takes the lock; null for a handle that is not a window of this process.
std::shared_ptr<Window> LocalWindow(HWND handle);
// Gives the window its handle and enters it; a listening (top-level) window
// also gets its socket. Null on failure, with the last error set.
HWND AddWindow(const std::shared_ptr<Window>& window, bool listens);
// Takes the window out of the registry and drops its queued messages.
void RemoveWindow(const std::shared_ptr<Window>& window);

// Procedures of the built-in classes.
LRESULT ToolbarProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DialogWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Frame and caption of a window of this style, in pixels.
int FrameWidth(DWORD style);
int CaptionHeight(DWORD style);
// The screen position of a window's client area.
POINT ClientOrigin(std::uintptr_t hwnd);

// Destroys the menu and its sub-menus, when it is still a menu.
void DestroyMenuTree(HMENU menu);

std::string JsonString(std::string_view utf8);

}  // namespace ov::detail
