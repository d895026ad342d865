// Which statements of a script begin or end a transaction, as the server's
// lexer would split the script.
#include "migration/transaction_control.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrum::migration {
namespace {

TEST(TransactionControlTest, FindsTheFirstOutsideQuotesAndComments) {
  const struct {
    const char* name;
    std::string_view script;
    // Holds the normalised upper-case keyword, not the text as written: "begin work;" is expected
    // as BEGIN and "COMMIT PREPARED 'x';" as COMMIT. START TRANSACTION and PREPARE TRANSACTION
    // keep both words, because START or PREPARE alone can begin something else, as in "PREPARE p
    // AS SELECT 1;".
    const char* want;  // "" for none
    std::size_t line;
  } cases[] = {
      // Each refused statement, in any case and spacing.
      {"begin", "BEGIN;\nCREATE TABLE a (id int);\nCOMMIT;\n", "BEGIN", 1},
      {"begin work", "begin work;", "BEGIN", 1},
      {"begin isolation", "BEGIN ISOLATION LEVEL SERIALIZABLE;", "BEGIN", 1},
      {"start transaction", "SELECT 1;\n  Start\n Transaction;", "START TRANSACTION", 2},
      {"commit", "CREATE TABLE a (id int);\nCOMMIT;\nCREATE TABLE b (id int);", "COMMIT", 2},
      {"commit at end without newline", "CREATE TABLE a (id int);\ncommit;", "COMMIT", 2},
      {"commit without semicolon", "CREATE TABLE a (id int);\nCoMmIt", "COMMIT", 2},
      {"commit and chain", "COMMIT AND CHAIN;", "COMMIT", 1},
      {"commit prepared", "COMMIT PREPARED 'x';", "COMMIT", 1},
      {"end", "SELECT 1;END;", "END", 1},
      {"end transaction", "END TRANSACTION;", "END", 1},
      {"abort", "ABORT;", "ABORT", 1},
      {"rollback", "INSERT INTO t VALUES (1);\nROLLBACK;", "ROLLBACK", 2},
      {"rollback work", "ROLLBACK WORK;", "ROLLBACK", 1},
      {"rollback and chain", "ROLLBACK AND CHAIN;", "ROLLBACK", 1},
      {"rollback prepared", "ROLLBACK PREPARED 'x';", "ROLLBACK", 1},
      {"prepare transaction", "PREPARE TRANSACTION 'x';", "PREPARE TRANSACTION", 1},
      {"after a comment on its line", "/* setup */ COMMIT;", "COMMIT", 1},
      {"after a line comment", "-- done\nCOMMIT;", "COMMIT", 2},
      {"after an empty statement", ";;\n;COMMIT", "COMMIT", 2},
      {"after a closed string", "SELECT 'it''s';COMMIT;", "COMMIT", 1},
      {"after a standard string ending in a backslash", "SELECT 'a\\';COMMIT;", "COMMIT", 1},
      {"after a closed escape string", "SELECT E'a\\'b';\nCOMMIT;", "COMMIT", 2},
      {"after a closed dollar quote", "DO $x$ BEGIN END $x$;\nCOMMIT;", "COMMIT", 2},
      {"after a nested comment", "/* a /* b */ COMMIT; */ COMMIT;", "COMMIT", 1},
      {"after a parenthesised list", "INSERT INTO t VALUES (';');COMMIT;", "COMMIT", 1},
      {"after an atomic body",
       "CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1;\nEND;\n"
       "COMMIT;",
       "COMMIT", 5},

      // Savepoints stay inside the transaction.
      {"savepoint", "SAVEPOINT s;\nINSERT INTO t VALUES (1);\nRELEASE SAVEPOINT s;", "", 0},
      {"release", "SAVEPOINT s; RELEASE s;", "", 0},
      {"rollback to", "SAVEPOINT s; ROLLBACK TO s;", "", 0},
      {"rollback to savepoint", "SAVEPOINT s; ROLLBACK TO SAVEPOINT s;", "", 0},
      {"rollback work to", "SAVEPOINT s; rollback work to savepoint s;", "", 0},
      {"rollback transaction to", "SAVEPOINT s; ROLLBACK TRANSACTION TO s;", "", 0},

      // Words that only look like it.
      {"identifiers", "CREATE TABLE commit_log (id int, \"end\" int, begin_at int);", "", 0},
      {"quoted name first", "\"COMMIT\";", "", 0},
      {"inside a statement", "SELECT CASE WHEN true THEN 1 END;\nUPDATE t SET x = 1 -- COMMIT\n;",
       "", 0},
      {"prepare statement", "PREPARE p AS SELECT 1;\nEXECUTE p;", "", 0},
      {"start other", "SELECT start, transaction FROM t;", "", 0},
      {"string", "INSERT INTO t VALUES ('x;\nCOMMIT;');", "", 0},
      {"string with doubled quote", "SELECT 'a'';COMMIT;--';", "", 0},
      {"escape string", "SELECT E'\\';COMMIT;';", "", 0},
      {"quoted identifier", "SELECT \"x\"\";COMMIT;\" FROM t;", "", 0},
      {"line comment", "SELECT 1; -- ;COMMIT;\n", "", 0},
      {"block comment", "SELECT 1; /* ;\nCOMMIT; */", "", 0},
      {"nested block comment", "SELECT 1; /* a /* ;COMMIT; */ ;COMMIT; */", "", 0},
      {"unterminated comment", "SELECT 1; /* ;COMMIT;", "", 0},
      {"unterminated string", "SELECT ';COMMIT;", "", 0},
      {"dollar body",
       "CREATE FUNCTION f() RETURNS trigger AS $$\nBEGIN\n  IF true THEN\n    COMMIT;\n  END IF;\n"
       "  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql;",
       "", 0},
      {"tagged dollar body with $$ inside", "DO $body$ BEGIN PERFORM '$$'; END; $body$;\n"
       "DO $b$\nBEGIN\nROLLBACK;\nEND\n$b$;", "", 0},
      {"parameters and money", "SELECT $1;\nSELECT 1 $ 2;", "", 0},
      {"identifier with dollar", "SELECT a$b$ FROM t;\n", "", 0},
      {"atomic body",
       "CREATE PROCEDURE p() LANGUAGE sql\nBEGIN ATOMIC\n  INSERT INTO t VALUES (1);\n"
       "  SELECT CASE WHEN true THEN 1 END;\nEND;",
       "", 0},
      {"rule with several actions",
       "CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO u VALUES (1);\nEND);", "", 0},
      {"empty", "", "", 0},
      {"blank", " \n\t", "", 0},
  };
  for (const auto& c : cases) {
    auto got = findTransactionControl(c.script);
    // An empty want marks a script that must give no result. The message may read got->statement
    // because gtest evaluates the streamed operands when the check fails, and then got holds a
    // value.
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value()) << c.name << ": found " << got->statement;
      continue;
    }
    // The two checks below dereference got, so a missing result has to end the test here. The rows
    // after the failing one are then not run.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->statement, c.want) << c.name;
    EXPECT_EQ(got->line, c.line) << c.name;
  }
}


// The statements a file outside a transaction is sent as, one by one:
// each from its first token to its semicolon, with its line.
TEST(TransactionControlTest, SplitsStatementsAsTheServerSeesThem) {
  using Parts = std::vector<std::pair<std::string, std::size_t>>;
  // A row passes when the whole list of statements matches in number, order, text and line, so a
  // statement split in two fails just as a lost one does.
  const struct {
    const char* name;
    const char* script;
    Parts want;
  } cases[] = {
      {"directive and two statements",
       "-- kestrum:no-transaction\nCREATE INDEX CONCURRENTLY i ON t (a);\n\nDROP INDEX j;\n",
       {{"CREATE INDEX CONCURRENTLY i ON t (a);", 2}, {"DROP INDEX j;", 4}}},
      {"last without semicolon", "SELECT 1;\nSELECT 2", {{"SELECT 1;", 1}, {"SELECT 2", 2}}},
      {"semicolons in quotes and comments",
       "INSERT INTO t VALUES ('a;b', E'c\\';d', \"e;f\") /* ; */;\n-- ;\nSELECT $$;$$, $x$;$x$;",
       {{"INSERT INTO t VALUES ('a;b', E'c\\';d', \"e;f\") /* ; */;", 1}, {"SELECT $$;$$, $x$;$x$;", 3}}},
      {"function bodies",
       "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;\n"
       "CREATE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END;\nSELECT f();",
       {{"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;", 1},
        {"CREATE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END;", 2},
        {"SELECT f();", 3}}},
      {"statement starting with a quoted name or parenthesis",
       "\n(SELECT 1);\n\"t\";", {{"(SELECT 1);", 2}, {"\"t\";", 3}}},
      {"line comment ended by a carriage return", "-- x\rSELECT 1;\n-- y\r\nSELECT 2;",
       {{"SELECT 1;", 1}, {"SELECT 2;", 3}}},
      {"routine named begin",
       "CREATE FUNCTION begin() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$;\nSELECT 2;",
       {{"CREATE FUNCTION begin() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$;", 1},
        {"SELECT 2;", 2}}},
      {"nested comments and a tag holding digits",
       "/* a /* ; */ ; */ SELECT $q1$;$q$;$q1$;\nSELECT 3;",
       {{"SELECT $q1$;$q$;$q1$;", 1}, {"SELECT 3;", 2}}},
      {"empty statements and comments only", ";;\n/* x */ ;\n-- y\n", {}},
      {"empty", "", {}},
  };
  // Scripts made of empty statements and comments expect an empty list, so a bare semicolon must
  // not turn into an entry that would be sent to the server.
  for (const auto& c : cases) {
    Parts got;
    // Copies the text into a std::string, so that the pairs compare by content with the expected
    // ones.
    for (const ScriptStatement& st : splitStatements(c.script)) got.emplace_back(st.text, st.line);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::migration
