// A fax page served by the web front end: the first page of a two-page fax
// (the sample letter) as a PNG 864 pixels wide, requested over HTTP from
// `WebServer` on the loopback address with the access cookie, as the page's
// <img> asks for it; goal < 50 ms. Beside it, its peer: the same page drawn
// by the model directly (Client::RenderFaxPage into a file), so the figure
// shows what the HTTP layer and the hand-over to the model's thread add.
// Run one benchmark per process: bench_mailclient_web --benchmark_filter=PageOverHttp
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "mailclient/client.h"
#include "mailclient/web.h"
#include "ovtest/private_prefix.h"
#include "ovplatform/platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The sample letter as a fax file, made by the faxtiff program beside us.
fs::path SampleFax(const fs::path& dir) {
    fs::path bin = ov::ProgramDirectory();
    fs::path out = dir / "letter.fax";
    std::string program = (bin / "faxtiff").string();
    std::string command = "convert";
    std::string source = (fs::path(OV_SOURCE_DIR) / "faxtiff" / "samples" / "letter.ovk").string();
    std::string target = out.string();
    char* argv[] = {program.data(), command.data(), source.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return out;
}

// A draft with the fax attached; its entry id.
std::string SaveFaxDraft(mailclient::Client& client, const fs::path& fax) {
    if (client.Compose("IPM.Note", {fax.string()})) std::abort();
    int form = client.OpenForms().at(0).id;
    if (client.FormCommand(form, "save") || client.FormCommand(form, "close")) std::abort();
    if (client.OpenFolder("Drafts")) std::abort();
    return client.Items(0, 1).items.at(0).entryId;
}

struct Served {
    ovtest::TempPrefix prefix;
    std::string item;
    std::unique_ptr<mailclient::WebServer> server;
    std::thread model;
    std::string cookie;
    int port = 0;
    Served() {
        fs::path fax = SampleFax(prefix.path());
        server = std::make_unique<mailclient::WebServer>();
        std::string error;
        if (!server->Bind(error)) std::abort();
        port = server->Port();
        std::string url = server->Url();
        cookie = std::string(mailclient::kTokenCookie) + "=" + url.substr(url.find("token=") + 6);
        std::promise<std::string> ready;
        auto id = ready.get_future();
        // The model lives on its own thread, as the program's main thread.
        model = std::thread([this, fax, &ready] {
            std::string problem;
            auto client = mailclient::Client::LogOn(problem);
            if (!client) std::abort();
            ready.set_value(SaveFaxDraft(*client, fax));
            server->Run(*client);
        });
        item = id.get();
    }
    ~Served() {
        server->Stop();
        model.join();
    }
};

void PageOverHttp(benchmark::State& state) {
    Served served;
    httplib::Client http("127.0.0.1", served.port);
    httplib::Headers headers = {{"Host", "127.0.0.1:" + std::to_string(served.port)},
                                {"Cookie", served.cookie}};
    const std::string target = "/api/page?item=" + served.item + "&attachment=0&page=1&width=864";
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = http.Get(target, headers);
        if (!answer || answer->status != 200 || answer->body.compare(1, 3, "PNG") != 0)
            std::abort();
        bytes = answer->body.size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PageOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void PageDrawnByTheModel(benchmark::State& state) {
    ovtest::TempPrefix prefix;
    fs::path fax = SampleFax(prefix.path());
    std::string problem;
    auto client = mailclient::Client::LogOn(problem);
    if (!client) std::abort();
    std::string item = SaveFaxDraft(*client, fax);
    fs::path png = prefix.path() / "page.png";
    for (auto _ : state)
        if (client->RenderFaxPage(item, 0, 1, png, 864, 0)) std::abort();
}
BENCHMARK(PageDrawnByTheModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
