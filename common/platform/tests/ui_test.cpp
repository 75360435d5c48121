// The window, menu, toolbar and dialog model: what the mail client builds and
// shows through it, and what an extension changes in it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ovplatform/platform.h"
#include "ovplatform/ui.h"
#include "ovtest/scoped_env.h"
#include "ovtest/temp_prefix.h"

namespace {

// Fixture shared by the window, menu, toolbar and dialog tests. SetUp loads the test module whose
// resources the toolbar and dialog tests use, and clears the records of shown dialogs and message
// boxes. TearDown undoes every global override a test may install, so tests cannot see each
// other's presenters or screen.
class UiTest : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        // The module is looked up next to the program; a failed load ends the test in SetUp,
        // before its body runs.
        module_ = LoadLibraryA((ov::ProgramDirectory() / "platform_test_module.so").c_str());
        ASSERT_NE(module_, nullptr);
        ov::ClearShownDialogs();
        ov::ClearShownMessageBoxes();
    }
    void TearDown() override {
        // Destroys only windows still listed; a test that destroys a window itself clears windows_
        // first so it is not destroyed twice.
        for (HWND window : windows_) DestroyWindow(window);
        ov::SetDialogPresenter(nullptr);
        ov::SetMessageBoxPresenter(nullptr);
        ov::SetScreenForTesting(std::nullopt);
        FreeLibrary(module_);
    }
    // Every top-level test window sits at 100,50 and is 600 by 400; the child placement checks
    // below count from that corner.
    HWND TopLevel(const char* className = "STATIC", DWORD style = WS_OVERLAPPEDWINDOW) {
        // Windows that fail to be created are not tracked, so TearDown never gets a null handle.
        HWND window = CreateWindowExA(0, className, "client", style, 100, 50, 600, 400, nullptr, nullptr,
                                      nullptr, nullptr);
        if (window != nullptr) windows_.push_back(window);
        return window;
    }
    // The buffer starts zeroed, so an item that cannot be found reads as an empty string rather
    // than garbage.
    std::string MenuText(HMENU menu, UINT item, UINT flags) {
        char text[80] = {};
        GetMenuStringA(menu, item, text, sizeof text, flags);
        return text;
    }

    HMODULE module_ = nullptr;
    std::vector<HWND> windows_;
};

// ----------------------------------------------------------------- windows
std::vector<UINT> gCreateMessages;
// Records every message it receives. WM_CREATE answers -1, which refuses creation, only for a
// window titled "refuse". WM_USER answers twice its wParam, so a test can check that SendMessage
// returns the procedure's own result.
LRESULT CountingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    gCreateMessages.push_back(message);
    if (message == WM_CREATE) {
        // For WM_CREATE the lParam points to the creation parameters, and lpszName is the title
        // passed to CreateWindowExA.
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        return std::string(create->lpszName) == "refuse" ? -1 : 0;
    }
    if (message == WM_USER) return static_cast<LRESULT>(wParam * 2);
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(UiTest, WindowsOfARegisteredClassAnswerSynchronouslyAndKeepTheirPlace) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = CountingProcedure;
    windowClass.lpszClassName = "UiTestMain";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    // Registering the same class a second time fails and leaves ERROR_CLASS_ALREADY_EXISTS.
    EXPECT_EQ(RegisterClassA(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    // Cleared just before creation so the check below sees only the main window's messages.
    gCreateMessages.clear();
    // The class is named here in lower case while it was registered as "UiTestMain"; the lookup
    // ignores case.
    HWND main = TopLevel("uitestmain", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_NE(main, nullptr);
    // Creation delivers exactly one message, WM_CREATE, to this procedure.
    EXPECT_EQ(gCreateMessages, std::vector<UINT>{WM_CREATE});
    // 21 doubled by the procedure gives 42, answered before SendMessageA returns.
    EXPECT_EQ(SendMessageA(main, WM_USER, 21, 0), 42);
    EXPECT_TRUE(IsWindowVisible(main));

    // A child is placed in its parent's client area: frame 4 (thick frame),
    // caption 19.
    HWND child = CreateWindowExA(0, "BUTTON", "&Go", WS_CHILD, 10, 5, 50, 20, main,
                                 reinterpret_cast<HMENU>(std::uintptr_t{77}), nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(child, &rect));
    // Left 100 (parent) + 4 (frame) + 10 (child x) = 114.
    EXPECT_EQ(rect.left, 100 + 4 + 10);
    // Top 50 + 4 + 19 + 5 = 78.
    EXPECT_EQ(rect.top, 50 + 4 + 19 + 5);
    EXPECT_EQ(rect.right - rect.left, 50);
    EXPECT_EQ(GetDlgCtrlID(child), 77);
    EXPECT_EQ(GetParent(child), main);
    // After the parent moves to 0,0 the child's left becomes 0 + 4 + 10 = 14.
    ASSERT_TRUE(MoveWindow(main, 0, 0, 600, 400, FALSE));
    ASSERT_TRUE(GetWindowRect(child, &rect));
    EXPECT_EQ(rect.left, 4 + 10);  // children move with their parent

    EXPECT_TRUE(InvalidateRect(main, nullptr, TRUE));
    EXPECT_TRUE(InvalidateRect(main, nullptr, FALSE));
    auto description = ov::DescribeWindow(main);
    ASSERT_TRUE(description);
    // Both calls are counted, and only the erase flag of the latest one is kept.
    EXPECT_EQ(description->invalidations, 2);
    EXPECT_FALSE(description->lastInvalidationErased);
    EXPECT_EQ(description->title, "client");

    // -1 from WM_CREATE refuses the window.
    EXPECT_EQ(CreateWindowExA(0, "UiTestMain", "refuse", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    // An unregistered class name gives no window and ERROR_CANNOT_FIND_WND_CLASS.
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "x", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    ASSERT_TRUE(DestroyWindow(main));
    // main is destroyed here, so TearDown must not destroy it again.
    windows_.clear();
    EXPECT_FALSE(IsWindow(child));  // children go with their parent
    // A message sent to a destroyed handle returns 0 and sets ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(SendMessageA(main, WM_USER, 1, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // Unregistering succeeds only now that no window of the class is left.
    EXPECT_TRUE(UnregisterClassA("UiTestMain", nullptr));
}

// The setting is "WIDTHxHEIGHT", optionally followed by ",left,top,right,bottom" for the work
// area. The x may be upper case. Without a work area, the cases show 768 high becoming 740. The
// maximized width is the screen width plus 8, so 1024 gives 1032 and 800 gives 808. Settings that
// are too small, that lack a width, or that give a zero-size work area are refused.
TEST_F(UiTest, ScreenMetricsFollowTheSettingAndTheTestScreen) {
    struct Case {
        const char* setting;
        bool valid;
        RECT workArea;
        int maximizedWidth;
    } cases[] = {
        {"1024x768", true, {0, 0, 1024, 740}, 1032},
        {"800X600,0,30,800,600", true, {0, 30, 800, 600}, 808},
        {"800x600,0,0,900,600", false, {}, 0},  // work area outside the screen
        {"800x600,", false, {}, 0},
        {"10x10", false, {}, 0},
        {"x600", false, {}, 0},
        {"1024x768,5,5,5,5", false, {}, 0},
    };
    for (const auto& c : cases) {
        auto screen = ov::ParseScreenSetting(c.setting);
        // Streaming the setting names the failing case in the assertion message.
        ASSERT_EQ(screen.has_value(), c.valid) << c.setting;
        if (!screen) continue;
        EXPECT_EQ(screen->workArea.top, c.workArea.top) << c.setting;
        EXPECT_EQ(screen->workArea.bottom, c.workArea.bottom) << c.setting;
        EXPECT_EQ(screen->maximizedWidth, c.maximizedWidth) << c.setting;
    }

    {
        // The environment setting lasts only for this block; the metrics, the work area and the
        // desktop rectangle all follow it.
        ovtest::ScopedEnv setting("ORVANE_SCREEN", "800x600,0,30,800,600");
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
        RECT area{};
        ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
        EXPECT_EQ(area.top, 30);
        RECT desktop{};
        ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &desktop));
        EXPECT_EQ(desktop.bottom, 600);
    }
    ov::ScreenModel screen;
    screen.maximizedWidth = 1024;
    screen.maximizedHeight = 740;
    screen.captionHeight = 18;
    // A screen model set directly replaces the setting until TearDown resets it with nullopt.
    ov::SetScreenForTesting(screen);
    EXPECT_EQ(GetSystemMetrics(SM_CXMAXIMIZED), 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CYMAXIMIZED), 740);
    EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), 18);
    // A null output rectangle makes SPI_GETWORKAREA fail.
    EXPECT_FALSE(SystemParametersInfoA(SPI_GETWORKAREA, 0, nullptr, 0));
}

// Brushes exist until DeleteObject, and a second delete of the same brush fails. Device contexts
// come from GetDC, are given back with ReleaseDC, and remember the background colour set on them.
TEST_F(UiTest, BrushesAreOwnedAndDeviceContextsKeepTheirBackground) {
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(192, 192, 192));
    LOGBRUSH logBrush{BS_SOLID, GetSysColor(COLOR_BTNFACE), 0};
    HBRUSH brush = CreateBrushIndirect(&logBrush);
    ASSERT_NE(brush, nullptr);
    EXPECT_TRUE(ov::GdiObjectExists(brush));
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_FALSE(DeleteObject(brush));  // deleting twice fails
    EXPECT_FALSE(ov::GdiObjectExists(brush));
    // Style 2 is not BS_SOLID, and such a brush is refused with a null handle.
    LOGBRUSH hatched{2, 0, 0};
    EXPECT_EQ(CreateBrushIndirect(&hatched), nullptr);

    HDC dc = GetDC(nullptr);
    // No background colour has been set yet on a fresh device context.
    EXPECT_FALSE(ov::BackgroundColorSet(dc));
    // SetBkColor returns the previous colour, white for a fresh context.
    EXPECT_EQ(SetBkColor(dc, RGB(1, 2, 3)), RGB(255, 255, 255));
    EXPECT_EQ(ov::BackgroundColorSet(dc), RGB(1, 2, 3));
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(dc)));  // released, not deleted
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
    // Once released, the context refuses calls with CLR_INVALID.
    EXPECT_EQ(SetBkColor(dc, 0), CLR_INVALID);
}

// ------------------------------------------------------------------- menus
TEST_F(UiTest, MenusByPositionAndByCommandThroughSubMenus) {
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    HMENU compose = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuA(file, MF_STRING, 11, "&Open"));
    ASSERT_TRUE(AppendMenuA(file, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(AppendMenuA(file, MF_STRING, 26, "E&xit"));
    ASSERT_TRUE(AppendMenuA(compose, MF_STRING, 151, "New &Message"));
    ASSERT_TRUE(AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File"));
    ASSERT_TRUE(AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(compose), "&Compose"));

    // By command through the bar reaches the sub-menu; the new item goes
    // before the command named.
    ASSERT_TRUE(InsertMenuA(bar, 26, MF_BYCOMMAND | MF_STRING, 1000, "Open FAX Report"));
    // Inserted before Exit (26): File now reads Open, separator, the FAX report item, Exit.
    EXPECT_EQ(GetMenuItemID(file, 2), 1000u);
    EXPECT_EQ(GetMenuItemID(file, 3), 26u);
    // By position: 0 is the top, past the end appends.
    ASSERT_TRUE(InsertMenuA(compose, 0, MF_BYPOSITION | MF_STRING, 1001, "New FAX To Contact"));
    // Position 99 is past the end, so this appends as the third Compose item, grayed.
    ASSERT_TRUE(InsertMenuA(compose, 99, MF_BYPOSITION | MF_STRING | MF_GRAYED, 1002, "New FA&X"));
    // A command that no menu or sub-menu has fails instead of appending.
    EXPECT_FALSE(InsertMenuA(compose, 4242, MF_BYCOMMAND, 1003, "nowhere"));

    // The expected layout of both sub-menus after the inserts; a separator has id 0 and empty
    // text.
    struct Item {
        HMENU menu;
        int position;
        UINT id;
        const char* text;
    } expected[] = {
        {file, 0, 11, "&Open"},     {file, 1, 0, ""},
        {file, 2, 1000, "Open FAX Report"}, {file, 3, 26, "E&xit"},
        {compose, 0, 1001, "New FAX To Contact"}, {compose, 1, 151, "New &Message"},
        {compose, 2, 1002, "New FA&X"},
    };
    for (const auto& item : expected) {
        EXPECT_EQ(GetMenuItemID(item.menu, item.position), item.id) << item.text;
        EXPECT_EQ(MenuText(item.menu, static_cast<UINT>(item.position), MF_BYPOSITION), item.text);
    }
    EXPECT_EQ(GetMenuItemCount(file), 4);
    EXPECT_EQ(GetMenuItemCount(compose), 3);
    // 0xFFFFFFFF is what GetMenuItemID gives for a sub-menu and for a position past the end.
    EXPECT_EQ(GetMenuItemID(bar, 0), 0xFFFFFFFFu);  // a sub-menu has no id
    EXPECT_EQ(GetMenuItemID(compose, 3), 0xFFFFFFFFu);
    EXPECT_EQ(GetSubMenu(bar, 1), compose);
    // The bar has only two items, so index 2 has no sub-menu.
    EXPECT_EQ(GetSubMenu(bar, 2), nullptr);
    EXPECT_EQ(MenuText(bar, 1, MF_BYPOSITION), "&Compose");
    // A null buffer asks for the length: "New &Message" is 12 characters, the ampersand included.
    EXPECT_EQ(GetMenuStringA(bar, 151, nullptr, 0, MF_BYCOMMAND), 12);
    EXPECT_EQ(GetMenuState(file, 1, MF_BYPOSITION), MF_SEPARATOR);
    // For a sub-menu the high byte holds its item count: File has 4 items here.
    EXPECT_EQ(GetMenuState(bar, 0, MF_BYPOSITION), (4u << 8) | MF_POPUP);
    // An unknown command gives 0xFFFFFFFF.
    EXPECT_EQ(GetMenuState(bar, 4242, MF_BYCOMMAND), 0xFFFFFFFFu);

    // Greying returns the previous state, -1 when there is no item.
    EXPECT_EQ(EnableMenuItem(bar, 1002, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    // Command 1002 was enabled just before, so the previous state returned is MF_ENABLED.
    EXPECT_EQ(EnableMenuItem(bar, 1002, MF_BYCOMMAND | MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
    EXPECT_EQ(GetMenuState(compose, 1002, MF_BYCOMMAND), MF_GRAYED);
    // Position 2 of Compose is command 1002, grayed by the call before.
    EXPECT_EQ(EnableMenuItem(compose, 2, MF_BYPOSITION | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(bar, 4242, MF_BYCOMMAND | MF_GRAYED), -1);
    // A handle that is not a menu answers -1, like a missing item.
    EXPECT_EQ(EnableMenuItem(reinterpret_cast<HMENU>(std::uintptr_t{5}), 0, MF_BYPOSITION), -1);

    // Remove keeps a sub-menu alive, Delete destroys it.
    ASSERT_TRUE(RemoveMenu(bar, 1, MF_BYPOSITION));
    EXPECT_TRUE(IsMenu(compose));
    ASSERT_TRUE(AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(compose), "&Compose"));
    // After re-appending, Compose is at position 1 again, so deleting that position destroys it.
    ASSERT_TRUE(DeleteMenu(bar, 1, MF_BYPOSITION));
    EXPECT_FALSE(IsMenu(compose));
    // Deleting by command through the bar reaches the FAX report item in File and leaves 3 items.
    ASSERT_TRUE(DeleteMenu(bar, 1000, MF_BYCOMMAND));
    EXPECT_EQ(GetMenuItemCount(file), 3);

    // A window's menu bar: redraws counted, destroyed with the window.
    HWND main = TopLevel();
    // From here the bar belongs to the window.
    ASSERT_TRUE(SetMenu(main, bar));
    EXPECT_EQ(GetMenu(main), bar);
    EXPECT_TRUE(DrawMenuBar(main));
    EXPECT_TRUE(DrawMenuBar(main));
    // Each DrawMenuBar call is counted in the window's description.
    EXPECT_EQ(ov::DescribeWindow(main)->menuBarDraws, 2);
    ASSERT_TRUE(DestroyWindow(main));
    windows_.clear();
    // Destroying the window destroys its menu bar and the sub-menus under it.
    EXPECT_FALSE(IsMenu(bar));
    EXPECT_FALSE(IsMenu(file));
    // A destroyed menu reports -1 items.
    EXPECT_EQ(GetMenuItemCount(file), -1);
}

// ----------------------------------------------------------------- toolbar
TEST_F(UiTest, ToolbarImagesComeFromTheModulesBitmapAndButtonsEnable) {
    HWND main = TopLevel();
    // The toolbar is a child of main with control id 1, so it goes when main is destroyed in
    // TearDown.
    HWND toolbar = CreateWindowExA(0, TOOLBARCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 600, 28, main,
                                   reinterpret_cast<HMENU>(std::uintptr_t{1}), nullptr, nullptr);
    ASSERT_NE(toolbar, nullptr);

    // The module handle, or any address inside the module, names its resources.
    TBADDBITMAP twoImages{module_, 200};
    // Bitmap 200 of the module is 32 pixels wide; asking for 2 images cuts it into two 16-pixel
    // images. The result is the index of the first image added, 0.
    EXPECT_EQ(SendMessageA(toolbar, TB_ADDBITMAP, 2, reinterpret_cast<LPARAM>(&twoImages)), 0);
    // The address of an export inside the module finds the same bitmap.
    TBADDBITMAP byAddress{reinterpret_cast<HINSTANCE>(GetProcAddress(module_, "PlatformTestAnswer")), 200};
    // Two images were already added, so this single image starts at index 2.
    EXPECT_EQ(SendMessageA(toolbar, TB_ADDBITMAP, 1, reinterpret_cast<LPARAM>(&byAddress)), 2);
    // The module has no bitmap 201: -1 and no images are added.
    TBADDBITMAP missing{module_, 201};
    EXPECT_EQ(SendMessageA(toolbar, TB_ADDBITMAP, 1, reinterpret_cast<LPARAM>(&missing)), -1);
    // 32 pixels do not divide into 3 equal images, so the whole request is refused.
    EXPECT_EQ(SendMessageA(toolbar, TB_ADDBITMAP, 3, reinterpret_cast<LPARAM>(&twoImages)), -1);  // 32 / 3

    const auto images = ov::ToolbarImages(toolbar);
    ASSERT_EQ(images.size(), 3u);
    ASSERT_EQ(images[0].width, 16);
    ASSERT_EQ(images[0].height, 16);
    EXPECT_EQ(images[0].pixels[0], 0x0000FFu);         // top-left of the first image
    EXPECT_EQ(images[0].pixels[1], 0xFF0000u);
    EXPECT_EQ(images[0].pixels[15 * 16 + 15], 0xFF0000u);
    EXPECT_EQ(images[1].pixels[0], 0x008000u);         // the second image
    // The third image was added as one image, so it keeps the bitmap's full 32-pixel width.
    EXPECT_EQ(images[2].width, 32);

    TBBUTTON buttons[2] = {};
    buttons[0].iBitmap = 0;
    buttons[0].idCommand = 151;
    buttons[0].fsState = TBSTATE_ENABLED;
    buttons[1].fsStyle = TBSTYLE_SEP;
    // Adds button 151 and a separator; only button 151 is enabled.
    ASSERT_TRUE(SendMessageA(toolbar, TB_ADDBUTTONSA, 2, reinterpret_cast<LPARAM>(buttons)));
    TBBUTTON fax{};
    fax.iBitmap = 1;
    fax.idCommand = 1000;
    // Inserted at index 1, before the separator; fsState left at 0 makes it disabled.
    ASSERT_TRUE(SendMessageA(toolbar, TB_INSERTBUTTONA, 1, reinterpret_cast<LPARAM>(&fax)));
    EXPECT_EQ(SendMessageA(toolbar, TB_BUTTONCOUNT, 0, 0), 3);
    TBBUTTON read{};
    ASSERT_TRUE(SendMessageA(toolbar, TB_GETBUTTON, 1, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(read.idCommand, 1000);
    EXPECT_EQ(read.iBitmap, 1);
    // Index 3 is past the three buttons, so the read fails.
    EXPECT_FALSE(SendMessageA(toolbar, TB_GETBUTTON, 3, reinterpret_cast<LPARAM>(&read)));

    // The FAX button starts disabled because its state carries no TBSTATE_ENABLED.
    EXPECT_EQ(SendMessageA(toolbar, TB_ISBUTTONENABLED, 1000, 0), 0);
    EXPECT_TRUE(SendMessageA(toolbar, TB_ENABLEBUTTON, 1000, MAKELPARAM(TRUE, 0)));
    EXPECT_NE(SendMessageA(toolbar, TB_ISBUTTONENABLED, 1000, 0), 0);
    EXPECT_TRUE(SendMessageA(toolbar, TB_ENABLEBUTTON, 151, MAKELPARAM(FALSE, 0)));
    EXPECT_EQ(SendMessageA(toolbar, TB_ISBUTTONENABLED, 151, 0), 0);
    // Enabling a command that no button has fails.
    EXPECT_FALSE(SendMessageA(toolbar, TB_ENABLEBUTTON, 4242, MAKELPARAM(TRUE, 0)));

    // Deleting index 0 removes button 151 and leaves the FAX button and the separator.
    EXPECT_TRUE(SendMessageA(toolbar, TB_DELETEBUTTON, 0, 0));
    // Only indexes 0 and 1 are left, so index 2 fails.
    EXPECT_FALSE(SendMessageA(toolbar, TB_DELETEBUTTON, 2, 0));
    // The FAX button has moved to index 0.
    EXPECT_EQ(SendMessageA(toolbar, TB_COMMANDTOINDEX, 1000, 0), 0);
}

TEST(Bitmap, DecodesTheStoredFormatsAndRefusesBrokenOnes) {
    // 2x2 at 24 bits, top-down, without the file header.
    std::string dib(40, '\0');
    // Writes value into width bytes starting at offset at, lowest byte first.
    auto put = [&](std::size_t at, std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) dib[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    };
    // Header size 40, width 2, height -2 (a negative height stores the rows top-down), 1 plane, 24
    // bits per pixel.
    put(0, 40, 4);
    put(4, 2, 4);
    put(8, static_cast<std::uint32_t>(-2), 4);
    put(12, 1, 2);
    put(14, 24, 2);
    // Each row is 2 pixels of 3 bytes, padded with 2 zero bytes to 8. The decoded pixel takes its
    // first stored byte as the lowest, so 01 02 03 gives 0x030201.
    const std::string rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) + std::string("\x07\x08\x09\x0a\x0b\x0c\0\0", 8);
    auto image = ov::DecodeBitmap(dib + rows);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, (std::vector<std::uint32_t>{0x030201, 0x060504, 0x090807, 0x0C0B0A}));
    // Two rows need 16 bytes; 12 are not enough.
    EXPECT_FALSE(ov::DecodeBitmap(dib + rows.substr(0, 12)));  // rows cut short
    std::string compressed = dib;
    // Offset 16 is the compression field; any nonzero value is refused.
    compressed[16] = 1;
    EXPECT_FALSE(ov::DecodeBitmap(compressed + rows));
    std::string huge = dib;
    // Width bytes 02 7F make the width 0x7F02.
    huge[5] = 0x7F;  // width beyond the limit
    EXPECT_FALSE(ov::DecodeBitmap(huge + rows));
}

// ----------------------------------------------------------------- dialogs
struct DialogRun {
    HBRUSH brush = nullptr;
    std::vector<std::pair<UINT, WPARAM>> commands;
    bool endOnEscape = true;
    bool destroyed = false;
    std::string textAtOk;
};
// Set by WM_INITDIALOG from the dialog's creation parameter; every later message reads it, so it
// is valid for one dialog at a time.
DialogRun* gRun = nullptr;

// Dialog procedure used by the dialog tests. It sets the edit control 1018 and its own position on
// creation. It ends with 1 on OK, and with 0 on Cancel unless endOnEscape is false. It answers
// both colour messages with its brush, and deletes that brush on WM_DESTROY.
INT_PTR TestDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            gRun = reinterpret_cast<DialogRun*>(lParam);
            gRun->brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
            SetDlgItemTextA(dialog, 1018, "line one\r\nline two");
            // Moves the dialog to 250,125 without resizing it; the shown-dialog record checks this
            // position.
            SetWindowPos(dialog, nullptr, 250, 125, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return TRUE;
        case WM_COMMAND: {
            gRun->commands.emplace_back(message, wParam);
            char text[64] = {};
            // Read before deciding, so the text a scripted answer typed is captured at OK.
            GetDlgItemTextA(dialog, 1018, text, sizeof text);
            if (LOWORD(wParam) == IDOK) {
                gRun->textAtOk = text;
                EndDialog(dialog, 1);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL && gRun->endOnEscape) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            // FALSE leaves the dialog open, which is how a procedure that ignores Cancel stays up.
            return FALSE;
        }
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
            // Sets the background colour on the context in wParam; the shown record reports it as
            // the background colour.
            SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<INT_PTR>(gRun->brush);
        case WM_DESTROY:
            // The brush lives only as long as the dialog, so the test can check it is gone
            // afterwards.
            DeleteObject(gRun->brush);
            gRun->destroyed = true;
            return TRUE;
        default:
            return FALSE;
    }
}

TEST(DialogTemplate, ReadsTheTextFormatAndRefusesBrokenTemplates) {
    std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/dialog.dlg");
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // error receives the reason for a refusal; the assertion prints it.
    auto parsed = ov::ParseDialogTemplate(text.str(), &error);
    ASSERT_TRUE(parsed) << error;
    // Quotes escaped in the template text come back as plain quotes.
    EXPECT_EQ(parsed->title, "Test \"Report\"");
    EXPECT_EQ(parsed->width, 178);
    EXPECT_EQ(parsed->style, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    ASSERT_EQ(parsed->controls.size(), 3u);
    EXPECT_EQ(parsed->controls[0].id, 1018);
    EXPECT_EQ(parsed->controls[0].className, "EDIT");
    EXPECT_EQ(parsed->controls[0].style,
              ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_TABSTOP);
    EXPECT_EQ(parsed->controls[1].text, "&OK");

    const char* broken[] = {
        "",                                       // no DIALOG
        "DIALOG 1 2 3\n",                         // too few numbers
        "DIALOG 0 0 10 10\nSTYLE WS_NOPE\n",      // unknown style
        "DIALOG 0 0 10 10\nCAPTION \"open\n",     // unterminated text
        "DIALOG 0 0 10 10\nCONTROL 1 BUTTON \"x\" 1 2 3\n",
        "DIALOG 0 0 10 10 11\n",                  // trailing text
        "DIALOG 0 0 99999999 10\n",               // out of range
        "DIALOG 0 0 10 10\nFONT 0 \"x\"\n",
        "WINDOW 0 0 10 10\n",
    };
    for (const char* text : broken) {
        EXPECT_FALSE(ov::ParseDialogTemplate(text)) << text;
    }
    // Keywords and style names are accepted in lower case, and a hex number can be combined with
    // style names by |.
    EXPECT_TRUE(ov::ParseDialogTemplate("dialog 0 0 10 10\nstyle 0x80000000 | ws_caption\n"));
}

TEST_F(UiTest, DialogUnitsBecomePixelsThroughTheFontsBaseUnits) {
    // 8 points: 6 by 13 pixels per 4 by 8 units.
    const RECT report = ov::DialogUnitsToPixels(RECT{0, 0, 178, 175}, 8);
    EXPECT_EQ(report.right, 267);
    EXPECT_EQ(report.bottom, 284);
    const RECT button = ov::DialogUnitsToPixels(RECT{64, 158, 114, 172}, 8);
    // 64 × 6 / 4 = 96; 158 × 13 / 8 = 256.75 gives 256, so fractions are dropped.
    EXPECT_EQ(button.left, 96);
    EXPECT_EQ(button.top, 256);
    EXPECT_EQ(ov::BaseUnitsOfFont(10).x, 8);
    EXPECT_EQ(ov::BaseUnitsOfFont(10).y, 16);
}

TEST_F(UiTest, DialogRunsItsProcedureAndTheAnswerReachesIt) {
    // Each shown dialog is also appended as one JSON line to this file in the test prefix.
    ovtest::ScopedEnv log("ORVANE_DIALOG_LOG", (ov::Prefix() / "dialogs.jsonl").string());
    HWND owner = TopLevel();
    ov::DialogAnswer typed;
    typed.command = IDOK;
    // The scripted answer puts "typed" into control 1018 and then presses OK.
    typed.texts = {{1018, "typed"}};
    ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter({typed}));

    DialogRun run;
    const INT_PTR result = DialogBoxParamA(module_, MAKEINTRESOURCEA(300), owner, TestDialogProcedure,
                                           reinterpret_cast<LPARAM>(&run));
    EXPECT_EQ(result, 1);
    // The procedure reads the answer's text at OK, while the shown record below keeps the text the
    // procedure set itself.
    EXPECT_EQ(run.textAtOk, "typed");
    EXPECT_TRUE(run.destroyed);
    EXPECT_FALSE(ov::GdiObjectExists(run.brush));  // the procedure deleted it on destruction
    EXPECT_TRUE(IsWindowEnabled(owner));           // disabled only while the dialog is up
    ASSERT_EQ(run.commands.size(), 1u);
    // The answer reaches the procedure as a BN_CLICKED WM_COMMAND for IDOK.
    EXPECT_EQ(run.commands[0].second, MAKEWPARAM(IDOK, BN_CLICKED));

    const auto shown = ov::ShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    const auto& dialog = shown[0];
    EXPECT_EQ(dialog.title, "Test \"Report\"");
    EXPECT_EQ(dialog.resourceId, 300u);
    EXPECT_EQ(dialog.owner, owner);
    // Placed by the procedure; the size is the client area (267 by 284) plus
    // a 3-pixel frame and the caption.
    EXPECT_EQ(dialog.rect.left, 250);
    EXPECT_EQ(dialog.rect.top, 125);
    EXPECT_EQ(dialog.rect.right - dialog.rect.left, 267 + 6);
    // 284 client + 6 for the frame on both sides + 19 for the caption = 309 high; width 267 + 6 =
    // 273.
    EXPECT_EQ(dialog.rect.bottom - dialog.rect.top, 284 + 6 + 19);
    EXPECT_EQ(dialog.brush, run.brush);
    EXPECT_EQ(dialog.backgroundColor, RGB(192, 192, 192));
    ASSERT_EQ(dialog.controls.size(), 3u);
    EXPECT_EQ(dialog.controls[0].text, "line one\r\nline two");
    EXPECT_EQ(dialog.controls[0].brush, run.brush);  // a read-only edit is asked WM_CTLCOLORSTATIC
    EXPECT_EQ(dialog.controls[1].brush, nullptr);    // a button is not
    EXPECT_EQ(dialog.controls[2].brush, run.brush);
    EXPECT_EQ(dialog.controls[0].rect.left, 250 + 3 + 3);
    EXPECT_EQ(dialog.answer, IDOK);

    std::ifstream in(ov::Prefix() / "dialogs.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("\"title\":\"Test \\\"Report\\\"\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"text\":\"line one\\r\\nline two\""), std::string::npos) << line;
    // Right 250 + 273 = 523, bottom 125 + 309 = 434.
    EXPECT_NE(line.find("\"rect\":[250,125,523,434]"), std::string::npos) << line;
}

TEST_F(UiTest, EscapeAndEnvironmentAnswersAndADialogThatWillNotEnd) {
    HWND owner = TopLevel();
    {
        // Answers come from the environment in order: the first dialog gets Escape, the second
        // gets OK.
        ovtest::ScopedEnv answers("ORVANE_DIALOG_ANSWERS", "esc,ok");
        ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter());
        DialogRun escape;
        EXPECT_EQ(DialogBoxParamA(module_, MAKEINTRESOURCEA(300), owner, TestDialogProcedure,
                                  reinterpret_cast<LPARAM>(&escape)),
                  0);
        ASSERT_EQ(escape.commands.size(), 1u);
        // Escape arrives as an IDCANCEL command, which the procedure answers by ending with 0.
        EXPECT_EQ(LOWORD(escape.commands[0].second), IDCANCEL);
        DialogRun ok;
        EXPECT_EQ(DialogBoxParamA(module_, MAKEINTRESOURCEA(300), owner, TestDialogProcedure,
                                  reinterpret_cast<LPARAM>(&ok)),
                  1);
    }
    // No answers left: the default push button.
    ov::ClearShownDialogs();
    DialogRun byDefault;
    // With the environment's answers used up and none given in code, the default push button IDOK
    // is pressed.
    EXPECT_EQ(DialogBoxParamA(module_, MAKEINTRESOURCEA(300), owner, TestDialogProcedure,
                              reinterpret_cast<LPARAM>(&byDefault)),
              1);
    EXPECT_EQ(ov::ShownDialogs().at(0).answer, IDOK);

    // A procedure that ignores Escape is asked again, then given up on.
    ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter(std::vector<ov::DialogAnswer>(70)));
    ov::ClearShownDialogs();
    DialogRun stubborn;
    stubborn.endOnEscape = false;
    EXPECT_EQ(DialogBoxParamA(module_, MAKEINTRESOURCEA(300), owner, TestDialogProcedure,
                              reinterpret_cast<LPARAM>(&stubborn)),
              -1);
    // Each time the dialog is asked again it is recorded, 64 in all, before it is given up with
    // -1.
    EXPECT_EQ(ov::ShownDialogs().size(), 64u);
    // Even a dialog that is given up gets WM_DESTROY.
    EXPECT_TRUE(stubborn.destroyed);

    // The module has no dialog 301: -1 with ERROR_RESOURCE_NAME_NOT_FOUND, and the procedure never
    // runs.
    EXPECT_EQ(DialogBoxParamA(module_, MAKEINTRESOURCEA(301), owner, TestDialogProcedure, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// ---------------------------------------------------------- help, message box
std::vector<DWORD_PTR> gHelpContexts;
// Collects the help context of every help request, in order.
void RecordHelp(HELPINFO* help) { gHelpContexts.push_back(help->dwContextId); }

TEST_F(UiTest, HelpButtonCallsBackAndTheBoxStays) {
    // The first answer presses Help and the second presses OK.
    ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter({IDHELP, IDOK}));
    gHelpContexts.clear();
    MSGBOXPARAMSA params{};
    params.cbSize = sizeof params;
    params.lpszText = "MAPI error";
    params.lpszCaption = "Send FAX";
    params.dwStyle = MB_OK | MB_ICONEXCLAMATION | MB_HELP;
    params.dwContextHelpId = 4711;
    params.lpfnMsgBoxCallback = RecordHelp;
    params.dwLanguageId = 1031;
    // Help calls the callback and shows the box again, so the second answer, IDOK, is returned.
    EXPECT_EQ(MessageBoxIndirectA(&params), IDOK);
    EXPECT_EQ(gHelpContexts, std::vector<DWORD_PTR>{4711});
    const auto boxes = ov::ShownMessageBoxes();
    // The box is recorded once per showing: once before Help and once after.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].contextHelpId, 4711u);
    EXPECT_EQ(boxes[1].language, 1031);

    ov::ClearWinHelpCalls();
    // The call is recorded together with its file, command and data.
    EXPECT_TRUE(WinHelpA(nullptr, "C:\\help\\mapi.hlp", HELP_CONTEXT, 4711));
    const auto calls = ov::WinHelpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, "C:\\help\\mapi.hlp");
    EXPECT_EQ(calls[0].command, HELP_CONTEXT);
    EXPECT_EQ(calls[0].data, 4711u);
}

}  // namespace
