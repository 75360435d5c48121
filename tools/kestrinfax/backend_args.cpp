/*
 * Reads what CUPS hands the backend: its argument list, the last bytes of a filtered job and the
 * device URI. ParseBackendArguments turns an empty list into a discovery request. Otherwise it
 * insists on exactly five or six words and checks the numeric ones in full. EndsWithStopFax and
 * PortFromDeviceUri are independent, stateless checks on the job's tail and on the URI.
 */
#include "backend_args.h"

#include <charconv>

namespace kestrinfax {

std::variant<BackendJob, std::string> ParseBackendArguments(const std::vector<std::string>& args) {
    BackendJob job;
    // An empty argument list is how CUPS asks a backend for discovery, so it is not an error.
    if (args.empty()) {
        job.discovery = true;
        return job;
    }
    if (args.size() != 5 && args.size() != 6) {
        return std::string("Usage: kestrinfax job-id user title copies options [file]");
    }
    job.jobId = args[0];
    int id = 0;
    // The id must be all digits: "" and "12a" fail the error or end check, and "-3" parses but
    // fails the sign check. The text itself is kept in jobId.
    auto [idEnd, idError] =
        std::from_chars(job.jobId.data(), job.jobId.data() + job.jobId.size(), id);
    if (idError != std::errc() || idEnd != job.jobId.data() + job.jobId.size() || id < 0) {
        return "the job id is not a number: " + job.jobId;
    }
    job.user = args[1];
    job.title = args[2];
    const std::string& copies = args[3];
    auto [end, error] = std::from_chars(copies.data(), copies.data() + copies.size(), job.copies);
    // Zero or negative copies are refused; a count too large for int fails with
    // result_out_of_range.
    if (error != std::errc() || end != copies.data() + copies.size() || job.copies < 1) {
        return "the number of copies is not a positive number: " + copies;
    }
    job.options = args[4];
    if (args.size() == 6) {
        // An empty sixth argument is an error; it does not fall back to standard input.
        if (args[5].empty()) return std::string("the file name is empty");
        job.file = args[5];
    }
    return job;
}

bool EndsWithStopFax(const std::string& tail) {
    // Trailing spaces, tabs and line ends are skipped. An empty tail, or one made only of blanks,
    // gives npos and so false.
    std::size_t end = tail.find_last_not_of(" \t\r\n");
    if (end == std::string::npos || tail[end] != '>') return false;
    // rfind takes the last '<' before that '>'; anything ahead of it plays no part.
    const std::size_t open = tail.rfind('<', end);
    if (open == std::string::npos) return false;
    std::string word;
    // Between '<' and '>' only letters and digits are kept, lowercased. "< Stop_Fax >" reduces to
    // "stopfax" and matches, while "<StopFaxX>" does not.
    for (std::size_t i = open + 1; i < end; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word += c;
    }
    return word == "stopfax";
}

std::optional<std::string> PortFromDeviceUri(const std::string& uri) {
    constexpr std::string_view kScheme = "kestrinfax:";
    // Only the eleven characters of the scheme are compared, case-folded, so "KestrinFax:/x" and
    // "kestrinfax:" both match whatever follows them.
    if (uri.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kScheme[i]) return std::nullopt;
    }
    // Every matching URI yields the same fixed port name; the rest of the URI has no effect on it.
    return std::string("KESTRINFAX:");
}

}  // namespace kestrinfax
