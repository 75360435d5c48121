// The terminal front end for people: one command a line ("help" lists them),
// items addressed by their number in the last listing.
#pragma once

#include <istream>
#include <ostream>

namespace mailclient {

class Client;

int RunTerminalFrontEnd(Client& client, std::istream& in, std::ostream& out);

}  // namespace mailclient
