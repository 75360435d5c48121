// The stored form of the gateway logon password in "OVCLIENT.INI"; the rule
// lives in the platform layer, shared with the mail transport's password.
#pragma once

#include "ovplatform/password.h"

namespace ovfaxapi {

using ov::ScramblePassword;
using ov::UnscramblePassword;

}  // namespace ovfaxapi
