// The one door to the database.
//
// Every subsystem talks to PostgreSQL through Connector; no libpq type
// appears outside src/connector/. An open transaction (Tx) is used
// directly by its owner.
//
// Statement arguments are JSON values: strings, int64/uint64, doubles,
// booleans and null are sent as text parameters (null as SQL NULL); an
// array or object argument is refused with an error. A statement with no
// arguments is sent as one simple-query message, so it may hold several
// statements separated by semicolons (raw SQL, migration files). Statement
// text or a string argument holding a NUL byte is refused before anything
// is sent (libpq would cut it short at the NUL).
//
// Rows come back as JSON objects keyed by column name (a later column of
// the same name replaces an earlier one), values converted by column type:
// bool -> bool; int2/int4/int8 -> int64; float4/float8 -> double; text
// kinds -> string; date/timestamp -> RFC 3339 at offset zero ("Z");
// timestamptz -> RFC 3339 with the connection's offset; time/timetz ->
// RFC 3339 on 0000-01-01; bytea -> its hex text form ("\x00ff"); every other
// type -> the server's text form. A point in time that RFC 3339 cannot
// express (year outside 0000-9999, "infinity") fails the call with
// ErrorKind::kMarshal, the kind of a response that cannot be serialised.
//
// Errors: the server's errors pass through as ErrorKind::kDatabase with the
// SQLSTATE kept, reading "<severity>: <message> (SQLSTATE <code>)", e.g.
// "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)", with the
// server's table, column and constraint names in the details. Client-side
// failures (connection refused or lost) carry libpq's reason as
// ErrorKind::kConnectionLost, as do the server's connection errors (class
// 08, 57P01-57P03), never the server address, the password or the dsn.
// The pool's refusals are kTimeout (no connection within the acquire
// timeout) and kPoolExhausted (the waiting bound reached). A call
// whose Context is cancelled while it waits for a connection or while its
// statement runs (the statement is then cancelled on the server) returns
// "context canceled" (ErrorKind::kCancelled).
//
// A statement batch without arguments returns, for Execute, the affected
// rows of its last statement and, for Query, the rows of its last statement
// that returns rows.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace kestrum::connector {

namespace bj = boost::json;

using Args = std::vector<bj::value>;

// A field of 0 or less is not set and takes its default.
struct PoolConfig {
  int64_t maxOpenConns = 0;       // "maxOpenConns", default 20
  int64_t maxIdleConns = 0;       // "maxIdleConns", default the open limit
  int64_t connMaxLifetimeMs = 0;  // "connMaxLifetimeMs", default 300000
  int64_t connMaxIdleTimeMs = 0;  // "connMaxIdleTimeMs", default 60000
  // The longest wait for a connection when all are in use, default 10000.
  int64_t acquireTimeoutMs = 0;
  // The most callers waiting for a connection at once; one more fails at
  // once. 0 (the default) sets no bound. The server keeps it below its
  // request slots, so that waiting requests never take all of them.
  int64_t maxWaiting = 0;

  static constexpr int64_t kDefaultMaxOpenConns = 20;
  static constexpr int64_t kDefaultConnMaxLifetimeMs = 300000;
  static constexpr int64_t kDefaultConnMaxIdleTimeMs = 60000;
  static constexpr int64_t kDefaultAcquireTimeoutMs = 10000;

  // The effective settings: every field that is not set replaced by its
  // default. The idle limit defaults to the effective open limit: a pool
  // that keeps fewer idle than it may open closes and reopens connections
  // whenever more requests than that are in flight, a new server process
  // each time. Idle connections still close after the idle time, so an
  // idle engine holds no more than it did. maxWaiting: no bound.
  PoolConfig Applied() const;
};

struct PoolStats {
  int64_t maxOpenConnections = 0;
  int64_t openConnections = 0;
  int64_t inUse = 0;
  int64_t idle = 0;
  int64_t waitCount = 0;
  int64_t waitDurationMs = 0;
  int64_t maxIdleClosed = 0;
  int64_t maxIdleTimeClosed = 0;
  int64_t maxLifetimeClosed = 0;
};

struct QueryResult {
  std::vector<std::string> columns;  // in result-set order
  bj::array rows;                    // each a bj::object; never absent
  int64_t count = 0;                 // rows.size()
};

struct ExecResult {
  int64_t rowsAffected = 0;
};

// The shape of a read's rows as text (Statements::QueryText). Row objects
// are written as json::JsonWriter::Value writes the converted rows: keys in
// ascending byte order, one member per distinct column name (the last
// column of a repeated name), values as converted (see above).
enum class RowShape {
  kAll,      // the JSON array of every row's object: [{...},{...}]
  kFirst,    // the first row's object alone, null when there is none
  kMembers,  // every row's members without braces, cut at RowTextSpec::cutAt
};

// What a read writes as text, and which values it keeps beside the text.
// Nothing in it is particular to one caller: a caller that adds members of
// its own to every row object (relation members, say) cuts the rows where
// those members go and splices its own text in; a caller that needs a
// column's value (to group rows by it, to build a cursor from it) names
// the column in valueColumns instead of parsing the text.
struct RowTextSpec {
  RowShape shape = RowShape::kAll;
  // kMembers: each row's members are cut at these names into
  // cutAt.size() + 1 segments; segment j holds the members whose keys sort
  // after cutAt[j-1] and before cutAt[j]. A column named like one of them
  // is left out (the caller writes a member of that name in its place).
  // Members within a segment are separated by commas; a segment has none
  // at its ends and may be empty. Ascending and distinct; kAll and kFirst
  // ignore it.
  std::vector<std::string> cutAt;
  // Columns whose converted values are kept in RowPieces::values, for the
  // rows written (any shape).
  std::vector<std::string> valueColumns;
  // Columns left out of the text in every shape (their values can still be
  // kept through valueColumns): columns read only to match rows. Ascending.
  std::vector<std::string> omit;
};

// Rows as text: the text, the cut points of the kMembers shape, and the
// kept values. A read appends to it: the rows it wrote are added to `rows`,
// their text to `text`, their values to `values`. Plain rows (kAll, kFirst)
// are text alone, the answer exactly as the engine sends it: no cut points.
struct RowPieces {
  int64_t rows = 0;
  std::size_t segmentsPerRow = 1;  // kMembers: cutAt.size() + 1
  std::string text;
  // kMembers: segment j of row r spans text[cuts[i], cuts[i + 1]) with
  // i = r * segmentsPerRow + j; rows * segmentsPerRow + 1 entries. A
  // kMembers read starts from no cuts (text may hold bytes of the
  // caller's before it). Empty for kAll and kFirst.
  std::vector<std::size_t> cuts;
  // The converted value of valueColumns[k] in row r at
  // r * valueColumns.size() + k; null when the value is NULL or the result
  // has no such column (a repeated name: its last column).
  std::vector<bj::value> values;

  std::string_view Segment(std::size_t row, std::size_t j) const {
    std::size_t i = row * segmentsPerRow + j;
    return std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i]);
  }
};

// The text of a converted result (what Statements::QueryText gives for the
// rows Query gave), appended to `out`. NaN and infinities cannot be
// written: ErrorKind::kMarshal ("marshal error: column \"v\": NaN cannot
// be written as JSON"), `out` left as it was.
Status WriteRowText(const QueryResult& r, const RowTextSpec& spec, RowPieces& out);

enum class IsolationLevel {
  kDefault,
  kReadUncommitted,
  kReadCommitted,
  kWriteCommitted,
  kRepeatableRead,
  kSnapshot,
  kSerializable,
  kLinearizable,
};

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::kDefault;
  bool readOnly = false;
  // BEGIN is not sent at once but with the transaction's first statements
  // (Tx::SendAhead), saving it a round trip of its own.
  bool deferBegin = false;
};

// A statement sent ahead of its use (Tx::SendAhead).
struct PlannedStatement {
  std::string sql;
  Args args;
  // When set, the text sent in its place: the same statement with checks
  // of its owner's around it, answering as it does when they pass. The
  // owner's call still names `sql`.
  std::string sendAs;
};

// Where statements run: every statement on its own pooled connection,
// committing on its own (Connector), or on the connection of one open
// transaction (Tx). Callers that run statements in either place take a
// Statements.
class Statements {
 public:
  virtual ~Statements() = default;

  // A statement returning no rows; the affected-row count.
  virtual Result<ExecResult> Execute(const Context& ctx, std::string_view sql,
                                     const Args& args) = 0;
  // Runs a query and converts its whole result (ScanRows). Conversion
  // failures have ErrorKind::kScan.
  virtual Result<QueryResult> Query(const Context& ctx, std::string_view sql,
                                    const Args& args) = 0;
  // Query, with the rows written as text onto `out` in the shape of
  // `spec` (WriteRowText's form and errors, a conversion fault as in
  // Query). On error `out` is left as it was. The default goes through
  // Query; a connector may write straight from the database's result
  // instead. For one read statement (no statement list): the PostgreSQL
  // connector keeps the statements that come again prepared on their
  // connection.
  virtual Status QueryText(const Context& ctx, std::string_view sql, const Args& args,
                           const RowTextSpec& spec, RowPieces& out);
  // QueryText of a plain read (kAll or kFirst) onto a string, the text
  // being the answer itself; the number of rows written.
  Result<int64_t> QueryJson(const Context& ctx, std::string_view sql, const Args& args,
                            RowShape shape, std::string& out);
  // Like Query, keeping only the first row; no row gives an error of kind
  // ErrorKind::kNoRows ("no rows in result set"). The default goes through
  // Query.
  virtual Result<QueryResult> QueryRow(const Context& ctx, std::string_view sql,
                                       const Args& args);
  // Execute and Query for the client's own SQL (the raw-SQL methods, a
  // migration script). Requests share no session state: the connection the
  // SQL ran on is reset before any other request uses it (within a
  // transaction: when the transaction ends; the SQL's settings keep working
  // for the rest of it), so that nothing the SQL changed in its session
  // (settings, role, temporary tables, prepared statements, listeners,
  // advisory locks) reaches a later request; a connection that cannot be
  // reset is closed. The answers and errors are Execute's and Query's. The
  // defaults are Execute and Query. The PostgreSQL connector, outside a
  // transaction, binds a string argument that is a date-time with an
  // offset as the same instant in UTC where the server types its
  // parameter as timestamp (without time zone), which would drop the
  // offset; any other argument goes as it came (raw_args.h).
  virtual Result<ExecResult> ExecuteRaw(const Context& ctx, std::string_view sql,
                                        const Args& args);
  virtual Result<QueryResult> QueryRaw(const Context& ctx, std::string_view sql,
                                       const Args& args);
  // Whether the statements run within an open transaction.
  virtual bool InTransaction() const = 0;
};

// An open transaction holding one pooled connection. Exactly one of
// Commit/Rollback ends it; the destructor rolls back a transaction that
// neither ended and gives the connection back to the pool. A Tx is not
// safe for concurrent use: its owner serialises calls.
class Tx : public Statements {
 public:
  // Sends `stmts`, and COMMIT after them when `commit`, in one round trip
  // (with the transaction's BEGIN when it was deferred). Their outcomes
  // answer the next Execute, Query and QueryText calls, which must come
  // with the same statements in the same order; any other statement fails
  // with ErrorKind::kInternal while outcomes are held. With `commit`,
  // Commit() answers COMMIT's outcome without sending anything. Fails only
  // when the round trip did; a statement's own error is its call's answer.
  // A COMMIT sent whose answer the lost connection never brought is
  // ErrorKind::kCommitOutcomeUnknown. The default sends nothing ahead:
  // each statement runs when called, and Commit commits.
  virtual Status SendAhead(const Context& ctx, std::vector<PlannedStatement> stmts, bool commit) {
    (void)ctx;
    (void)stmts;
    (void)commit;
    return Ok();
  }
  // Forgets the outcomes sent ahead and not yet used: the owner stopped
  // following its plan (a statement's failure). What ran, ran.
  virtual void DropAhead() {}
  // Commits. A COMMIT sent whose answer the lost connection never brought
  // is ErrorKind::kCommitOutcomeUnknown: it may have committed.
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  bool InTransaction() const final { return true; }
};

// A connection of its own, outside the pool and shared with no other
// request, on which every statement commits on its own (autocommit) and
// session state lasts from one statement to the next: session-level
// advisory locks, statements that cannot run in a transaction block
// (CREATE INDEX CONCURRENTLY). The connection is closed, never pooled,
// when the Session is destroyed, which also releases whatever the session
// held. Not safe for concurrent use.
class Session : public Statements {
 public:
  bool InTransaction() const final { return false; }
};

class Connector : public Statements {
 public:
  // Opens a Session on a new connection to the server. The PostgreSQL
  // connector dials its direct dsn when it was given one (a
  // transaction-mode pooler in front of the server would move the
  // session's statements between server connections), else its own dsn.
  // `ctx` must outlive the Session: cancelling it cancels the running
  // statement. The default refuses.
  virtual Result<std::unique_ptr<Session>> OpenSession(const Context& ctx);
  // `ctx` must outlive the returned Tx: cancelling it cancels the Tx's
  // running statement and makes its next Execute/Query/Commit roll back and
  // answer "context canceled". PostgreSQL has no kWriteCommitted, kSnapshot
  // or kLinearizable level: those give "unsupported isolation level
  // \"Snapshot\"" (and so on) without touching the pool.
  virtual Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, const TxOptions& opts) = 0;
  // Opens the pool and its first connection. Errors: "failed to open
  // postgres connection: %w" (the connection string is invalid) or "failed
  // to ping postgres: %w" (no connection could be made; no pool is kept).
  virtual Status Connect(const Context& ctx) = 0;
  // Closes the pool: idle connections at once, connections in use when
  // given back; later calls fail with "connection pool is closed".
  virtual Status Disconnect(const Context& ctx) = 0;
  virtual std::string_view GetDialect() const = 0;
  // All zeros before a successful Connect.
  virtual PoolStats GetPoolStats() const = 0;
  virtual Status Ping(const Context& ctx) = 0;
  bool InTransaction() const final { return false; }
};

}  // namespace kestrum::connector
