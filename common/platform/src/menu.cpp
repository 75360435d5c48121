// Menus: a table of menus, each a list of items (text, command id or
// sub-menu, state flags). Nothing is drawn; a front end reads the menus
// through the same calls the components use to build them.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"
#include "ovplatform/platform.h"
#include "window_registry.h"

namespace {

// Menus live in one global map from handle numbers to Menu records, guarded by gMenusMutex, and an
// item that opens a sub-menu refers to it by handle, so a menu tree is a set of map entries linked
// through subMenu values. The extern "C" calls wrap each body in NoThrow, take the mutex and find
// items through FindItem, either by position in one menu or by command id searched through the
// sub-menus. Creating allocates a fresh handle from a counter, and destroying follows the subMenu
// links down. SetMenu, GetMenu and DrawMenuBar keep their data in the window records under the
// windows mutex instead.
struct MenuItem {
    UINT flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_POPUP, MF_SEPARATOR
    UINT id = 0;
    std::uintptr_t subMenu = 0;
    std::string text;  // system code page, "&" kept
};

struct Menu {
    bool popup = false;
    std::vector<MenuItem> items;
};

// Insert keeps only these state bits plus MF_POPUP and MF_SEPARATOR, so lookup bits such as
// MF_BYPOSITION are never stored; kMaxItems caps each menu and kMaxDepth bounds recursion through
// sub-menu links.
constexpr UINT kStateFlags = MF_GRAYED | MF_DISABLED | MF_CHECKED;
constexpr std::size_t kMaxItems = 4096;
constexpr int kMaxDepth = 32;

std::mutex gMenusMutex;
std::map<std::uintptr_t, Menu> gMenus;
// Pre-incremented, so the first handle is 0x4D0001 and no handle value is handed out twice.
std::uintptr_t gMenuCounter = 0x4D0000;

// The caller must hold gMenusMutex; the pointer stays usable only while the lock is held and the
// entry is not erased.
Menu* FindMenu(HMENU handle) {
    auto it = gMenus.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == gMenus.end() ? nullptr : &it->second;
}

// A null menu means not found; menu may be a sub-menu of the one searched, and index is a position
// in its items.
struct ItemRef {
    Menu* menu = nullptr;
    std::size_t index = 0;
};

// The item named by position or by command (searched through sub-menus).
ItemRef FindItem(Menu* menu, UINT item, UINT flags, int depth = 0) {
    // Beyond depth 32 the search gives up, so a chain of sub-menu links ends after 33 levels.
    if (menu == nullptr || depth > kMaxDepth) return {};
    if (flags & MF_BYPOSITION) {
        if (item < menu->items.size()) return {menu, item};
        return {};
    }
    // Depth first and in item order: a popup at index 0 has its whole subtree searched before the
    // item at index 1, and the first match wins.
    for (std::size_t i = 0; i < menu->items.size(); ++i) {
        const MenuItem& entry = menu->items[i];
        // Popups and separators keep id 0 and are never matched by command.
        if (!(entry.flags & MF_POPUP) && !(entry.flags & MF_SEPARATOR) && entry.id == item) {
            return {menu, i};
        }
        if (entry.flags & MF_POPUP) {
            auto it = gMenus.find(entry.subMenu);
            if (it != gMenus.end()) {
                ItemRef found = FindItem(&it->second, item, flags, depth + 1);
                if (found.menu != nullptr) return found;
            }
        }
    }
    return {};
}

HMENU NewMenu(bool popup) {
    std::lock_guard lock(gMenusMutex);
    const std::uintptr_t handle = ++gMenuCounter;
    gMenus.emplace(handle, Menu{popup, {}});
    return reinterpret_cast<HMENU>(handle);
}

// Sub-menu handles are collected before the erase because the iterator dies with it; a handle no
// longer in the map is skipped, so a sub-menu reached twice is destroyed once.
void DestroyLocked(std::uintptr_t handle, int depth) {
    auto it = gMenus.find(handle);
    if (it == gMenus.end() || depth > kMaxDepth) return;
    std::vector<std::uintptr_t> subMenus;
    for (const auto& item : it->second.items) {
        if (item.flags & MF_POPUP) subMenus.push_back(item.subMenu);
    }
    gMenus.erase(it);
    for (auto sub : subMenus) DestroyLocked(sub, depth + 1);
}

// Takes gMenusMutex itself, so callers must not hold it.
BOOL Insert(HMENU handle, UINT position, UINT flags, UINT_PTR item, const char* text) {
    std::lock_guard lock(gMenusMutex);
    Menu* menu = FindMenu(handle);
    if (menu == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    MenuItem entry;
    entry.flags = flags & (kStateFlags | MF_POPUP | MF_SEPARATOR);
    if (flags & MF_POPUP) {
        // The sub-menu must already exist and must not be the menu being inserted into.
        if (gMenus.count(item) == 0 || item == reinterpret_cast<std::uintptr_t>(handle)) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        entry.subMenu = item;
    } else if (!(flags & MF_SEPARATOR)) {
        // A separator gets neither an id nor text.
        entry.id = static_cast<UINT>(item);
    }
    if (!(flags & MF_SEPARATOR) && text != nullptr) entry.text = text;
    ItemRef where;
    // A position past the end is clamped, so AppendMenuA's 0xFFFFFFFF inserts after the last item.
    if (flags & MF_BYPOSITION) {
        where.menu = menu;
        where.index = std::min<std::size_t>(position, menu->items.size());
    } else {
        where = FindItem(menu, position, MF_BYCOMMAND);
        // By command, the new item goes before the matched item, in whatever menu of the tree
        // holds it.
        if (where.menu == nullptr) {
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
            return FALSE;
        }
    }
    // The cap is checked on the menu that receives the item, not on the one passed in.
    if (where.menu->items.size() >= kMaxItems) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    where.menu->items.insert(where.menu->items.begin() + static_cast<std::ptrdiff_t>(where.index),
                             std::move(entry));
    return TRUE;
}

BOOL Remove(HMENU handle, UINT position, UINT flags, bool destroySubMenu) {
    std::lock_guard lock(gMenusMutex);
    Menu* menu = FindMenu(handle);
    if (menu == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    ItemRef where = FindItem(menu, position, flags);
    if (where.menu == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Copied before the erase, because a reference into the vector would dangle afterwards.
    const MenuItem removed = where.menu->items[where.index];
    where.menu->items.erase(where.menu->items.begin() + static_cast<std::ptrdiff_t>(where.index));
    // DeleteMenu destroys a removed sub-menu tree; RemoveMenu leaves it in the map so its handle
    // stays usable.
    if (destroySubMenu && (removed.flags & MF_POPUP)) DestroyLocked(removed.subMenu, 0);
    return TRUE;
}

}  // namespace

namespace ov::detail {

// Takes the mutex itself; an unknown handle is ignored and sets no last error.
void DestroyMenuTree(HMENU menu) {
    std::lock_guard lock(gMenusMutex);
    DestroyLocked(reinterpret_cast<std::uintptr_t>(menu), 0);
}

}  // namespace ov::detail

extern "C" {

HMENU CreateMenu() {
    return ov::detail::NoThrow<HMENU>(nullptr, [] { return NewMenu(false); });
}

HMENU CreatePopupMenu() {
    return ov::detail::NoThrow<HMENU>(nullptr, [] { return NewMenu(true); });
}

BOOL DestroyMenu(HMENU menu) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::lock_guard lock(gMenusMutex);
        if (FindMenu(menu) == nullptr) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        DestroyLocked(reinterpret_cast<std::uintptr_t>(menu), 0);
        return TRUE;
    });
}

BOOL IsMenu(HMENU menu) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::lock_guard lock(gMenusMutex);
        return FindMenu(menu) != nullptr ? TRUE : FALSE;
    });
}

BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&] { return Insert(menu, position, flags, item, text); });
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR item, const char* text) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&] {
        // MF_BYPOSITION is forced so the all-ones position clamps to the current item count.
        return Insert(menu, 0xFFFFFFFFu, flags | MF_BYPOSITION, item, text);
    });
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&] { return Remove(menu, position, flags, true); });
}

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&] { return Remove(menu, position, flags, false); });
}

BOOL EnableMenuItem(HMENU handle, UINT item, UINT enable) {
    // The enable argument also picks the lookup mode, since it is passed to FindItem as its flags;
    // not found returns -1 without setting a last error.
    return ov::detail::NoThrow<BOOL>(-1, [&]() -> BOOL {
        std::lock_guard lock(gMenusMutex);
        ItemRef where = FindItem(FindMenu(handle), item, enable);
        if (where.menu == nullptr) return -1;
        UINT& flags = where.menu->items[where.index].flags;
        const UINT previous = flags & (MF_GRAYED | MF_DISABLED);
        // Example: an item with MF_GRAYED and enable = MF_BYCOMMAND | MF_ENABLED clears both bits
        // and returns the MF_GRAYED value.
        flags = (flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
        return static_cast<BOOL>(previous);
    });
}

DWORD CheckMenuItem(HMENU handle, UINT item, UINT check) {
    return ov::detail::NoThrow<DWORD>(0xFFFFFFFFu, [&]() -> DWORD {
        std::lock_guard lock(gMenusMutex);
        ItemRef where = FindItem(FindMenu(handle), item, check);
        if (where.menu == nullptr) return 0xFFFFFFFFu;
        UINT& flags = where.menu->items[where.index].flags;
        const UINT previous = flags & MF_CHECKED;
        // Only MF_CHECKED is replaced; the returned value is the previous MF_CHECKED bit, or 0.
        flags = (flags & ~MF_CHECKED) | (check & MF_CHECKED);
        return previous;
    });
}

int GetMenuItemCount(HMENU handle) {
    return ov::detail::NoThrow<int>(-1, [&]() -> int {
        std::lock_guard lock(gMenusMutex);
        Menu* menu = FindMenu(handle);
        if (menu == nullptr) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return -1;
        }
        return static_cast<int>(menu->items.size());
    });
}

// By position only; popups and positions out of range give 0xFFFFFFFF, while a separator gives its
// id of 0.
UINT GetMenuItemID(HMENU handle, int position) {
    return ov::detail::NoThrow<UINT>(0xFFFFFFFFu, [&]() -> UINT {
        std::lock_guard lock(gMenusMutex);
        Menu* menu = FindMenu(handle);
        if (menu == nullptr || position < 0 || static_cast<std::size_t>(position) >= menu->items.size()) {
            return 0xFFFFFFFFu;
        }
        const MenuItem& item = menu->items[static_cast<std::size_t>(position)];
        if (item.flags & MF_POPUP) return 0xFFFFFFFFu;
        return item.id;
    });
}

int GetMenuStringA(HMENU handle, UINT item, char* buffer, int size, UINT flags) {
    return ov::detail::NoThrow<int>(0, [&]() -> int {
        std::lock_guard lock(gMenusMutex);
        ItemRef where = FindItem(FindMenu(handle), item, flags);
        if (where.menu == nullptr) return 0;
        const std::string& text = where.menu->items[where.index].text;
        // A null buffer or a non-positive size returns the full text length, excluding the
        // terminator.
        if (buffer == nullptr || size <= 0) return static_cast<int>(text.size());
        // Truncates to size - 1 bytes: text "&Open" with size 3 copies "&O" and returns 2.
        const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    });
}

UINT GetMenuState(HMENU handle, UINT item, UINT flags) {
    return ov::detail::NoThrow<UINT>(0xFFFFFFFFu, [&]() -> UINT {
        std::lock_guard lock(gMenusMutex);
        ItemRef where = FindItem(FindMenu(handle), item, flags);
        if (where.menu == nullptr) return 0xFFFFFFFFu;
        const MenuItem& entry = where.menu->items[where.index];
        if (entry.flags & MF_POPUP) {
            auto it = gMenus.find(entry.subMenu);
            // The sub-menu's item count, capped at 255, goes in bits 8 to 15 above the item's low
            // flag byte; a sub-menu of 3 items gives (3 << 8) | flags | MF_POPUP.
            const UINT count = it == gMenus.end() ? 0 : static_cast<UINT>(std::min<std::size_t>(it->second.items.size(), 255));
            return (count << 8) | (entry.flags & 0xFF) | MF_POPUP;
        }
        return entry.flags;
    });
}

HMENU GetSubMenu(HMENU handle, int position) {
    return ov::detail::NoThrow<HMENU>(nullptr, [&]() -> HMENU {
        std::lock_guard lock(gMenusMutex);
        Menu* menu = FindMenu(handle);
        if (menu == nullptr || position < 0 || static_cast<std::size_t>(position) >= menu->items.size()) {
            return nullptr;
        }
        const MenuItem& item = menu->items[static_cast<std::size_t>(position)];
        // A sub-menu destroyed on its own leaves its link behind, which then yields null here.
        if (!(item.flags & MF_POPUP) || gMenus.count(item.subMenu) == 0) return nullptr;
        return reinterpret_cast<HMENU>(item.subMenu);
    });
}

BOOL SetMenu(HWND handle, HMENU menu) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        // IsMenu takes and releases gMenusMutex before the windows mutex is taken, so the two
        // locks are never held together here.
        if (menu != nullptr && !IsMenu(menu)) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        // Child windows cannot carry a menu; a null menu clears the window's menu.
        if (window->style & WS_CHILD) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        window->menu = menu;
        return TRUE;
    });
}

HMENU GetMenu(HWND handle) {
    return ov::detail::NoThrow<HMENU>(nullptr, [&]() -> HMENU {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) return nullptr;
        std::lock_guard lock(ov::detail::WindowsMutex());
        return window->menu;
    });
}

BOOL DrawMenuBar(HWND handle) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto window = ov::detail::LocalWindow(handle);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        std::lock_guard lock(ov::detail::WindowsMutex());
        // Nothing is drawn; the call only counts the request in menuBarDraws.
        ++window->menuBarDraws;
        return TRUE;
    });
}

}  // extern "C"
