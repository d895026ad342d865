// One PostgreSQL connection as the pool holds it.
//
// Statements run asynchronously (send, then wait on the socket) so that a
// cancelled Context can interrupt them: the cancel callback only flags the
// session and wakes its waiting thread through an eventfd (short, never
// blocks), and that thread then sends the server a cancel request and
// drains the statement's results. If the server does not finish the
// statement within kCancelGrace, the connection is marked broken and closed
// when given back. Either way the call returns "context canceled".
//
// A session is used by one thread at a time (the lease holder); only
// Interrupt may be called from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "connector/params.h"
#include "connector/conn_settings.h"
#include "connector/pg_error.h"
#include "connector/pg_handles.h"
#include "connector/pool.h"
#include "connector/scan.h"

namespace kestrum::connector {

// Which result of a statement batch Run returns.
enum class RunMode {
  kExec,   // the last statement's result (its affected-row count)
  kQuery,  // the last result that carries rows; else the last result
};

class PgSession final : public PoolConn {
 public:
  static constexpr std::chrono::seconds kCancelGrace{5};

  // Connects asynchronously; cancellation of `ctx` and the connection
  // string's connect_timeout end the attempt. Errors read "could not
  // connect to server: <reason>" or "context canceled".
  static Result<std::unique_ptr<PgSession>> Open(const Context& ctx,
                                                 std::shared_ptr<const ConnSettings> settings);
  ~PgSession() override;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  bool CheckAlive() override;
  bool Reusable() const override;

  // Runs `sql`: without arguments as one simple-query message (several
  // statements allowed), with arguments through the extended protocol.
  // Either context (each may be null) cancels it. `*sent` tells whether the
  // statement reached the connection; when false, nothing ran on the server.
  // A server error is returned as ResultError gives it.
  //
  // With a `sink`, rows are handed to it one at a time as they arrive
  // (libpq's single-row mode), and the result returned is the statement's
  // final one, which then holds no rows. On error whatever the sink was
  // given is to be dropped.
  Result<PgResult> Run(const Context* ctx, const Context* ctx2, std::string_view sql,
                       const Args& args, RunMode mode, bool* sent, RowSink* sink = nullptr);

  // Runs one statement of the engine's own through the session's cache of
  // prepared statements: a text is prepared the second time it comes and
  // from then on only bound and executed, so the server parses and plans
  // it once per connection. Names come from the text
  // (PreparedStatementName), so that behind a transaction-mode pooler,
  // where a prepare and the execute after it may reach different server
  // connections, a name never means another statement: a prepare that
  // finds the name taken (42P05) uses what is there, an execute that finds
  // no such statement (26000) runs the text unnamed. For single statements
  // outside a transaction block only: a statement the server lost or whose
  // result type changed is run again unnamed, which is safe only there.
  // With a cache size of 0 (ConnSettings) every statement runs unnamed.
  Result<PgResult> RunCached(const Context* ctx, std::string_view sql, const Args& args,
                             RunMode mode, bool* sent, RowSink* sink = nullptr);

  // The types the server infers for the parameters of `sql` (OIDs, in
  // placeholder order), from a Parse and Describe of the unnamed statement
  // sent as one pipeline: one round trip, nothing run. The server's error
  // when `sql` does not parse (the one running it would give; inside a
  // transaction block it aborts the transaction, as running it would).
  // Leaves the session out of pipeline mode, or marks it broken. `*sent`
  // as for Run.
  Result<std::vector<uint32_t>> DescribeParams(const Context* ctx, std::string_view sql, bool* sent);

  // One statement of a pipeline: a single statement (the extended protocol
  // takes no statement lists), with its arguments.
  struct PipelineStatement {
    std::string_view sql;
    const Args* args = nullptr;  // null: none
  };
  // Sends every statement of `stmts`, then one sync point, and reads all
  // their results: one round trip for the lot. The outcome of each, in
  // order: its result (RunMode::kQuery's), or its error; a statement after
  // a failed one did not run and holds an error of kind kGeneric ("not
  // run: an earlier statement of the pipeline failed"). The call itself
  // fails only when the round trip did (connection lost, cancelled, an
  // argument that cannot be encoded before anything was sent); `*sent` as
  // for Run. Leaves the session out of pipeline mode, or marks it broken.
  struct PipelineOutcome {
    PgResult result;            // set on success
    std::optional<Error> error;  // set on failure
  };
  Result<std::vector<PipelineOutcome>> RunPipeline(const Context* ctx, const Context* ctx2,
                                                    const std::vector<PipelineStatement>& stmts,
                                                    bool* sent);

  // How many times any session waited for the answer of what it sent: one
  // per statement run on its own, one per pipeline. For tests and the
  // benchmark, which count the round trips an operation costs.
  static uint64_t RoundTrips() { return roundTrips_.load(std::memory_order_relaxed); }

  // Limits of the statement cache besides its size (ConnSettings).
  static constexpr std::size_t kMaxPreparedBytes = 512 * 1024;  // of statement text
  static constexpr std::size_t kMaxSeen = 1024;
  static constexpr std::size_t kMaxCachedStatementBytes = 16384;

  // The client's own SQL (raw SQL, a migration script) is about to run on
  // the session. Whatever it may change in the session (settings, role,
  // temporary tables, prepared statements, listeners, advisory locks) must
  // not reach any later request: call ResetClientState once the request,
  // or the transaction it ran in, has ended.
  void MarkClientState() { clientState_ = true; }
  // After MarkClientState, with the session outside a transaction: DISCARD
  // ALL, then the session's own settings again, and the statement cache
  // forgets what it held (DISCARD ALL dropped it). Should that fail, or a
  // transaction still be open (DISCARD ALL cannot run inside one), the
  // session is marked broken and is closed when given back. No context
  // applies: the reset must not be cut short. Otherwise nothing to do.
  void ResetClientState();

  // Asks the statement in progress (or the connect) to stop. Any thread,
  // any lock held; never blocks.
  void Interrupt() noexcept;

  // The session's connection, for the benchmark's and tests' own checks.
  PGconn* raw() const { return conn_.get(); }

 private:
  enum class Wait { kReady, kInterrupted, kTimeout, kError };
  using Clock = std::chrono::steady_clock;

  PgSession(int efd, std::shared_ptr<const ConnSettings> settings);
  Wait waitFor(short events, Clock::time_point deadline, bool watchInterrupt);
  void clearInterrupt() noexcept;
  // Reads the results of what was sent; `pipeline`: up to and including
  // the sync point of a pipeline batch.
  // With `each` (pipelines only), every statement's outcome is appended
  // to it and, when the round trip completed, an empty result returned.
  Result<PgResult> collect(RunMode mode, RowSink* sink, bool pipeline,
                           std::vector<PipelineOutcome>* each = nullptr);
  // Sends with `sendFn` (cancel registration and connection checks around
  // it) and collects the results.
  template <class SendFn>
  Result<PgResult> send(const Context* ctx, const Context* ctx2, RunMode mode, bool* sent,
                        RowSink* sink, SendFn&& sendFn);
  // send with the results read by `collectFn(conn)`.
  template <class SendFn, class CollectFn>
  Result<PgResult> sendThen(const Context* ctx, const Context* ctx2, bool* sent, SendFn&& sendFn,
                            CollectFn&& collectFn);
  bool seenBefore(std::string_view sql);
  // Prepares `sql` under `name`, first making room in the cache.
  Status prepare(const Context* ctx, std::string_view sql, const std::string& name);
  // Settings every session of ours starts with.
  Status applySessionSettings(const Context* ctx);
  static void onNotice(void* arg, const PGresult* res);

  static inline std::atomic<uint64_t> roundTrips_{0};

  std::shared_ptr<const ConnSettings> settings_;
  PgConnHandle conn_;
  PgCancelHandle cancel_;
  int efd_ = -1;
  std::atomic<bool> interrupted_{false};
  // Set when the connection must not be used again: the server announced
  // it is closing the session (FATAL), a cancel could not be completed, or
  // the protocol state is unknown.
  bool broken_ = false;
  std::optional<Error> fatal_;  // the server's FATAL message, if any
  bool clientState_ = false;    // MarkClientState since the last reset
  std::string sql_;             // NUL-terminated copy of the statement
  TextParams params_;

  // The statement cache: text -> server-side name, with a use tick for
  // evicting the least recently used; and hashes of texts seen once. It
  // holds only statements this session prepared: those are the only ones
  // it ever drops (DEALLOCATE of one name, never of all).
  struct Prepared {
    std::string name;
    uint64_t lastUse = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PreparedMap = std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>>;
  void forget(PreparedMap::iterator it);
  PreparedMap prepared_;
  std::unordered_set<std::size_t> seen_;
  std::size_t preparedBytes_ = 0;  // text held by prepared_
  uint64_t useClock_ = 0;
};

}  // namespace kestrum::connector
