// The server-side name of a prepared statement of the engine's.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::connector {

// "ks_" and 32 hexadecimal digits of a 128-bit hash (FNV-1a) of the
// statement text: the same text gets the same name in every connection and
// every engine process, so a name means one statement wherever it meets
// one, also on a server connection that a transaction-mode pooler shares
// between many clients. Statements are prepared without parameter types
// (the server infers them from the text), so the text is all that tells
// two statements apart. 35 characters, within the server's 63.
std::string PreparedStatementName(std::string_view sql);

}  // namespace kestrum::connector
