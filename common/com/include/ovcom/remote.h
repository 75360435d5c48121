// Out-of-process objects. A class is registered in HKEY_CLASSES_ROOT (program
// id -> class id -> local server path). Creating an object starts one server
// process for it and connects to it over a socket pair; every call is one JSON
// request line and one JSON reply line. Closing the connection releases the
// object: the server resets it and ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovcom/com.h"

namespace ov::com {

// Registration of a local server in HKEY_CLASSES_ROOT:
//   <progId>\CLSID = {clsid};  CLSID\{clsid} = description;
//   CLSID\{clsid}\ProgID = progId;  CLSID\{clsid}\LocalServer32 = serverPath.
HRESULT RegisterLocalServer(const CLSID& clsid, const std::string& progId,
                            const std::string& serverPath, const std::string& description);
HRESULT UnregisterLocalServer(const CLSID& clsid, const std::string& progId);
HRESULT CLSIDFromProgID(const std::string& progId, CLSID* clsid);

// Creates an object of the class as CreateObject does (com.h): for a class
// served by a local server, starts the server with "/Automation" and returns
// the proxy of its one object (one reference); a class registered with an
// InprocServer32 entry is created in-process. Errors: REGDB_E_CLASSNOTREG
// when the class or its server is not registered, CO_E_SERVER_EXEC_FAILURE
// when the server cannot start or does not answer. The local server's path
// may hold blanks (it is registered quoted).
HRESULT CreateRemoteObject(const CLSID& clsid, IDispatch** object);
HRESULT CreateRemoteObject(const std::string& progId, IDispatch** object);
// The pid of the server process behind a proxy made by CreateRemoteObject, or
// -1 for any other object.
long RemoteProcessId(IDispatch* object);

// ---- server side
// The connection a server was started with, or -1 when the process was not
// started by CreateRemoteObject.
int TakeClientConnection();
// Serves object on connection until the client closes it (returns 0) or the
// connection breaks (returns 1). Between requests idle() runs every few
// milliseconds, so the server's window messages keep being handled.
// It also returns 0 once StopServing() has been asked for or a stop signal
// (see HandleStopSignals) arrived.
int ServeObject(int connection, IDispatch* object, const std::function<void()>& idle);
// SIGINT, SIGTERM and SIGHUP no longer end the process at once: they ask the
// server to stop, so that it can undo what its object set up first.
void HandleStopSignals();
void StopServing();
// True when the server should give up a long call: a stop was asked for,
// or the client's end of the connection being served is gone (the client
// was interrupted or killed while it waited for the reply).
bool ServingShouldEnd();

// ---- the wire format (shared by both sides, and fuzzed)
struct Request {
    enum class Kind { Names, Invoke } kind = Kind::Names;
    std::vector<std::string> names;  // Names
    DISPID member = 0;               // Invoke
    WORD flags = 0;
    std::vector<Variant> args;
};
struct Reply {
    HRESULT hr = S_OK;
    std::vector<DISPID> ids;  // for Names
    Variant result;           // for Invoke
};
constexpr std::size_t kMaxMessageBytes = 1 << 20;

std::string EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::string_view line);
std::string EncodeReply(const Reply& reply);
std::optional<Reply> DecodeReply(std::string_view line);

}  // namespace ov::com
