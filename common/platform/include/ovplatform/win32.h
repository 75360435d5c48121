// The platform layer: the Win32 calls the fax components make, implemented on
// POSIX with the semantics the components rely on. Everything the system keeps
// lives under one prefix directory (see prefix.h); this header is the
// Win32-shaped surface, prefix.h and the other headers hold the helpers that
// have no Win32 twin.
//
// Texts passed to the "A" functions are bytes in the system code page
// (Windows-1252 unless ORVANE_CODEPAGE names another); the "W" functions take
// UTF-16 (WCHAR is char16_t). Paths may be POSIX paths or Windows paths with a
// drive letter ("C:\dir\file" maps to <prefix>/drive_c/dir/file); both "\" and
// "/" separate path elements.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using WCHAR = char16_t;
using LANGID = WORD;
using HRESULT = LONG;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
struct HKEY__;
using HKEY = HKEY__*;
struct HWND__;
using HWND = HWND__*;
using FARPROC = void (*)();
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using COLORREF = DWORD;
struct HMENU__;
using HMENU = HMENU__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
struct HDC__;
using HDC = HDC__*;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Last-error values the components look at.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_MENU_ITEM_NOT_FOUND = 1456;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

DWORD GetLastError();
void SetLastError(DWORD error);

// ---------------------------------------------------------------- directories
// Each writes the directory (no trailing separator, except GetTempPath which
// ends with "/") and returns its length; when the buffer is too small it
// returns the size needed including the terminating NUL and writes nothing.
UINT GetWindowsDirectoryA(char* buffer, UINT size);
UINT GetSystemDirectoryA(char* buffer, UINT size);
DWORD GetTempPathA(DWORD size, char* buffer);
UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size);
DWORD GetTempPathW(DWORD size, WCHAR* buffer);
// Module null: the running executable. Otherwise a handle from LoadLibraryA,
// or any address inside a loaded library (a library's own function gives its
// own file).
// Returns the length written. When the path does not fit, it is truncated to
// size - 1 and terminated, size is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER, so callers can tell.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

// -------------------------------------------------------------- profile files
// A file named without a directory lives in the Windows directory; an existing
// file is found under any spelling of its name ("OVCLIENT.INI" reaches
// "ovclient.ini"). Sections and keys compare without regard to letter case.
// Reading: a value loses its surrounding blanks and one pair of matching
// quotes; a missing key gives the default without trailing blanks; a null
// section lists the sections, a null key the keys of a section, each ending in
// NUL with one more NUL at the end (size - 2 returned when they do not fit); a
// value longer than the buffer is cut to size - 1. Lines that are not
// "[section]" or "key=value" are ignored and kept; lines over 65535 bytes are
// ignored, files over 8 MiB are not read (the default, ERROR_INVALID_DATA).
// Writing a null key removes the section, a null value removes the key. A
// write that would not read back (a line break anywhere, "]" in a section,
// "=" in a key, an empty name, a line over 65535 bytes) fails with
// ERROR_INVALID_PARAMETER. Every write is atomic and safe when several
// processes write the same file (they take turns on a ".<name>.lock" file
// beside it).
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD size, const char* fileName);
UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName);
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);
BOOL WritePrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                const WCHAR* fileName);

// ------------------------------------------------------------------- registry
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
using REGSAM = DWORD;

// All return ERROR_SUCCESS or an error value (not through GetLastError). Each
// hive is the text file <prefix>/registry/<HKEY_...>.reg, replaced atomically
// on every change; a hive file that cannot be understood gives ERROR_BADDB and
// is never overwritten. Key and value names compare without regard to case and
// keep the case they were created with. A handle whose key was deleted gives
// ERROR_KEY_DELETED.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
// data null: only the type and size are reported. Too little room:
// ERROR_MORE_DATA with *dataSize set to the size needed. REG_SZ data come back
// NUL-terminated in the system code page.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteValueA(HKEY key, const char* valueName);
LONG RegDeleteKeyA(HKEY key, const char* subKey);   // only a key without subkeys
LONG RegDeleteTreeA(HKEY key, const char* subKey);  // subKey null: everything below key
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                   char* keyClass, DWORD* classSize, void* lastWrite);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegCloseKey(HKEY key);
LONG RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD reserved, WCHAR* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result,
                     DWORD* disposition);
LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD dataSize);

// ------------------------------------------------------------ named mutexes
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD SYNCHRONIZE = 0x100000;

// A named mutex exists while any process holds a handle to it; it is released
// (and reported abandoned to the next waiter) when its owner dies. Ownership
// belongs to a thread and is recursive, as on Windows. CreateMutexA sets the
// last error to ERROR_ALREADY_EXISTS when the mutex existed (and then does
// not take ownership); OpenMutexA returns null with ERROR_FILE_NOT_FOUND when
// no process holds it.
HANDLE CreateMutexA(void* security, BOOL initialOwner, const char* name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE handle);
BOOL CloseHandle(HANDLE handle);

// ------------------------------------------------ window messages, broadcast
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xFFFF)))
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

struct POINT {
    LONG x;
    LONG y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// The same name gives the same number (0xC000..0xFFFF) in every process of
// the prefix; names compare without regard to case. 0 on failure.
UINT RegisterWindowMessageA(const char* name);
UINT RegisterWindowMessageW(const WCHAR* name);
// A top-level window of this thread: it receives messages posted to it and
// every broadcast of any process of the prefix, when this thread pumps its
// messages. procedure null: the default procedure (the message is dropped).
HWND CreateMessageWindow(const char* className, const char* title, WNDPROC procedure);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// HWND_BROADCAST reaches every top-level window of every process of the prefix
// (this one included); a window of another process is reached too.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Takes at most one waiting message of the calling thread. Messages of other
// processes arrive as datagrams on sockets under <prefix>/run/windows.
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Blocks until a message arrives; FALSE for WM_QUIT.
BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
void PostQuitMessage(int exitCode);
DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);

// ------------------------------------------------------------- message boxes
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

constexpr UINT MB_HELP = 0x4000;
constexpr int IDCLOSE = 8;
constexpr int IDHELP = 9;

// Shown through the current presenter (platform.h): the terminal when
// standard input is a terminal, scripted answers otherwise.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style);

struct HELPINFO {
    UINT cbSize;
    int iContextType;  // HELPINFO_WINDOW
    int iCtrlId;
    HANDLE hItemHandle;
    DWORD_PTR dwContextId;
    POINT MousePos;
};
constexpr int HELPINFO_WINDOW = 1;
using MSGBOXCALLBACK = void (*)(HELPINFO*);
struct MSGBOXPARAMSA {
    UINT cbSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    const char* lpszText;
    const char* lpszCaption;
    DWORD dwStyle;
    const char* lpszIcon;
    DWORD_PTR dwContextHelpId;
    MSGBOXCALLBACK lpfnMsgBoxCallback;
    DWORD dwLanguageId;
};
// With MB_HELP the box has a Help button: when the presenter answers IDHELP,
// the callback (or, without one, WM_HELP to the owner) receives a HELPINFO
// with dwContextHelpId, and the box is shown again until another button
// closes it.
int MessageBoxIndirectA(const MSGBOXPARAMSA* params);

// ------------------------------------------------- processes, shell, libraries
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
// Starts file (a program, or a document through the association of its
// extension in HKEY_CLASSES_ROOT) with parameters split by the Windows
// command-line rules. Returns a value above 32 on success, else an error code
// below 32 (2 file not found, 3 path not found, 5 access denied, 8 out of
// memory, 31 no association, ...). Does not wait. An executable file is run
// itself; a document runs the "<type>\shell\<verb>\command" of its
// extension's type (verb null: "open"), "%1" and "%L" replaced by the
// document's path, a word "%*" by the parameters; without "%1" the path is
// added at the end.
HINSTANCE ShellExecuteA(HWND owner, const char* verb, const char* file, const char* parameters,
                        const char* directory, int show);

// Starts a program from a Windows command line: applicationName, or else the
// first word of commandLine, names the program (a path naming "X.exe" that
// does not exist starts the program X beside it); the words of commandLine
// after the first are its arguments. currentDirectory null: the caller's.
// The new process is a child of the caller: processInformation receives
// its id (no handles: hProcess and hThread are null; ov::WaitProcess waits
// for it). FALSE with the last error ERROR_FILE_NOT_FOUND when the program
// cannot be started.
struct STARTUPINFOA {
    DWORD cb;
};
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
BOOL CreateProcessA(const char* applicationName, char* commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags, void* environment,
                    const char* currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// Loads a shared library by path; a bare name ("MAPI32.DLL") is looked for in
// the program's directory, then the system directory, without regard to case.
// Failure: null, and the last error is ERROR_MOD_NOT_FOUND when no file is
// there, ERROR_GEN_FAILURE when the file is there but does not load.
HMODULE LoadLibraryA(const char* path);
// Null with ERROR_PROC_NOT_FOUND when the library itself has no such export
// (names only the libraries it depends on define do not count).
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// ----------------------------------------------------------------------- time
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

void GetSystemTime(SYSTEMTIME* time);  // UTC, with milliseconds
void GetLocalTime(SYSTEMTIME* time);
DWORD GetTickCount();  // milliseconds since an arbitrary start, wraps at 2^32
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime);  // FALSE when impossible
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* time);

constexpr DWORD DATE_SHORTDATE = 0x1;
constexpr DWORD DATE_LONGDATE = 0x2;
constexpr DWORD TIME_NOSECONDS = 0x2;
constexpr DWORD LOCALE_USER_DEFAULT = 0x400;
// The user's formats are one fixed set for the whole system: short date
// "yyyy-MM-dd", long date "dddd, d MMMM yyyy" (English names), time
// "HH:mm:ss". A picture may be given instead (d dd ddd dddd M MM MMM MMMM y yy
// yyyy; h hh H HH m mm s ss t tt; text in single quotes). time null: now
// (local). An impossible date or time fails (0, ERROR_INVALID_PARAMETER).
// Returns the characters written including the NUL; size 0 asks for the size.
int GetDateFormatA(DWORD locale, DWORD flags, const SYSTEMTIME* time, const char* picture,
                   char* buffer, int size);
int GetTimeFormatA(DWORD locale, DWORD flags, const SYSTEMTIME* time, const char* picture,
                   char* buffer, int size);

// -------------------------------------------------------------------- windows
// In-process windows of a class registered with RegisterClassA (or a built-in
// one: "BUTTON", "EDIT", "STATIC", the dialog class "#32770" and the toolbar
// class "ToolbarWindow32"). A window without a parent is a top-level window:
// like a message window it receives posted messages and broadcasts. A child's
// rectangle is kept relative to its parent's client area; GetWindowRect gives
// screen coordinates. Nothing is drawn: InvalidateRect counts repaints, which
// tests read (ov::DescribeWindow in ui.h).
#ifndef OV_RECT_DEFINED
#define OV_RECT_DEFINED
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;
#endif

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};
struct CREATESTRUCTA {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    const char* lpszName;
    const char* lpszClass;
    DWORD dwExStyle;
};

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_HELP = 0x0053;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT BN_CLICKED = 0;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_CENTER = 0x800;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD SS_LEFT = 0x0;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWLP_USERDATA = -21;
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_USER = 16;

constexpr int SW_SHOW = 5;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// MAKEINTRESOURCE: a resource named by number.
#define MAKEINTRESOURCEA(id) (reinterpret_cast<const char*>(static_cast<std::uintptr_t>(static_cast<WORD>(id))))
#define LOWORD(v) (static_cast<WORD>(static_cast<std::uintptr_t>(v) & 0xFFFF))
#define HIWORD(v) (static_cast<WORD>((static_cast<std::uintptr_t>(v) >> 16) & 0xFFFF))
#define MAKEWPARAM(lo, hi) (static_cast<WPARAM>((static_cast<DWORD>(static_cast<WORD>(lo))) | (static_cast<DWORD>(static_cast<WORD>(hi)) << 16)))
#define MAKELPARAM(lo, hi) (static_cast<LPARAM>((static_cast<DWORD>(static_cast<WORD>(lo))) | (static_cast<DWORD>(static_cast<WORD>(hi)) << 16)))

// Class names compare without regard to case; registering a name twice fails
// with ERROR_CLASS_ALREADY_EXISTS.
WORD RegisterClassA(const WNDCLASSA* windowClass);
BOOL UnregisterClassA(const char* className, HINSTANCE instance);
// Sends WM_CREATE (a CREATESTRUCTA) to the new window; -1 from the procedure
// destroys it and fails the call. For a child, menu is its control id.
// CW_USEDEFAULT places a top-level window at 0,0 with a size of half the work
// area.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* createParams);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once, on the calling thread; only windows of
// this process (0 and ERROR_INVALID_WINDOW_HANDLE for any other).
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HWND GetDesktopWindow();  // its rectangle is the screen
HWND GetParent(HWND window);
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL GetClientRect(HWND window, LPRECT rect);
// x, y relative to the parent's client area for a child, screen otherwise.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL SetWindowTextA(HWND window, const char* text);
int GetWindowTextA(HWND window, char* buffer, int size);
int GetWindowTextLengthA(HWND window);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
int GetDlgCtrlID(HWND window);
// Marks the window for repainting: counted per window, with the erase flag.
// Window null: every window of the process.
BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL erase);
BOOL UpdateWindow(HWND window);

// ----------------------------------------------------------- screen metrics
// From the screen model (ui.h): ORVANE_SCREEN, else 1024x768 with a work area
// of 0,0 to 1024,740 (a task bar of 28 pixels at the bottom).
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXBORDER = 5;
constexpr int SM_CYBORDER = 6;
constexpr int SM_CXFIXEDFRAME = 7;
constexpr int SM_CYFIXEDFRAME = 8;
constexpr int SM_CYMENU = 15;
constexpr int SM_CXMAXIMIZED = 61;
constexpr int SM_CYMAXIMIZED = 62;
constexpr UINT SPI_GETWORKAREA = 0x0030;
int GetSystemMetrics(int index);  // 0 for an index it does not know
BOOL SystemParametersInfoA(UINT action, UINT param, void* value, UINT winIni);

// ---------------------------------------------------------------- colours, GDI
// Handles with no drawing behind them, but real ownership: DeleteObject of a
// handle already deleted (or never made) fails.
#define RGB(r, g, b) (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>((c) & 0xFF))
#define GetGValue(c) (static_cast<BYTE>(((c) >> 8) & 0xFF))
#define GetBValue(c) (static_cast<BYTE>(((c) >> 16) & 0xFF))
constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_3DFACE = 15;
constexpr int COLOR_BTNSHADOW = 16;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_BTNHIGHLIGHT = 20;
constexpr UINT BS_SOLID = 0;
struct LOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
};
// The classic colour scheme: button face 192,192,192, window white, text
// black; 0 for an index it does not know.
DWORD GetSysColor(int index);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);  // BS_SOLID only
BOOL DeleteObject(HGDIOBJ object);
// A device context of the window (its background colour starts white).
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);  // the previous colour, CLR_INVALID on a bad dc
COLORREF GetBkColor(HDC dc);

// ---------------------------------------------------------------------- menus
// Menus and their items (texts keep their "&" accelerator marks). An item
// named by command (MF_BYCOMMAND) is looked for in sub-menus too.
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_SEPARATOR = 0x0800;
HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);  // and its sub-menus
// MF_BYPOSITION: before the item at position (at the end when the position is
// -1 or past the end); MF_BYCOMMAND: before the item with that command id.
// MF_POPUP: item is the sub-menu's HMENU.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text);
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR item, const char* text);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);  // destroys a sub-menu
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);  // keeps a sub-menu
// The previous state (MF_GRAYED, MF_DISABLED bits), -1 when there is no item.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
int GetMenuItemCount(HMENU menu);  // -1 for a bad menu
// -1 (0xFFFFFFFF) for a sub-menu or a position past the end; 0 for a separator.
UINT GetMenuItemID(HMENU menu, int position);
// Length of the text (without NUL); null buffer asks for it; 0 when no item.
int GetMenuStringA(HMENU menu, UINT item, char* buffer, int size, UINT flags);
// The item's flags; for a sub-menu MF_POPUP with its item count in bits 8-15.
// -1 when there is no item.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
HMENU GetSubMenu(HMENU menu, int position);
BOOL SetMenu(HWND window, HMENU menu);  // the window destroys it with itself
HMENU GetMenu(HWND window);
BOOL DrawMenuBar(HWND window);  // counted per window
BOOL IsMenu(HMENU menu);

// -------------------------------------------------------------------- toolbar
// The toolbar class: buttons and an image list, driven by SendMessageA.
#define TOOLBARCLASSNAMEA "ToolbarWindow32"
constexpr UINT TB_ENABLEBUTTON = WM_USER + 1;
constexpr UINT TB_CHECKBUTTON = WM_USER + 2;
constexpr UINT TB_ISBUTTONENABLED = WM_USER + 9;
constexpr UINT TB_ISBUTTONCHECKED = WM_USER + 10;
constexpr UINT TB_SETSTATE = WM_USER + 17;
constexpr UINT TB_GETSTATE = WM_USER + 18;
constexpr UINT TB_ADDBITMAP = WM_USER + 19;
constexpr UINT TB_ADDBUTTONSA = WM_USER + 20;
constexpr UINT TB_INSERTBUTTONA = WM_USER + 21;
constexpr UINT TB_DELETEBUTTON = WM_USER + 22;
constexpr UINT TB_GETBUTTON = WM_USER + 23;
constexpr UINT TB_BUTTONCOUNT = WM_USER + 24;
constexpr UINT TB_COMMANDTOINDEX = WM_USER + 25;
constexpr UINT TB_BUTTONSTRUCTSIZE = WM_USER + 30;
constexpr BYTE TBSTATE_CHECKED = 0x01;
constexpr BYTE TBSTATE_PRESSED = 0x02;
constexpr BYTE TBSTATE_ENABLED = 0x04;
constexpr BYTE TBSTATE_HIDDEN = 0x08;
constexpr BYTE TBSTYLE_BUTTON = 0x00;
constexpr BYTE TBSTYLE_SEP = 0x01;
constexpr BYTE TBSTYLE_CHECK = 0x02;
struct TBBUTTON {
    int iBitmap;
    int idCommand;
    BYTE fsState;
    BYTE fsStyle;
    BYTE bReserved[sizeof(void*) - 2];
    DWORD_PTR dwData;
    INT_PTR iString;
};
using LPTBBUTTON = TBBUTTON*;
// TB_ADDBITMAP (wParam: images in the bitmap, lParam: TBADDBITMAP*): the
// bitmap resource nID of module hInst (a module handle or an address inside
// the module; null for the program) is cut into that many images of equal
// width. Returns the index of the first image, -1 on failure.
struct TBADDBITMAP {
    HINSTANCE hInst;
    UINT_PTR nID;
};

// -------------------------------------------------------------------- dialogs
// A dialog template is a "DIALOG" resource of the module (its format is in
// ui.h). DialogBoxParamA creates the dialog and its controls, sends
// WM_INITDIALOG, then hands the open dialog to the dialog presenter (ui.h)
// until the procedure calls EndDialog; the presenter's answer reaches the
// procedure as WM_COMMAND (Escape and the close box as IDCANCEL). Returns the
// EndDialog result, -1 when the dialog cannot be made.
INT_PTR DialogBoxParamA(HINSTANCE instance, const char* templateName, HWND owner,
                        DLGPROC procedure, LPARAM initParam);
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemTextA(HWND dialog, int id, const char* text);
UINT GetDlgItemTextA(HWND dialog, int id, char* buffer, int size);

// Records the call (ov::WinHelpCalls in ui.h); no help viewer is started.
constexpr UINT HELP_CONTEXT = 0x0001;
constexpr UINT HELP_QUIT = 0x0002;
constexpr UINT HELP_FINDER = 0x000B;
BOOL WinHelpA(HWND window, const char* helpFile, UINT command, ULONG_PTR data);

}  // extern "C"
