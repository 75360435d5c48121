// Drives the port monitor with what its callers control: the printer name the
// spooler passes, the "do.doc.conv." value someone else wrote, the blocks of
// a document, and the levels and buffer sizes of EnumPorts and the port
// names of DeletePort.
//
// Everything around the monitor is kept in memory so that libFuzzer runs
// thousands of inputs a second: this binary defines the calls the monitor
// makes (the handover values in the registry, "ovprog.ini", the broadcast,
// the spooler's printer calls) over a small model, and the spool file is a
// memory file. After each document the model must show the handover the
// monitor promises.
//
// Input: [name length][name][conversion length][conversion][level][size]
//        then blocks of [length][bytes] to the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faxmon/faxmon.h"
#include "ovplatform/platform.h"
#include "ovspooler/winspool.h"
#include "ovtest/private_prefix.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::string Take(std::size_t n) {
        n = std::min(n, size);
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
    std::uint8_t Byte() { return size ? static_cast<std::uint8_t>(Take(1)[0]) : 0; }
};

// ------------------------------------------------------------ the model
constexpr UINT kPrintMessage = 0xC0DE;
HKEY__* const kHandoverKey = reinterpret_cast<HKEY__*>(0x4B45);
const std::u16string kHandoverPath = faxmon::kHandoverKey;

struct World {
    std::map<std::u16string, std::u16string> values;  // the handover key
    std::u16string commandLine;                       // "ovprog.ini" [General]
    int broadcasts = 0;
    std::set<std::u16string> printers;
    std::map<DWORD, std::u16string> jobs;  // queued job -> printer
    std::set<std::uintptr_t> openPrinters;
    std::uintptr_t nextPrinter = 1;
    // The spool file of the current document.
    int memory = -1;
    std::string createdAt;
};
World g_world;
DWORD g_tick = 0x1A2F4;

DWORD NextTick() { return g_tick++; }

// The spool file: a memory file; the monitor gets a descriptor for writing
// only, as it opens the real one.
int CreateSpoolFile(const char* path) {
    if (g_world.memory >= 0) std::abort();  // one document at a time
    g_world.memory = ::memfd_create("spool", MFD_CLOEXEC);
    if (g_world.memory < 0) return -1;
    g_world.createdAt = path;
    const std::string self = "/proc/self/fd/" + std::to_string(g_world.memory);
    return ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
}

std::u16string Value(const char16_t* name) {
    auto at = g_world.values.find(name);
    return at == g_world.values.end() ? std::u16string() : at->second;
}

}  // namespace

// The calls the monitor makes, answered from the model.
extern "C" {

LONG RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD, WCHAR*, DWORD, REGSAM, void*, HKEY* result,
                     DWORD* disposition) {
    if (key != HKEY_LOCAL_MACHINE || subKey == nullptr || kHandoverPath != subKey || result == nullptr)
        std::abort();
    *result = kHandoverKey;
    if (disposition != nullptr) *disposition = 2;  // REG_OPENED_EXISTING_KEY
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD, REGSAM, HKEY* result) {
    if (key != HKEY_LOCAL_MACHINE || subKey == nullptr || kHandoverPath != subKey || result == nullptr)
        std::abort();
    *result = kHandoverKey;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) { return key == kHandoverKey ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (key != kHandoverKey || name == nullptr || type != REG_SZ || data == nullptr || size % 2 != 0 || size < 2)
        std::abort();
    std::u16string text(size / 2 - 1, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    if (text.find(u'\0') != std::u16string::npos) std::abort();  // the stored length is the text's
    g_world.values[name] = text;
    return ERROR_SUCCESS;
}

// As the registry answers: the size needed when there is no room.
LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
    if (key != kHandoverKey || name == nullptr) return ERROR_INVALID_HANDLE;
    auto at = g_world.values.find(name);
    if (at == g_world.values.end()) return ERROR_FILE_NOT_FOUND;
    const DWORD bytes = static_cast<DWORD>((at->second.size() + 1) * 2);
    if (type != nullptr) *type = REG_SZ;
    if (data == nullptr) {
        if (size != nullptr) *size = bytes;
        return ERROR_SUCCESS;
    }
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    if (*size < bytes) {
        *size = bytes;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, at->second.c_str(), bytes);
    *size = bytes;
    return ERROR_SUCCESS;
}

BOOL WritePrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* value, const WCHAR* file) {
    if (section == nullptr || key == nullptr || value == nullptr || file == nullptr) std::abort();
    if (std::u16string(section) != u"General" || std::u16string(key) != u"CommandLine" ||
        std::u16string(file) != u"ovprog.ini")
        std::abort();
    g_world.commandLine = value;
    return TRUE;
}

UINT RegisterWindowMessageW(const WCHAR* name) {
    return name != nullptr && std::u16string(name) == faxmon::kPrintMessage ? kPrintMessage : 0xC001;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window != HWND_BROADCAST || message != kPrintMessage || wParam != 0 || lParam != 0) std::abort();
    ++g_world.broadcasts;
    return TRUE;
}

BOOL OpenPrinterW(const WCHAR* name, HANDLE* printer, PRINTER_DEFAULTSW*) {
    if (name == nullptr || printer == nullptr || g_world.printers.count(name) == 0) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
    }
    const std::uintptr_t handle = g_world.nextPrinter++;
    g_world.openPrinters.insert(handle);
    *printer = reinterpret_cast<HANDLE>(handle);
    return TRUE;
}

BOOL SetJobW(HANDLE printer, DWORD job, DWORD level, LPBYTE data, DWORD command) {
    if (g_world.openPrinters.count(reinterpret_cast<std::uintptr_t>(printer)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (level != 0 || data != nullptr || command != JOB_CONTROL_CANCEL) std::abort();
    return g_world.jobs.erase(job) != 0 ? TRUE : FALSE;
}

BOOL ClosePrinter(HANDLE printer) {
    if (g_world.openPrinters.erase(reinterpret_cast<std::uintptr_t>(printer)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The temporary directory the monitor looks at is the prefix's; nothing
    // is written there.
    static ovtest::TempPrefix prefix;
    static MONITOR monitor{};
    static bool ready = [] {
        faxmon::testing::SetTickSource(&NextTick);
        faxmon::testing::SetSpoolFileCreator(&CreateSpoolFile);
        return InitializeMonitorEx(nullptr, &monitor) != FALSE;
    }();
    if (!ready) std::abort();
    if (Value(faxmon::kConversionValue).empty()) std::abort();  // written at load

    Reader in{data, size};
    // Names reach the monitor as C strings: up to the first NUL.
    std::u16string printer = ov::Utf8ToUtf16(in.Take(in.Byte()));
    printer = printer.substr(0, printer.find(u'\0'));
    std::u16string conversion = ov::Utf8ToUtf16(in.Take(in.Byte()));
    DWORD level = in.Byte() % 4;
    DWORD bufferSize = in.Byte() * 2u;
    g_world.values[faxmon::kDocConversionValue] = conversion.substr(0, conversion.find(u'\0'));

    std::vector<std::uint64_t> ports(bufferSize / 8 + 1);
    DWORD needed = 0, count = 0;
    monitor.pfnEnumPorts(nullptr, level, reinterpret_cast<LPBYTE>(ports.data()), bufferSize, &needed, &count);
    const bool deleted = monitor.pfnDeletePort(nullptr, nullptr, printer.data()) != FALSE;
    if (deleted != ov::EqualsNoCase(ov::Utf16ToUtf8(printer), "KESTRINFAX:")) std::abort();

    // A printer of that name with one queued job, as the spooler has when it
    // hands the job to the port.
    const DWORD jobId = 7;
    g_world.printers = {printer};
    g_world.jobs = {{jobId, printer}};
    const int broadcastsBefore = g_world.broadcasts;
    HANDLE port = nullptr;
    if (!monitor.pfnOpenPort(nullptr, &port)) std::abort();
    const BOOL started = monitor.pfnStartDocPort(port, printer.data(), jobId, 1, nullptr);
    if (started != (g_world.memory >= 0)) std::abort();
    std::size_t total = 0;
    while (in.size > 0) {
        std::string block = in.Take(in.Byte());
        DWORD written = 0;
        BOOL ok = monitor.pfnWritePort(port, reinterpret_cast<LPBYTE>(block.data()),
                                       static_cast<DWORD>(block.size()), &written);
        if (started && (!ok || written != block.size())) std::abort();
        total += block.size();
    }
    BYTE back[16];
    DWORD read = 0;
    monitor.pfnReadPort(port, back, sizeof back, &read);
    if (!monitor.pfnEndDocPort(port)) std::abort();
    monitor.pfnClosePort(port);
    if (!g_world.openPrinters.empty()) std::abort();  // every printer opened was closed

    if (started) {
        // The whole document, in the file both handover values name, and
        // that name leads back to the file made.
        struct stat st{};
        if (::fstat(g_world.memory, &st) != 0 || static_cast<std::size_t>(st.st_size) != total) std::abort();
        ::close(g_world.memory);
        g_world.memory = -1;
        if (g_world.commandLine.empty() || Value(faxmon::kOutFileValue) != g_world.commandLine) std::abort();
        if (ov::MapPath(ov::Utf16ToUtf8(g_world.commandLine)) != g_world.createdAt) std::abort();
        if (!g_world.jobs.empty()) std::abort();  // the monitor removed the job
        const bool converted = Value(faxmon::kConversionValue) == u"doc.ovk";
        if (!converted && Value(faxmon::kConversionValue) != u"run.ovk") std::abort();
        if (g_world.broadcasts - broadcastsBefore != (converted ? 0 : 1)) std::abort();
        if (converted && Value(faxmon::kDocConversionValue) != u"false") std::abort();
    } else {
        if (g_world.broadcasts != broadcastsBefore || Value(faxmon::kConversionValue) != u"none") std::abort();
    }
    return 0;
}
