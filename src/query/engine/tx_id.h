// Identifiers of interactive transactions.
#pragma once

#include <string>

#include "common/result.h"

namespace kestrum::engine {

// A random version-4 UUID in its 36-character text form, lowercase
// hexadecimal in groups of 8-4-4-4-12. The 122 random bits come from the
// kernel's cryptographic generator (getrandom), so ids cannot be guessed
// from earlier ones. Fails only when the kernel gives no random bytes
// ("cannot read random bytes: <reason>").
Result<std::string> NewTransactionID();

}  // namespace kestrum::engine
