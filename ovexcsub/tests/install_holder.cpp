// The installer's side of the install handshake, as a second process: holds
// "ovnetinstalling", makes the handshake directory and waits for "ready.N"
// under its own spelling. Exit 0 when the file came, 1 on time-out, 2 when
// the mutex already existed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ovplatform/platform.h"

int main(int argc, char** argv) {
    const std::string number = argc > 1 ? argv[1] : "2";
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "ovnetinstalling");
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 2;
    std::filesystem::create_directories(ov::MapPath("c:\\dadadiri.whb"));
    const std::filesystem::path ready = ov::MapPath("c:\\dadadiri.whb\\ready." + number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rc = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(ready, ec)) {
            rc = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CloseHandle(mutex);
    return rc;
}
