// The resident spooler: one service per prefix, started on demand, that loads
// each port monitor once and sends one job at a time to the ports, as the
// fax port's monitor expects (it keeps one document at a time, and values
// set after it was loaded, such as "do.doc.conv.", reach the next document).
// Jobs wait durably in the spool database; a service that ends while jobs
// wait leaves them to the next one, which prints each from its start.
//
// Clients (faxprint, the CUPS backend) queue a job in the database, then ask
// the service over the socket <prefix>/run/spooler.sock to print it and wait
// for the outcome. The service program is `ovspoold`, installed beside them;
// it ends by itself after a quiet while.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>

#include "ovspooler/spooler.h"

namespace ov::spool {

std::filesystem::path ServiceSocketPath();

// A request line to the service: "PING" (answered "pid N") or
// "PRINT JOB BLOCKSIZE" (answered, once the job is printed, with the result
// number and the message). Nothing for anything else.
struct ServiceRequest {
    enum class Kind { kPing, kPrint };
    Kind kind = Kind::kPing;
    DWORD job = 0;
    std::size_t blockSize = kDefaultBlockSize;
};
std::optional<ServiceRequest> ParseServiceRequest(const std::string& line);

// Runs the service in this process until nothing has happened for idleMs
// milliseconds and no job waits. Returns 0, or 1 with the reason in *error
// when it cannot serve; another service of the prefix already running is
// not an error (returns 0 at once).
int Serve(int idleMs, std::string* error);

// The process id of the running service, if one answers.
std::optional<long> ServicePid();

// Queues the document and has the service print it (starting the service
// when none runs), waiting for the outcome. When the service ends before the
// job is printed, it is started again and the job printed once.
PrintOutcome PrintThroughService(const std::string& printer, const std::string& document,
                                 const std::string& user, std::istream& data,
                                 std::size_t blockSize = kDefaultBlockSize);

// Removes a job that waits; false with the reason when it is printing or
// not queued.
bool CancelJob(DWORD id, std::string* error);

}  // namespace ov::spool
