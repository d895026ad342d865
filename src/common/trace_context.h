// W3C Trace Context on the statements of a request.
//
// A request may carry "traceparent" in its params; the statements run for
// it then end with a comment in the sqlcommenter form,
//   SELECT ... /*traceparent='00-<trace id>-<parent id>-<flags>'*/
// so that the database's own views and logs (pg_stat_activity,
// pg_stat_statements, the server log) tie a statement to its trace.
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// True for "00-" then 32 lowercase hex digits (not all zero), "-", 16
// lowercase hex digits (not all zero), "-", 2 lowercase hex digits:
// version 00 of the header, exactly 55 characters. Anything else is
// ignored by the engine as if it were absent.
bool ValidTraceparent(std::string_view text);

// `sql` followed by the comment of `traceparent` (valid, so it holds no
// quote and no comment delimiter). On a new line when the text's last line
// holds a line comment, which would otherwise swallow it.
std::string WithTraceComment(std::string_view sql, std::string_view traceparent);

}  // namespace kestrum
