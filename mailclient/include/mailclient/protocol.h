// The scripted front end: one JSON object per line in, one per line out.
// A request names its operation in "op" and may carry an "id" that the
// answer repeats; every answer has "ok" and, when ok is false, "error".
// The operations are listed in the README ("The scripted front end").
#pragma once

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace mailclient {

class Client;

constexpr std::size_t kMaxRequestBytes = 1u << 20;
constexpr int kMaxRequestDepth = 8;

struct Request {
    std::string op;
    nlohmann::json id;    // null when the request has none
    nlohmann::json args;  // the whole object
};

// Reads one line of the protocol: a JSON object of at most kMaxRequestBytes,
// nested at most kMaxRequestDepth deep, with a text "op". False with a reason.
bool ParseRequest(std::string_view line, Request& request, std::string& error);

// Carries out one request on the client; "quit" sets *quit.
nlohmann::json HandleRequest(Client& client, const Request& request, bool* quit);

// The loop: requests from in, answers to out, until "quit" or the end of in.
// Returns 0, or 1 when in ended on a line that was too long.
int RunScriptedFrontEnd(Client& client, std::istream& in, std::ostream& out);

}  // namespace mailclient
