// Statements of a migration script that would begin or end a transaction.
//
// A migration runs inside a transaction the deploy opens for it, together
// with the insert of its history row. A script that ends that transaction
// (COMMIT, END, ROLLBACK, ABORT, PREPARE TRANSACTION; COMMIT PREPARED and
// ROLLBACK PREPARED as well) leaves what follows outside it: part of the
// script is committed while the rest fails, or the history row is
// committed for work that was rolled back. BEGIN and START TRANSACTION are
// refused too: a file wrapped in BEGIN ... COMMIT ends the deploy's
// transaction with its own COMMIT. Savepoints stay inside the transaction
// and are allowed: SAVEPOINT, RELEASE [SAVEPOINT] and
// ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT].
//
// The scan splits the script into statements at semicolons the way the
// server's lexer sees the text: nothing inside string constants ('...',
// E'...' with backslash escapes), quoted identifiers ("..."), dollar-quoted
// bodies ($$...$$, $tag$...$tag$) or comments (-- to the end of the line,
// nested /* */) counts, nor a semicolon inside parentheses or inside the
// BEGIN ATOMIC ... END body of CREATE [OR REPLACE] FUNCTION | PROCEDURE.
// Only the first words of each statement are looked at, case-insensitively,
// so identifiers such as commit_log and END IF in a PL/pgSQL body (which is
// quoted) are not statements. Strings are read with
// standard_conforming_strings on (the server's default); a script that
// turns it off, or reaches COMMIT through a route the scan cannot see,
// is caught after it ran (see executeScriptTx).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::migration {

struct TransactionControl {
  std::string statement;  // its leading keywords, upper case: "COMMIT", "START TRANSACTION"
  std::size_t line = 0;   // 1-based line of its first word
};

// The first statement of `script` that begins or ends a transaction, or
// nothing when there is none.
std::optional<TransactionControl> findTransactionControl(std::string_view script);

// One statement of a script, as the scan above delimits it.
struct ScriptStatement {
  // From its first token to its terminating semicolon (included; the last
  // statement may have none). Comments and white space between statements
  // belong to none of them; comments inside one stay in its text.
  std::string text;
  std::size_t line = 0;  // 1-based line of its first token
};

// The statements of `script` in order, with the boundaries the server's
// lexer sees (quotes, dollar quotes, comments, parentheses and routine
// bodies as above); parts holding only comments and white space give
// none. Each can be sent on its own.
std::vector<ScriptStatement> splitStatements(std::string_view script);

}  // namespace kestrum::migration
