// The typed "data" of an error answer (-32603): what a client dispatches
// on instead of the message.
//
//   {"kind":"UniqueViolation","model":"User","fields":["email"],
//    "constraint":"user_email_key","sqlstate":"23505"}
//
// Members, in this order, each written only when known: "kind" (always,
// one of kErrorKinds), "model", "field", "fields", "constraint", "path"
// (keys and array indexes into the request's args), "index", "attempts",
// "sqlstate" (every error the database reported), "retryable" (only ever
// true: SerializationFailure, Deadlock, PoolExhausted, and ConnectionLost
// of a read). Table and column names of the database are mapped back to
// the schema's model and field names through the schema's own naming;
// a name the schema does not know is left out. No value of a row or a
// parameter is ever written (the server's DETAIL is not kept).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "schema/model.h"

namespace kestrum::protocol {

// Every kind an error answer can carry.
inline constexpr std::array<std::string_view, 17> kErrorKinds = {
    "UniqueViolation",     "ForeignKeyViolation", "NotNullViolation", "CheckViolation",
    "RecordNotFound",      "InvalidArgument",     "SerializationFailure", "Deadlock",
    "TransactionNotFound", "TransactionExpired",  "Timeout",          "PoolExhausted",
    "ConnectionLost",      "CommitOutcomeUnknown", "Marshal",         "Database",
    "Internal",
};

// The kind of `e`: by its SQLSTATE for the database's errors (23505
// UniqueViolation, 23503 ForeignKeyViolation, 23502 NotNullViolation,
// 23514 CheckViolation, 40001 SerializationFailure, 40P01 Deadlock, 57014
// Timeout, class 08 and 57P01-57P03 ConnectionLost, any other Database),
// else by its ErrorKind (a cancelled wait is a Timeout; an error of no
// kind of its own is Internal).
std::string_view ErrorKindName(const Error& e);

// Writes the data object of `e`; `s` (may be null: no mapping to model
// and field names) is the schema the engine serves.
void WriteErrorData(json::JsonWriter& w, const Error& e, const schema::Schema* s);
// The same as JSON text.
std::string ErrorData(const Error& e, const schema::Schema* s);

// `e`, refused as given: an error of no kind of its own becomes
// InvalidArgument. For methods whose failures without a kind are
// refusals of their input (undecodable params, a schema file, a
// migrations directory).
Error AsRefusal(Error e);

}  // namespace kestrum::protocol
