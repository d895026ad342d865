// The arguments of the client's own SQL (raw SQL), where the statement
// alone tells what a value is: a string that reads as a time with an offset
// goes to a `timestamp` (without time zone) parameter as the same instant
// in UTC, as the builder binds DateTime fields (the server would drop the
// offset), and everywhere else exactly as it came.
#pragma once

#include <cstdint>
#include <vector>

#include "connector/connector.h"

namespace kestrum::connector {

// Whether a string argument, or a string element of a list argument, is an
// RFC 3339 date-time with an offset other than zero (DateTimeToUtc). Only
// then are the statement's parameter types asked for.
bool HasOffsetTime(const Args& args);

// `args` with such strings moved to UTC where the server's type of their
// parameter (`types`, in placeholder order, as PgSession::DescribeParams
// gives them) is timestamp, or, for list elements, timestamp[]. Every
// other argument, and every argument beyond `types`, as it came.
Args UtcForTimestampParams(const Args& args, const std::vector<uint32_t>& types);

}  // namespace kestrum::connector
