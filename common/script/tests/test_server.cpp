// Serves one test object to a client that created it by program id; leaves
// a marker file when the client released it, so tests can see the release.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ovcom/remote.h"
#include "test_object.h"

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/Automation") == 0) automation = true;
    }
    int connection = ov::com::TakeClientConnection();
    if (!automation || connection < 0) {
        std::fprintf(stderr, "script_test_server: start me through CreateObject\n");
        return 2;
    }
    ov::com::ComPtr<ov::com::IDispatch> object(ovscript_test::NewTestObject());
    int rc = ov::com::ServeObject(connection, object.get(), [] {});
    if (const char* marker = std::getenv("SCRIPT_TEST_RELEASE_MARKER")) {
        std::ofstream(std::string(marker) + "." + std::to_string(getpid())) << rc;
    }
    return rc;
}
