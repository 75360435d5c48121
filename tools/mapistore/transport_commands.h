// mapistore's commands for the SMTP transport.
#pragma once

#include <string>
#include <vector>

namespace mapistore {

bool IsTransportCommand(const std::string& command);
// words[0] is the command; its options are its own.
int TransportCommand(const std::vector<std::string>& words);

}  // namespace mapistore
