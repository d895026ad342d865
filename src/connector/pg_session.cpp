#include "connector/pg_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "connector/statement_name.h"

namespace kestrum::connector {

namespace {

constexpr std::string_view kSQLStateNoSuchStatement = "26000";
constexpr std::string_view kSQLStateStatementExists = "42P05";
constexpr std::string_view kSQLStateFeatureNotSupported = "0A000";

// Clears the session's interrupt flag when a run ends. Declared before the
// cancel registrations so that they are dropped first: after that no
// callback can set the flag again.
template <class Fn>
struct AtExit {
  Fn fn;
  ~AtExit() { fn(); }
};
template <class Fn>
AtExit(Fn) -> AtExit<Fn>;

bool isFatalSeverity(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  return sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0);
}

}  // namespace

PgSession::PgSession(int efd, std::shared_ptr<const ConnSettings> settings)
    : settings_(std::move(settings)), efd_(efd) {}

PgSession::~PgSession() {
  cancel_.reset();
  conn_.reset();
  if (efd_ >= 0) ::close(efd_);
}

void PgSession::onNotice(void* arg, const PGresult* res) {
  // libpq hands errors that arrive while the connection is idle (the
  // server terminating the session) to the notice receiver.
  auto* self = static_cast<PgSession*>(arg);
  if (isFatalSeverity(res)) {
    self->broken_ = true;
    if (!self->fatal_) self->fatal_ = ResultError(res, self->settings_->redactor);
  }
}

void PgSession::Interrupt() noexcept {
  if (!interrupted_.exchange(true, std::memory_order_acq_rel)) {
    const uint64_t one = 1;
    if (::write(efd_, &one, sizeof one) < 0) {
      // The counter cannot overflow with one write per flag; nothing to do.
    }
  }
}

void PgSession::clearInterrupt() noexcept {
  if (interrupted_.exchange(false, std::memory_order_acq_rel)) {
    uint64_t v = 0;
    if (::read(efd_, &v, sizeof v) < 0) {
      // Non-blocking and written once per flag: EAGAIN cannot happen here.
    }
  }
}

PgSession::Wait PgSession::waitFor(short events, Clock::time_point deadline,
                                   bool watchInterrupt) {
  const int sock = PQsocket(conn_.get());
  if (sock < 0) return Wait::kError;
  for (;;) {
    pollfd fds[2] = {{sock, events, 0}, {efd_, POLLIN, 0}};
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::kTimeout;
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    int r = ::poll(fds, watchInterrupt ? 2 : 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (r == 0) return Wait::kTimeout;
    if (watchInterrupt && fds[1].revents != 0) return Wait::kInterrupted;
    return Wait::kReady;
  }
}

Result<std::unique_ptr<PgSession>> PgSession::Open(const Context& ctx,
                                                   std::shared_ptr<const ConnSettings> settings) {
  if (ctx.cancelled()) return Context::CancelledError();
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return Error(std::string("could not create an event descriptor: ") +
                            std::strerror(errno));
  std::unique_ptr<PgSession> s(new PgSession(efd, settings));
  const ConnSettings& cs = *s->settings_;

  // The connection string goes in as "dbname" with expansion; the later
  // keys override it: results must come back as UTF-8.
  const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* vals[] = {cs.dsn.c_str(), "UTF8", "kestrum", nullptr};
  s->conn_.reset(PQconnectStartParams(keys, vals, 1));
  PGconn* c = s->conn_.get();
  if (c == nullptr) return Error("could not connect to server: out of memory", ErrorKind::kConnectionLost);
  auto connectError = [&] {
    return ClientError(c, cs.redactor).wrap("could not connect to server");
  };
  if (PQstatus(c) == CONNECTION_BAD) return connectError();

  {
    AtExit clear{[&s] { s->clearInterrupt(); }};
    Context::Registration reg = ctx.OnCancel([p = s.get()] { p->Interrupt(); });
    const Clock::time_point deadline =
        cs.connectTimeoutSec > 0 ? Clock::now() + std::chrono::seconds(cs.connectTimeoutSec)
                                 : Clock::time_point::max();
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return connectError();
      Wait w = s->waitFor(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, true);
      if (w == Wait::kInterrupted) return Context::CancelledError();
      if (w == Wait::kTimeout)
        return Error("could not connect to server: timeout expired", ErrorKind::kConnectionLost);
      if (w == Wait::kError) return connectError();
      st = PQconnectPoll(c);
    }
  }

  PQsetNoticeReceiver(c, &PgSession::onNotice, s.get());
  s->cancel_.reset(PQgetCancel(c));
  KS_TRY(s->applySessionSettings(&ctx));
  return s;
}

Status PgSession::applySessionSettings(const Context* ctx) {
  // Temporal values are read in the ISO output style, and the session runs
  // in UTC whatever the server's or the database's default zone: a
  // timestamptz then reads back at offset zero, and a time written with an
  // offset (cast to timestamptz) is stored as that instant in UTC. Both are
  // parameters the server reports (and a pooler such as PgBouncer keeps
  // per client), so they are set only when they differ, in one round trip.
  std::string set;
  const char* ds = PQparameterStatus(conn_.get(), "DateStyle");
  if (ds == nullptr || std::strncmp(ds, "ISO", 3) != 0) set.append("SET DateStyle TO ISO;");
  const char* tz = PQparameterStatus(conn_.get(), "TimeZone");
  if (tz == nullptr || std::strcmp(tz, "UTC") != 0) set.append("SET TimeZone TO 'UTC';");
  if (!set.empty()) {
    bool sent = false;
    KS_TRY(Run(ctx, nullptr, set, {}, RunMode::kExec, &sent));
  }
  return Ok();
}

void PgSession::ResetClientState() {
  if (!clientState_) return;
  clientState_ = false;
  prepared_.clear();
  preparedBytes_ = 0;
  if (broken_ || PQstatus(conn_.get()) != CONNECTION_OK) return;
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
    broken_ = true;
    return;
  }
  bool sent = false;
  if (!Run(nullptr, nullptr, "DISCARD ALL", {}, RunMode::kExec, &sent) ||
      !applySessionSettings(nullptr)) {
    broken_ = true;
  }
}

bool PgSession::CheckAlive() {
  PGconn* c = conn_.get();
  if (broken_ || PQstatus(c) != CONNECTION_OK) return false;
  // An idle connection has nothing to read unless the server sent a notice
  // or is closing the session. Read and parse what is there (PQisBusy
  // parses; an error arriving while idle goes to onNotice): a FATAL message
  // or a closed socket marks the connection dead. The server's socket may
  // close a moment after its FATAL message, so the message is what counts.
  for (int i = 0; i < 2; ++i) {
    pollfd p{PQsocket(c), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r == 0) return true;
    if (r < 0) return errno == EINTR;
    if (!PQconsumeInput(c)) return false;
    (void)PQisBusy(c);
    if (broken_ || PQstatus(c) != CONNECTION_OK) return false;
  }
  return true;
}

bool PgSession::Reusable() const {
  PGconn* c = conn_.get();
  return !broken_ && !interrupted_.load(std::memory_order_acquire) &&
         PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
}

Result<PgResult> PgSession::Run(const Context* ctx, const Context* ctx2, std::string_view sql,
                                const Args& args, RunMode mode, bool* sent, RowSink* sink) {
  *sent = false;
  // libpq takes the statement as a C string: a NUL would silently cut it
  // short ("DELETE FROM t\0 WHERE ..." would delete every row).
  if (sql.find('\0') != std::string_view::npos)
    return InvalidArgument("statement text holds a NUL byte and cannot be sent");
  if (!args.empty()) KS_TRY(params_.Encode(args));
  sql_.assign(sql.data(), sql.size());
  return send(ctx, ctx2, mode, sent, sink, [this, noArgs = args.empty()](PGconn* c) {
    return noArgs ? PQsendQuery(c, sql_.c_str())
                  : PQsendQueryParams(c, sql_.c_str(), params_.count(), nullptr, params_.values(),
                                      nullptr, nullptr, 0);
  });
}

template <class SendFn>
Result<PgResult> PgSession::send(const Context* ctx, const Context* ctx2, RunMode mode, bool* sent,
                                 RowSink* sink, SendFn&& sendFn) {
  return sendThen(ctx, ctx2, sent, std::forward<SendFn>(sendFn), [this, mode, sink](PGconn* c) {
    // Should single-row mode not take, the rows come in the final result,
    // where the sink's owner finds them.
    if (sink != nullptr) (void)PQsetSingleRowMode(c);
    return collect(mode, sink, false);
  });
}

template <class SendFn, class CollectFn>
Result<PgResult> PgSession::sendThen(const Context* ctx, const Context* ctx2, bool* sent,
                                     SendFn&& sendFn, CollectFn&& collectFn) {
  *sent = false;
  if ((ctx && ctx->cancelled()) || (ctx2 && ctx2->cancelled())) return Context::CancelledError();
  PGconn* c = conn_.get();
  if (fatal_) return *fatal_;
  if (broken_ || PQstatus(c) != CONNECTION_OK)
    return Error("no connection to the server", ErrorKind::kConnectionLost);

  AtExit clear{[this] { clearInterrupt(); }};
  Context::Registration reg1, reg2;
  if (ctx) reg1 = ctx->OnCancel([this] { Interrupt(); });
  if (ctx2) reg2 = ctx2->OnCancel([this] { Interrupt(); });
  if (interrupted_.load(std::memory_order_acquire)) return Context::CancelledError();

  if (!sendFn(c)) {
    if (PQstatus(c) != CONNECTION_OK) broken_ = true;
    return ClientError(c, settings_->redactor);
  }
  *sent = true;
  return collectFn(c);
}

bool PgSession::seenBefore(std::string_view sql) {
  if (seen_.size() >= kMaxSeen) seen_.clear();
  return !seen_.insert(std::hash<std::string_view>{}(sql)).second;
}

Status PgSession::prepare(const Context* ctx, std::string_view sql, const std::string& name) {
  // Room for one more statement and its text: the least recently used go.
  while (!prepared_.empty() && (prepared_.size() >= settings_->statementCacheSize ||
                                preparedBytes_ + sql.size() > kMaxPreparedBytes)) {
    auto oldest = prepared_.begin();
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    std::string dealloc = "DEALLOCATE " + oldest->second.name;
    forget(oldest);
    bool sent = false;
    // A failure leaves at worst one statement behind on the server, which
    // a later prepare of the same text finds and uses; what matters (a
    // lost connection, a cancel) shows in the next step again.
    (void)Run(ctx, nullptr, dealloc, {}, RunMode::kExec, &sent);
  }
  bool sent = false;
  sql_.assign(sql.data(), sql.size());
  auto r = send(ctx, nullptr, RunMode::kExec, &sent, nullptr, [this, &name](PGconn* c) {
    return PQsendPrepare(c, name.c_str(), sql_.c_str(), 0, nullptr);
  });
  // Taken: by an earlier prepare of ours whose answer a cancel cut off, or,
  // behind a pooler, by another client on the server connection this
  // prepare reached. The name is the text's, so it holds this statement.
  if (!r && !broken_ && r.error().sqlstate() == kSQLStateStatementExists) return Ok();
  if (!r) return std::move(r).error();
  return Ok();
}

void PgSession::forget(PreparedMap::iterator it) {
  preparedBytes_ -= it->first.size();
  prepared_.erase(it);
}

Result<PgResult> PgSession::RunCached(const Context* ctx, std::string_view sql, const Args& args,
                                      RunMode mode, bool* sent, RowSink* sink) {
  *sent = false;
  if (settings_->statementCacheSize == 0 || sql.size() > kMaxCachedStatementBytes ||
      sql.find('\0') != std::string_view::npos)
    return Run(ctx, nullptr, sql, args, mode, sent, sink);
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // A statement is prepared the second time it comes: texts that are
    // seen once (IN lists of every length) do not churn the cache.
    if (!seenBefore(sql)) return Run(ctx, nullptr, sql, args, mode, sent, sink);
    if (!args.empty()) KS_TRY(params_.Encode(args));
    std::string name = PreparedStatementName(sql);
    KS_TRY(prepare(ctx, sql, name));
    it = prepared_.emplace(std::string(sql), Prepared{std::move(name), 0}).first;
    preparedBytes_ += sql.size();
  } else if (!args.empty()) {
    KS_TRY(params_.Encode(args));
  }
  it->second.lastUse = ++useClock_;
  const std::string& name = it->second.name;
  auto r = send(ctx, nullptr, mode, sent, sink, [this, &name, noArgs = args.empty()](PGconn* c) {
    return noArgs ? PQsendQueryPrepared(c, name.c_str(), 0, nullptr, nullptr, nullptr, 0)
                  : PQsendQueryPrepared(c, name.c_str(), params_.count(), params_.values(),
                                        nullptr, nullptr, 0);
  });
  if (!r && !broken_ && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE &&
      (r.error().sqlstate() == kSQLStateNoSuchStatement ||
       r.error().sqlstate() == kSQLStateFeatureNotSupported)) {
    // No such statement: dropped behind our back (DEALLOCATE or DISCARD),
    // or, behind a transaction-mode pooler, never prepared on the server
    // connection this execute reached. Or a table changed under the
    // statement so that its result type no longer holds; it is dropped,
    // so that the next prepare plans the text afresh. Neither ran
    // anything: the cache forgets the statement and the text runs
    // unnamed. Both errors come before any row, so a sink has been given
    // nothing yet.
    const bool stale = r.error().sqlstate() == kSQLStateFeatureNotSupported;
    std::string dealloc = "DEALLOCATE " + name;
    forget(it);
    if (stale) {
      bool dropped = false;
      (void)Run(ctx, nullptr, dealloc, {}, RunMode::kExec, &dropped);
    }
    return Run(ctx, nullptr, sql, args, mode, sent, sink);
  }
  return r;
}

Result<std::vector<uint32_t>> PgSession::DescribeParams(const Context* ctx, std::string_view sql,
                                                      bool* sent) {
  *sent = false;
  if (sql.find('\0') != std::string_view::npos)
    return Error("statement text holds a NUL byte and cannot be sent");
  sql_.assign(sql.data(), sql.size());
  // Parse and Describe of the unnamed statement and one sync point, sent
  // together: one round trip, and behind a transaction-mode pooler one
  // server connection for the batch (the unnamed statement is never
  // relied on after it; the statement itself then runs as usual).
  auto r = sendThen(
      ctx, nullptr, sent,
      [this](PGconn* c) {
        return PQenterPipelineMode(c) == 1 && PQsendPrepare(c, "", sql_.c_str(), 0, nullptr) == 1 &&
               PQsendDescribePrepared(c, "") == 1 && PQpipelineSync(c) == 1 && PQflush(c) == 0;
      },
      [this](PGconn*) { return collect(RunMode::kExec, nullptr, true); });
  PGconn* c = conn_.get();
  if (PQpipelineStatus(c) != PQ_PIPELINE_OFF && PQexitPipelineMode(c) != 1) broken_ = true;
  if (!r) return std::move(r).error();
  // The last command result of the batch is the description.
  const PGresult* d = r->get();
  std::vector<uint32_t> types(static_cast<std::size_t>(std::max(PQnparams(d), 0)));
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = PQparamtype(d, static_cast<int>(i));
  return types;
}

Result<std::vector<PgSession::PipelineOutcome>> PgSession::RunPipeline(
    const Context* ctx, const Context* ctx2, const std::vector<PipelineStatement>& stmts,
    bool* sent) {
  *sent = false;
  // Encoded before anything is sent, each statement's parameters in a
  // place of their own that does not move (values point into it).
  std::vector<TextParams> params(stmts.size());
  static const Args kNoArgs;
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    if (stmts[i].sql.find('\0') != std::string_view::npos)
      return InvalidArgument("statement text holds a NUL byte and cannot be sent");
    KS_TRY(params[i].Encode(stmts[i].args != nullptr ? *stmts[i].args : kNoArgs));
  }
  std::vector<PipelineOutcome> each;
  each.reserve(stmts.size());
  auto r = sendThen(
      ctx, ctx2, sent,
      [&](PGconn* c) {
        if (PQenterPipelineMode(c) != 1) return false;
        for (std::size_t i = 0; i < stmts.size(); ++i) {
          // libpq copies the text and the values into its output buffer.
          sql_.assign(stmts[i].sql.data(), stmts[i].sql.size());
          if (PQsendQueryParams(c, sql_.c_str(), params[i].count(), nullptr, params[i].values(),
                                nullptr, nullptr, 0) != 1)
            return false;
        }
        return PQpipelineSync(c) == 1 && PQflush(c) == 0;
      },
      [&](PGconn*) { return collect(RunMode::kQuery, nullptr, true, &each); });
  PGconn* c = conn_.get();
  if (PQpipelineStatus(c) != PQ_PIPELINE_OFF && PQexitPipelineMode(c) != 1) broken_ = true;
  if (!r) return std::move(r).error();
  if (each.size() != stmts.size()) {
    broken_ = true;
    return Error("the server answered a pipeline only in part", ErrorKind::kConnectionLost);
  }
  return each;
}

Result<PgResult> PgSession::collect(RunMode mode, RowSink* sink, bool pipeline,
                                    std::vector<PipelineOutcome>* each) {
  roundTrips_.fetch_add(1, std::memory_order_relaxed);
  PGconn* c = conn_.get();
  PgResult last, lastRows, firstError;
  // With `each`: the outcome of the statement being read.
  PgResult cur;
  std::optional<Error> curError;
  bool curAborted = false;
  bool cancelSent = false;
  bool sinkWants = sink != nullptr;
  // In a pipeline a null result ends one statement's results, not the
  // batch: that ends with its sync point. Two nulls in a row with nothing
  // pending mean libpq holds nothing more (the connection is gone).
  bool synced = !pipeline;
  bool lastWasNull = false;
  Clock::time_point deadline = Clock::time_point::max();
  for (;;) {
    while (!PQisBusy(c)) {
      PgResult r(PQgetResult(c));
      if (!r) {
        if (synced || lastWasNull) goto done;
        lastWasNull = true;
        if (each != nullptr) {
          // The end of one statement's results.
          PipelineOutcome& o = each->emplace_back();
          if (curError) {
            o.error = std::move(curError);
          } else if (curAborted || !cur) {
            o.error = Error("not run: an earlier statement of the pipeline failed");
          } else {
            o.result = std::move(cur);
          }
          cur = PgResult();
          curError.reset();
          curAborted = false;
        }
        continue;
      }
      lastWasNull = false;
      if (each != nullptr) {
        switch (PQresultStatus(r.get())) {
          case PGRES_TUPLES_OK:
          case PGRES_COMMAND_OK:
          case PGRES_EMPTY_QUERY:
            cur = std::move(r);
            continue;
          case PGRES_PIPELINE_ABORTED:
            curAborted = true;
            continue;
          case PGRES_FATAL_ERROR:
          case PGRES_NONFATAL_ERROR:
          case PGRES_BAD_RESPONSE:
            if (!curError) curError = ResultError(r.get(), settings_->redactor);
            break;
          default:
            break;
        }
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          synced = true;
          break;
        case PGRES_PIPELINE_ABORTED:
          // A statement after a failed one in the batch: the failure is
          // the one reported.
          break;
        case PGRES_SINGLE_TUPLE:
          // Rows after an error of the sink's own (a value it cannot
          // convert) are read and dropped: the statement must run out.
          if (sinkWants) sinkWants = sink->Row(r.get());
          break;
        case PGRES_TUPLES_OK:
          if (mode == RunMode::kQuery) lastRows = std::move(r);
          else last = std::move(r);
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          last = std::move(r);
          break;
        case PGRES_COPY_IN:
          // Nothing can feed it: end it with an error the server echoes.
          if (PQputCopyEnd(c, "COPY FROM STDIN is not supported") < 0) broken_ = true;
          break;
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // The stream would have to be read to its end; give the
          // connection up instead.
          broken_ = true;
          return Error("COPY TO STDOUT is not supported", ErrorKind::kDatabase);
        default:
          if (isFatalSeverity(r.get())) broken_ = true;
          if (!firstError) firstError = std::move(r);
          break;
      }
      if (broken_ && PQstatus(c) != CONNECTION_OK) break;
    }
    if (broken_ && PQstatus(c) != CONNECTION_OK) {
      // Drain whatever libpq still holds (the error of the lost
      // connection) without waiting on a dead socket.
      while (PgResult r{PQgetResult(c)}) {
        if (!firstError && PQresultStatus(r.get()) != PGRES_TUPLES_OK &&
            PQresultStatus(r.get()) != PGRES_SINGLE_TUPLE &&
            PQresultStatus(r.get()) != PGRES_COMMAND_OK)
          firstError = std::move(r);
      }
      goto done;
    }
    Wait w = waitFor(POLLIN, deadline, !cancelSent);
    if (w == Wait::kInterrupted) {
      char errbuf[256];
      if (!cancel_ || !PQcancel(cancel_.get(), errbuf, sizeof errbuf)) {
        broken_ = true;
        return Context::CancelledError();
      }
      cancelSent = true;
      deadline = Clock::now() + kCancelGrace;
      continue;
    }
    if (w == Wait::kTimeout) {
      broken_ = true;
      return Context::CancelledError();
    }
    if (w == Wait::kError) {
      broken_ = true;
      return cancelSent ? Context::CancelledError() : ClientError(c, settings_->redactor);
    }
    if (!PQconsumeInput(c)) {
      broken_ = true;
      if (PQisBusy(c)) return cancelSent ? Context::CancelledError() : ClientError(c, settings_->redactor);
    }
  }
done:
  if (each != nullptr && synced && !cancelSent && PQstatus(c) == CONNECTION_OK) return PgResult();
  if (firstError) {
    if (PQstatus(c) != CONNECTION_OK) broken_ = true;
    if (cancelSent) return Context::CancelledError();
    return ResultError(firstError.get(), settings_->redactor);
  }
  if (mode == RunMode::kQuery && lastRows) return lastRows;
  if (last) return last;
  if (lastRows) return lastRows;
  return Error("the server sent no result", ErrorKind::kDatabase);
}

}  // namespace kestrum::connector
