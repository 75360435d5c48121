// The mail client's two goals, each in a private prefix:
//  - StartToReady: the program started with the scripted front end and one
//    client extension registered (the test extension), until it has
//    answered its first request (the whole state) and ended; goal < 200 ms.
//  - ListPage / ListAll: a folder of 10,000 items listed by the viewer, the
//    first page of 50 and all of them; goal < 50 ms for the listing.
// Run one benchmark per process: bench_mailclient --benchmark_filter=StartToReady
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mailclient/client.h"
#include "mailclient/registration.h"
#include "ovmapi/mapitags.h"
#include "ovmapi/mapiutil.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovtest/private_prefix.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using ovtest::TempPrefix;

void StartToReady(benchmark::State& state) {
    TempPrefix prefix;
    fs::path bin = ov::ProgramDirectory();
    {
        HKEY key = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, mailclient::kExtensionsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        std::string data = "4.0;" + (bin / "test_extension.so").string() + ";ExchEntryPoint";
        RegSetValueExA(key, "Test", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
        RegCloseKey(key);
        if (mailclient::RegisterClient(bin)) std::abort();
    }
    fs::path requests = prefix.path() / "requests";
    std::ofstream(requests) << "{\"op\":\"state\"}\n{\"op\":\"quit\"}\n";
    std::string program = (bin / "mailclient").string();
    std::string script = "--script";
    char* argv[] = {program.data(), script.data(), nullptr};
    // A first run makes the profile, as the client's first start in a prefix does.
    auto run = [&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, requests.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    };
    run();
    for (auto _ : state) run();
}
BENCHMARK(StartToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A folder of 10,000 items made once per process.
struct BigFolder {
    TempPrefix prefix;
    std::unique_ptr<mailclient::Client> client;
    BigFolder() {
        std::string error;
        client = mailclient::Client::LogOn(error);
        if (!client) std::abort();
        for (const auto& folder : client->Folders()) {
            if (folder.name != "Inbox") continue;
            auto id = mailclient::IdFromHex(folder.entryId);
            ULONG type = 0;
            IUnknown* opened = nullptr;
            if (FAILED(client->Store()->OpenEntry(static_cast<ULONG>(id->size()), reinterpret_cast<LPENTRYID>(id->data()),
                                                  nullptr, MAPI_MODIFY, &type, &opened)))
                std::abort();
            auto* inbox = reinterpret_cast<IMAPIFolder*>(opened);
            for (int n = 0; n < 10000; ++n) {
                LPMESSAGE message = nullptr;
                if (FAILED(inbox->CreateMessage(nullptr, 0, &message))) std::abort();
                std::string subject = "Fax report " + std::to_string(n);
                SPropValue values[3]{};
                values[0].ulPropTag = PR_SUBJECT_A;
                values[0].Value.lpszA = subject.data();
                values[1].ulPropTag = PR_MESSAGE_CLASS_A;
                values[1].Value.lpszA = const_cast<char*>("IPM.Note");
                values[2].ulPropTag = PR_SENDER_NAME_A;
                values[2].Value.lpszA = const_cast<char*>("Fax Server");
                message->SetProps(3, values, nullptr);
                if (FAILED(message->SaveChanges(0))) std::abort();
                message->Release();
            }
            inbox->Release();
        }
        if (client->OpenFolder("Inbox")) std::abort();
    }
};
BigFolder& Folder() {
    static BigFolder folder;
    return folder;
}

void ListPage(benchmark::State& state) {
    auto& client = *Folder().client;
    for (auto _ : state) {
        auto page = client.Items(0, 50);
        if (page.total != 10000 || page.items.size() != 50) std::abort();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(ListPage)->Unit(benchmark::kMillisecond);

void ListAll(benchmark::State& state) {
    auto& client = *Folder().client;
    for (auto _ : state) {
        auto page = client.Items(0, 10000);
        if (page.items.size() != 10000) std::abort();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(ListAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
