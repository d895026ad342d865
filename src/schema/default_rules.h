// Whether a literal default (`@default(value)`) can be its field's column
// default. The table's DEFAULT clause is written from the value as it was
// parsed, so a value of another kind either fails in the database when the
// table is created (a string on an INTEGER column) or stores something
// other than what was written (3.5 on an INTEGER column is rounded).
#pragma once

#include <string>

#include "schema/model.h"

namespace kestrum::schema {

// "" when the literal default of `f` fits its type; else what is wrong, as
// a validation message. `enumType` is the enum of an enum field, nullptr
// for any other. What each type takes (a list field: a list of these, a
// single one of them, or `[]`):
//   Int             an integer within 32 bits
//   BigInt          an integer
//   Float           a number
//   Decimal         a number, or a string holding a decimal number
//   Boolean         true or false
//   String          a string
//   DateTime        a string
//   Bytes           a string in hex form ("\x" then two hex digits a byte),
//                   as writes take it
//   Json            a string holding JSON text, or a list
//   an enum         the name of one of its values
// A relation field (which has no column) takes no default at all, of any
// kind. Function defaults are otherwise not looked at here.
std::string LiteralDefaultProblem(const Field& f, const Enum* enumType);

}  // namespace kestrum::schema
