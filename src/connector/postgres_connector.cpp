#include <cstring>
#include <utility>

#include "connector/pg_error.h"
#include "connector/pg_session.h"
#include "connector/pool.h"
#include "connector/postgres.h"
#include "connector/postgres_tx.h"
#include "connector/raw_args.h"
#include "connector/scan.h"

namespace kestrum::connector {

namespace {

Result<std::string_view> beginStatement(const TxOptions& opts) {
  switch (opts.isolation) {
    case IsolationLevel::kDefault:
      return std::string_view(opts.readOnly ? "BEGIN READ ONLY" : "BEGIN");
    case IsolationLevel::kReadUncommitted:
      return std::string_view(opts.readOnly ? "BEGIN ISOLATION LEVEL READ UNCOMMITTED READ ONLY"
                                            : "BEGIN ISOLATION LEVEL READ UNCOMMITTED");
    case IsolationLevel::kReadCommitted:
      return std::string_view(opts.readOnly ? "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY"
                                            : "BEGIN ISOLATION LEVEL READ COMMITTED");
    case IsolationLevel::kRepeatableRead:
      return std::string_view(opts.readOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                            : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    case IsolationLevel::kSerializable:
      return std::string_view(opts.readOnly ? "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY"
                                            : "BEGIN ISOLATION LEVEL SERIALIZABLE");
    case IsolationLevel::kWriteCommitted:
      return Error("unsupported isolation level \"WriteCommitted\"");
    case IsolationLevel::kSnapshot:
      return Error("unsupported isolation level \"Snapshot\"");
    case IsolationLevel::kLinearizable:
      return Error("unsupported isolation level \"Linearizable\"");
  }
  return Error("unsupported isolation level");
}

// A session on a connection of its own (Connector::OpenSession). The
// connection is closed with the object, so nothing of the session reaches
// anyone else.
class PostgresSession final : public Session {
 public:
  PostgresSession(std::unique_ptr<PgSession> s, const Context* openCtx)
      : s_(std::move(s)), openCtx_(openCtx) {}

  Result<ExecResult> Execute(const Context& ctx, std::string_view sql, const Args& args) override {
    bool sent = false;
    KS_ASSIGN_OR_RETURN(PgResult res, s_->Run(&ctx, openCtx_, sql, args, RunMode::kExec, &sent));
    return ExecResult{AffectedRows(res.get())};
  }
  Result<QueryResult> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    bool sent = false;
    KS_ASSIGN_OR_RETURN(PgResult res, s_->Run(&ctx, openCtx_, sql, args, RunMode::kQuery, &sent));
    return ScanRows(res.get());
  }

 private:
  std::unique_ptr<PgSession> s_;
  const Context* openCtx_;
};

class PostgresConnector final : public Connector {
 public:
  PostgresConnector(std::string dsn, PoolConfig pool, std::string sessionDsn)
      : dsn_(std::move(dsn)), sessionDsn_(std::move(sessionDsn)), pool_(pool) {}
  ~PostgresConnector() override {
    if (db_) db_->Close();
  }

  Status Connect(const Context& ctx) override {
    auto parsed = ParseConnSettings(dsn_);
    if (!parsed) return std::move(parsed).error().wrap("failed to open postgres connection");
    auto settings = std::make_shared<const ConnSettings>(std::move(parsed).value());
    // The direct dsn is read before anything is opened: one that does not
    // parse leaves the connector as it was, not connected with sessions
    // dialling the pooled dsn instead.
    std::shared_ptr<const ConnSettings> session = settings;
    if (!sessionDsn_.empty()) {
      auto direct = ParseConnSettings(sessionDsn_);
      if (!direct) return std::move(direct).error().wrap("failed to open postgres connection");
      session = std::make_shared<const ConnSettings>(std::move(direct).value());
    }
    Pool::Options opts;
    opts.config = pool_;
    auto pool = Pool::Create(std::move(opts),
                             [settings](const Context& c) -> Result<std::unique_ptr<PoolConn>> {
                               auto s = PgSession::Open(c, settings);
                               if (!s) return std::move(s).error();
                               return std::unique_ptr<PoolConn>(std::move(s).value());
                             });
    // The first connection is opened by the ping and stays in the pool.
    auto pinged = run(*pool, ctx, "", {}, {.mode = RunMode::kExec});
    if (!pinged) {
      pool->Close();
      return std::move(pinged).error().wrap("failed to ping postgres");
    }
    if (db_) db_->Close();
    db_ = std::move(pool);
    sessionSettings_ = std::move(session);
    return Ok();
  }

  Result<std::unique_ptr<Session>> OpenSession(const Context& ctx) override {
    if (!db_ || !sessionSettings_) return notConnected();
    auto s = PgSession::Open(ctx, sessionSettings_);
    if (!s) return std::move(s).error();
    return std::unique_ptr<Session>(std::make_unique<PostgresSession>(std::move(s).value(), &ctx));
  }

  Status Disconnect(const Context&) override {
    if (db_) db_->Close();
    return Ok();
  }

  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, const TxOptions& opts) override {
    KS_ASSIGN_OR_RETURN(std::string_view begin, beginStatement(opts));
    if (!db_) return notConnected();
    Pool::Lease lease;
    if (opts.deferBegin) {
      KS_ASSIGN_OR_RETURN(lease, db_->Acquire(ctx));
      return std::unique_ptr<Tx>(
          std::make_unique<PostgresTx>(std::move(lease), &ctx, std::string(begin)));
    }
    KS_TRY(run(*db_, ctx, begin, {}, {.mode = RunMode::kExec, .keep = &lease}));
    return std::unique_ptr<Tx>(std::make_unique<PostgresTx>(std::move(lease), &ctx));
  }

  Result<ExecResult> Execute(const Context& ctx, std::string_view sql, const Args& args) override {
    return execute(ctx, sql, args, false);
  }

  Result<ExecResult> ExecuteRaw(const Context& ctx, std::string_view sql,
                                const Args& args) override {
    return execute(ctx, sql, args, true);
  }

  std::string_view GetDialect() const override { return "postgresql"; }

  PoolStats GetPoolStats() const override { return db_ ? db_->Stats() : PoolStats{}; }

  Status Ping(const Context& ctx) override {
    if (!db_) return notConnected();
    KS_TRY(run(*db_, ctx, "", {}, {.mode = RunMode::kExec}));
    return Ok();
  }

  Result<QueryResult> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    return query(ctx, sql, args, false);
  }

  Result<QueryResult> QueryRaw(const Context& ctx, std::string_view sql,
                               const Args& args) override {
    return query(ctx, sql, args, true);
  }

  Status QueryText(const Context& ctx, std::string_view sql, const Args& args,
                   const RowTextSpec& spec, RowPieces& out) override {
    if (!db_) return notConnected();
    // One row is all a first-row read converts: nothing to overlap.
    if (spec.shape == RowShape::kFirst || !quiet()) {
      KS_ASSIGN_OR_RETURN(PgResult res,
                          run(*db_, ctx, sql, args, {.mode = RunMode::kQuery, .cached = true}));
      return ScanText(res.get(), spec, out);
    }
    TextStream stream(spec, out);
    KS_ASSIGN_OR_RETURN(PgResult res, run(*db_, ctx, sql, args,
                                          {.mode = RunMode::kQuery, .cached = true, .sink = &stream}));
    return stream.Finish(res.get());
  }

  // The first row alone is converted.
  Result<QueryResult> QueryRow(const Context& ctx, std::string_view sql,
                               const Args& args) override {
    if (!db_) return notConnected();
    KS_ASSIGN_OR_RETURN(PgResult res, run(*db_, ctx, sql, args, {.mode = RunMode::kQuery}));
    KS_ASSIGN_OR_RETURN(QueryResult qr, ScanRows(res.get(), 1));
    if (qr.count == 0) return Error("no rows in result set", ErrorKind::kNoRows);
    return qr;
  }

 private:
  static Error notConnected() { return Error("not connected to the database"); }

  // Whether the engine's reads convert their rows as they arrive. That
  // takes the conversion off the wait for a large result, since it runs
  // while the server is still sending, but receiving row by row costs
  // more CPU per row; so it is done only while at most one other
  // statement runs, when a core is to spare. Under load results are
  // taken whole and converted after.
  static constexpr int64_t kStreamWhileInUseAtMost = 1;
  bool quiet() const { return db_->InUse() <= kStreamWhileInUseAtMost; }

  // How run runs a statement.
  struct RunOptions {
    RunMode mode = RunMode::kQuery;
    // When set, the connection stays leased to the caller on success.
    Pool::Lease* keep = nullptr;
    // Through the session's statement cache: for the engine's reads
    // (QueryText: single statements built by the engine,
    // never raw SQL).
    bool cached = false;
    // The client's own SQL: the session is reset
    // (PgSession::ResetClientState) before the connection goes back to the
    // pool.
    bool clientSql = false;
    // When set, receives the rows one at a time as they arrive.
    RowSink* sink = nullptr;
  };
  // Runs one statement on a pooled connection. A connection taken from the
  // idle list that turns out dead before anything was sent is dropped and
  // the statement tried once more; never after sending, since it may have
  // run.
  static Result<PgResult> run(Pool& pool, const Context& ctx, std::string_view sql,
                              const Args& args, const RunOptions& o) {
    for (int attempt = 0;; ++attempt) {
      KS_ASSIGN_OR_RETURN(Pool::Lease lease, pool.Acquire(ctx));
      auto& s = static_cast<PgSession&>(lease.conn());
      if (o.clientSql) s.MarkClientState();
      bool sent = false;
      // The client's own SQL with a string that reads as a time with an
      // offset: the server's parameter types, asked for first on the same
      // connection (one round trip more, only then), tell which of them
      // go to a timestamp parameter and are moved to UTC (raw_args.h).
      // The statement then runs as any other, unnamed.
      const Args* use = &args;
      Args converted;
      if (o.clientSql && HasOffsetTime(args)) {
        auto types = s.DescribeParams(&ctx, sql, &sent);
        if (!types) {
          s.ResetClientState();
          if (!sent && attempt == 0 && lease.reused() && !s.Reusable() &&
              types.error().kind() == ErrorKind::kDatabase)
            continue;
          return std::move(types).error();
        }
        converted = UtcForTimestampParams(args, *types);
        use = &converted;
      }
      auto r = o.cached ? s.RunCached(&ctx, sql, *use, o.mode, &sent, o.sink)
                        : s.Run(&ctx, nullptr, sql, *use, o.mode, &sent, o.sink);
      s.ResetClientState();
      if (!r && !sent && attempt == 0 && lease.reused() && !s.Reusable() &&
          (r.error().kind() == ErrorKind::kDatabase ||
           r.error().kind() == ErrorKind::kConnectionLost))
        continue;
      if (r && o.keep != nullptr) *o.keep = std::move(lease);
      return r;
    }
  }

  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const Args& args,
                             bool clientSql) {
    if (!db_) return notConnected();
    KS_ASSIGN_OR_RETURN(PgResult res, run(*db_, ctx, sql, args,
                                          {.mode = RunMode::kExec, .clientSql = clientSql}));
    return ExecResult{AffectedRows(res.get())};
  }
  Result<QueryResult> query(const Context& ctx, std::string_view sql, const Args& args,
                            bool clientSql) {
    if (!db_) return notConnected();
    KS_ASSIGN_OR_RETURN(PgResult res, run(*db_, ctx, sql, args,
                                          {.mode = RunMode::kQuery, .clientSql = clientSql}));
    return ScanRows(res.get());
  }

  std::string dsn_;
  std::string sessionDsn_;  // the direct dsn of OpenSession; empty: dsn_
  PoolConfig pool_;
  // What OpenSession dials; set by Connect.
  std::shared_ptr<const ConnSettings> sessionSettings_;
  std::shared_ptr<Pool> db_;  // absent until Connect succeeds; kept after Disconnect
};

}  // namespace

std::unique_ptr<Connector> NewPostgresConnector(std::string dsn, PoolConfig pool,
                                                std::string sessionDsn) {
  return std::make_unique<PostgresConnector>(std::move(dsn), pool, std::move(sessionDsn));
}

}  // namespace kestrum::connector
