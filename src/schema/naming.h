// The names a schema gives database objects when it names none itself, and
// the limit PostgreSQL puts on identifiers. The SQL builder quotes and uses
// them; the validator compares them to find two objects given one name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::schema {

// The longest identifier PostgreSQL keeps, in bytes; a longer one is cut
// to this length by the server.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

// Appends the snake case of `s`: an underscore before every ASCII capital
// that is not the first code point, then Unicode lower-casing (simple
// per-code-point mapping). With `doubleQuotes` every '"' is doubled, for
// a name written inside a quoted identifier.
void AppendSnakeCase(std::string& out, std::string_view s, bool doubleQuotes);
// UserProfile -> user_profile, userID -> user_i_d, Order2Item -> order2_item.
std::string ToSnakeCase(std::string_view s);

// `name` as the server keeps it: cut to kMaxIdentifierBytes at a UTF-8
// character boundary.
std::string_view ServerIdentifier(std::string_view name);

}  // namespace kestrum::schema
