// What CUPS hands a backend: the command line and a few environment values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrinfax {

// Exit codes of a CUPS backend.
enum BackendStatus {
    kBackendOk = 0,
    kBackendFailed = 1,
    kBackendAuthRequired = 2,
    kBackendHold = 3,
    kBackendStop = 4,
    kBackendCancel = 5,
    kBackendRetry = 6,
    kBackendRetryCurrent = 7,
};

struct BackendJob {
    bool discovery = false;  // no arguments: list the device
    std::string jobId;
    std::string user;
    std::string title;
    int copies = 1;
    std::string options;
    std::optional<std::string> file;  // else standard input
};

// argv without the program name.
std::variant<BackendJob, std::string> ParseBackendArguments(const std::vector<std::string>& args);

// The type our filter's output has in a CUPS filter chain (FINAL_CONTENT_TYPE).
constexpr const char* kFilteredType = "application/vnd.orvane-ovk";

// Whether the end of a printer output stream holds its closing "StopFax" tag
// (any letter case and spacing, as the converter reads tags), with nothing
// but blanks after it: a stream our filter completed.
bool EndsWithStopFax(const std::string& tail);

// "kestrinfax:/" (any letter case, anything after the colon) names the port
// "KESTRINFAX:"; another scheme names no port of ours.
std::optional<std::string> PortFromDeviceUri(const std::string& uri);

}  // namespace kestrinfax
