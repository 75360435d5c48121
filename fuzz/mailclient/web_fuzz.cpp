// Any bytes as one request to the web front end, through the same handler
// the HTTP threads call, without a socket. The input is a small text form of
// a request: the first line "METHOD PATH", then "?name=value" lines for the
// query and "Name: value" lines for the headers, an empty line, the body.
// Every answer must be a known status with the page's protections; nothing
// may be served without the token, and the model (a real client in a private
// prefix) must survive whatever the body asks. Prompts are answered at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../mapi/fuzz_prefix.h"
#include "mailclient/client.h"
#include "mailclient/web.h"

namespace {

const std::string kToken(64, 'a');
constexpr int kPort = 8080;

struct Model {
    mailclient::WebEvents events;
    mailclient::WebPrompts prompts{events};
    std::unique_ptr<mailclient::Client> client;
    std::unique_ptr<mailclient::WebApp> app;
    Model() {
        mapifuzz::FuzzPrefix();
        std::string error;
        client = mailclient::Client::LogOn(error);
        if (!client) std::abort();
        client->StartExtensions();
        prompts.Install();
        prompts.CancelAll();
        app = std::make_unique<mailclient::WebApp>(
            kToken, kPort,
            [this](const std::function<void(mailclient::Client&)>& job) {
                job(*client);
                return true;
            },
            prompts);
    }
};

std::string_view NextLine(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Model model;
    if (size > (1u << 20)) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    mailclient::WebRequest request;
    std::string_view first = NextLine(rest);
    std::size_t blank = first.find(' ');
    request.method = std::string(first.substr(0, blank));
    request.path = blank == std::string_view::npos ? "/" : std::string(first.substr(blank + 1));
    while (!rest.empty()) {
        std::string_view line = NextLine(rest);
        if (line.empty()) break;
        if (line.front() == '?') {
            std::size_t equals = line.find('=');
            request.query.emplace(
                std::string(
                    line.substr(1, equals == std::string_view::npos ? line.size() : equals - 1)),
                equals == std::string_view::npos ? std::string()
                                                 : std::string(line.substr(equals + 1)));
        } else if (std::size_t colon = line.find(": "); colon != std::string_view::npos) {
            request.headers.emplace(std::string(line.substr(0, colon)),
                                    std::string(line.substr(colon + 2)));
        }
    }
    request.body = std::string(rest);
    bool tokenGiven = request.query.count("token") || request.headers.count("cookie");
    mailclient::WebResponse response = model.app->Handle(request);
    static const int kStatuses[] = {200, 204, 400, 403, 404, 405, 409, 413, 500, 503};
    bool known = false;
    for (int status : kStatuses) known = known || status == response.status;
    if (!known) {
        std::fprintf(stderr, "web fuzz: status %d\n", response.status);
        std::abort();
    }
    if (!tokenGiven && response.status != 403) {
        std::fprintf(stderr, "web fuzz: served without a token\n");
        std::abort();
    }
    bool protectedAnswer = false;
    for (const auto& [name, value] : response.headers)
        protectedAnswer = protectedAnswer || (name == "Content-Security-Policy" &&
                                              value.find("default-src 'self'") == 0);
    if (!protectedAnswer) {
        std::fprintf(stderr, "web fuzz: an answer without its policy\n");
        std::abort();
    }
    return 0;
}
