#include "connector/loop_connection.h"

#include <cstring>
#include <utility>

#include "connector/pg_error.h"
#include "connector/pg_session.h"
#include "connector/scan.h"
#include "connector/statement_name.h"

namespace kestrum::connector {

namespace {

using event_loop::EventLoop;

constexpr std::string_view kSQLStateNoSuchStatement = "26000";
constexpr std::string_view kSQLStateStatementExists = "42P05";
constexpr std::string_view kSQLStateFeatureNotSupported = "0A000";

bool isFatalSeverity(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  return sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0);
}

Error lostError(const std::string& reason) {
  return Error(
      "the connection to the server was lost before the statement's result arrived, so whether "
      "it took effect is unknown: " +
          reason,
      ErrorKind::kConnectionLost);
}

}  // namespace

void LoopConnection::onNotice(void* arg, const PGresult* res) {
  // Errors that arrive while no statement runs (the server ending the
  // session) come here; the loss that follows names them.
  auto* self = static_cast<LoopConnection*>(arg);
  if (isFatalSeverity(res) && !self->fatal_) self->fatal_ = ResultError(res, self->settings_->redactor);
}

LoopConnection::LoopConnection(EventLoop& loop, std::shared_ptr<const ConnSettings> settings,
                               LostHook onLost, IdleHook onIdle)
    : loop_(loop),
      settings_(std::move(settings)),
      onLost_(std::move(onLost)),
      onIdle_(std::move(onIdle)) {
  startConnect();
}

LoopConnection::~LoopConnection() {
  if (state_ != State::kLost) {
    onLost_ = nullptr;
    lose(Error("the connection was closed", ErrorKind::kConnectionLost));
  }
  if (connectTimer_ != 0) loop_.CancelTimer(connectTimer_);
}

bool LoopConnection::Reusable() const {
  return state_ == State::kReady && Pending() == 0 && !fatal_ &&
         PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

void LoopConnection::ResetSession() {
  prepared_.clear();
  preparedBytes_ = 0;
  if (state_ != State::kReady) return;
  sendOwn("DISCARD ALL", Own::kSetting);
  if (state_ == State::kReady) sendOwn("SET DateStyle TO ISO", Own::kSetting);
  if (state_ == State::kReady) sendOwn("SET TimeZone TO 'UTC'", Own::kSetting);
}

PgCancelHandle LoopConnection::CancelKey() const {
  if (!conn_ || state_ != State::kReady) return nullptr;
  return PgCancelHandle(PQgetCancel(conn_.get()));
}

int LoopConnection::BackendPid() const {
  return conn_ && state_ == State::kReady ? PQbackendPID(conn_.get()) : 0;
}

void LoopConnection::startConnect() {
  const ConnSettings& cs = *settings_;
  // As PgSession::Open: the connection string goes in as "dbname" with
  // expansion; results must come back as UTF-8.
  const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* vals[] = {cs.dsn.c_str(), "UTF8", "kestrum", nullptr};
  conn_.reset(PQconnectStartParams(keys, vals, 1));
  if (!conn_) {
    // Completed on the loop, not within the constructor.
    loop_.Defer([this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired())
        lose(Error("could not connect to server: out of memory", ErrorKind::kDatabase));
    });
    return;
  }
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    Error e = ClientError(conn_.get(), cs.redactor).wrap("could not connect to server");
    loop_.Defer([this, alive = std::weak_ptr<int>(alive_), e] {
      if (!alive.expired()) lose(e);
    });
    return;
  }
  if (cs.connectTimeoutSec > 0) {
    connectTimer_ = loop_.AddTimer(
        std::chrono::seconds(cs.connectTimeoutSec), [this] {
          connectTimer_ = 0;
          if (state_ == State::kConnecting)
            lose(Error("could not connect to server: timeout expired", ErrorKind::kDatabase));
        });
  }
  // The first poll says what to wait for: writable, as after
  // PQconnectStart.
  interest_ = EventLoop::kWritable;
  watchSocket();
}

void LoopConnection::watchSocket() {
  const int fd = PQsocket(conn_.get());
  if (fd != fd_) {
    if (fd_ >= 0) loop_.Unwatch(fd_);
    fd_ = -1;
    if (fd < 0) return;
    if (Status st = loop_.Watch(fd, interest_, [this](uint32_t r) { onEvent(r); }); !st) {
      Error e = std::move(st).error();
      loop_.Defer([this, alive = std::weak_ptr<int>(alive_), e] {
        if (!alive.expired()) lose(e.wrap("could not connect to server"));
      });
      return;
    }
    fd_ = fd;
    return;
  }
  if (Status st = loop_.SetInterest(fd_, interest_); !st) lose(std::move(st).error());
}

void LoopConnection::onEvent(uint32_t ready) {
  if (state_ == State::kConnecting) {
    pollConnect();
    return;
  }
  if (state_ != State::kReady) return;
  if (ready & EventLoop::kWritable) flush();
  if (state_ == State::kReady && (ready & EventLoop::kReadable)) readResults();
}

void LoopConnection::pollConnect() {
  PGconn* c = conn_.get();
  const PostgresPollingStatusType st = PQconnectPoll(c);
  if (st == PGRES_POLLING_READING || st == PGRES_POLLING_WRITING) {
    // Watched afresh at every step: libpq may have closed the socket and
    // opened another (the next address of the host) under the same
    // number, which the old watch does not cover.
    if (fd_ >= 0) loop_.Unwatch(fd_);
    fd_ = -1;
    interest_ = st == PGRES_POLLING_READING ? EventLoop::kReadable : EventLoop::kWritable;
    watchSocket();
    return;
  }
  switch (st) {
    case PGRES_POLLING_OK:
      becomeReady();
      return;
    default:
      lose(ClientError(c, settings_->redactor).wrap("could not connect to server"));
      return;
  }
}

void LoopConnection::becomeReady() {
  PGconn* c = conn_.get();
  if (connectTimer_ != 0) {
    loop_.CancelTimer(connectTimer_);
    connectTimer_ = 0;
  }
  PQsetNoticeReceiver(c, &LoopConnection::onNotice, this);
  if (PQsetnonblocking(c, 1) != 0 || PQenterPipelineMode(c) != 1) {
    lose(ClientError(c, settings_->redactor).wrap("could not connect to server"));
    return;
  }
  state_ = State::kReady;
  interest_ = EventLoop::kReadable;
  watchSocket();
  // The session settings every session of ours has (see
  // PgSession::applySessionSettings), ahead of every statement.
  const char* ds = PQparameterStatus(c, "DateStyle");
  if (ds == nullptr || std::strncmp(ds, "ISO", 3) != 0) sendOwn("SET DateStyle TO ISO", Own::kSetting);
  const char* tz = PQparameterStatus(c, "TimeZone");
  if (tz == nullptr || std::strcmp(tz, "UTC") != 0) sendOwn("SET TimeZone TO 'UTC'", Own::kSetting);
  sendWaiting();
}

void LoopConnection::sendWaiting() {
  while (state_ == State::kReady && !list_ && !waiting_.empty()) {
    Job j = std::move(waiting_.front());
    waiting_.pop_front();
    if (j.st.list) {
      list_.emplace(std::move(j));
      if (pipeline_.empty()) startList();
      return;
    }
    send(std::move(j), false);
  }
}

void LoopConnection::startList() {
  Job& j = *list_;
  auto refuse = [this](Error e) {
    Job job = std::move(*list_);
    list_.reset();
    complete(job, std::move(e));
    sendWaiting();
  };
  if (!j.st.args.empty()) return refuse(Error("a statement list takes no arguments"));
  if (j.st.sql.find('\0') != std::string::npos)
    return refuse(Error("statement text holds a NUL byte and cannot be sent"));
  PGconn* c = conn_.get();
  if (PQexitPipelineMode(c) != 1 || PQsendQuery(c, j.st.sql.c_str()) != 1) {
    // The pipeline has drained, so libpq refuses only a connection gone.
    Error why = ClientError(c, settings_->redactor);
    listRunning_ = true;  // answered as sent: its outcome is unknown
    lose(why);
    return;
  }
  listRunning_ = true;
  scheduleFlush();
}

bool LoopConnection::readListResults() {
  PGconn* c = conn_.get();
  while (PQisBusy(c) == 0) {
    PgResult r(PQgetResult(c));
    if (!r) {
      finishList();
      return state_ == State::kReady;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
        // As PgSession's RunMode: an affected-row count comes from the
        // last statement whatever it was, rows from the last that has them.
        if (list_->st.read == LoopRead::kExec) listLast_ = std::move(r);
        else listLastRows_ = std::move(r);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        listLast_ = std::move(r);
        break;
      case PGRES_COPY_IN:
        // Nothing can feed it: end it with an error the server echoes.
        if (PQputCopyEnd(c, "COPY FROM STDIN is not supported") < 0) {
          lose(ClientError(c, settings_->redactor));
          return false;
        }
        scheduleFlush();
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The stream would have to be read to its end; give the
        // connection up instead.
        lose(Error("COPY TO STDOUT is not supported", ErrorKind::kDatabase));
        return false;
      default:
        if (isFatalSeverity(r.get())) {
          if (!fatal_) fatal_ = ResultError(r.get(), settings_->redactor);
          lose(*fatal_);
          return false;
        }
        if (!listError_) listError_ = ResultError(r.get(), settings_->redactor);
        break;
    }
  }
  return false;
}

void LoopConnection::finishList() {
  Job job = std::move(*list_);
  list_.reset();
  listRunning_ = false;
  PgResult last = std::move(listLast_), rows = std::move(listLastRows_);
  std::optional<Error> err = std::move(listError_);
  listError_.reset();
  if (PQenterPipelineMode(conn_.get()) != 1) {
    lose(ClientError(conn_.get(), settings_->redactor));
    // The list itself has ended: its outcome is known.
  }
  Result<LoopOutcome> out = Error("the server sent no result", ErrorKind::kDatabase);
  if (err) {
    out = std::move(*err);
  } else {
    const PGresult* res = job.st.read == LoopRead::kExec ? last.get()
                                                         : (rows ? rows.get() : last.get());
    if (res != nullptr) {
      LoopOutcome o;
      switch (job.st.read) {
        case LoopRead::kExec:
          o.exec.rowsAffected = AffectedRows(res);
          out = std::move(o);
          break;
        case LoopRead::kRows: {
          Result<QueryResult> q = ScanRows(res);
          if (q) {
            o.rows = std::move(*q);
            out = std::move(o);
          } else {
            out = std::move(q).error();
          }
          break;
        }
        case LoopRead::kText:
          if (Status st = ScanText(res, job.st.spec, o.text); st) out = std::move(o);
          else out = std::move(st).error();
          break;
      }
    }
  }
  complete(job, std::move(out));
  sendWaiting();
  if (state_ == State::kReady && Pending() == 0 && onIdle_) onIdle_(*this);
}

void LoopConnection::Submit(LoopStatement st, LoopCompletion done) {
  Job job{std::move(st), std::move(done)};
  switch (state_) {
    case State::kConnecting:
      waiting_.push_back(std::move(job));
      return;
    case State::kReady:
      if (list_ || !waiting_.empty() || job.st.list) {
        waiting_.push_back(std::move(job));
        sendWaiting();
        return;
      }
      send(std::move(job), false);
      return;
    case State::kLost:
      complete(job, fatal_ ? lostError(fatal_->message())
                           : Error("no connection to the server", ErrorKind::kConnectionLost));
      return;
  }
}

bool LoopConnection::seenBefore(std::string_view sql) {
  if (seen_.size() >= PgSession::kMaxSeen) seen_.clear();
  return !seen_.insert(std::hash<std::string_view>{}(sql)).second;
}

void LoopConnection::makeRoom(std::size_t bytes) {
  while (!prepared_.empty() && (prepared_.size() >= settings_->statementCacheSize ||
                                preparedBytes_ + bytes > PgSession::kMaxPreparedBytes)) {
    auto oldest = prepared_.begin();
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    // A failure leaves at worst one statement behind on the server, which
    // a later prepare of the same text finds (42P05) and uses.
    sendOwn("DEALLOCATE " + oldest->second.name, Own::kHousekeeping);
    preparedBytes_ -= oldest->first.size();
    prepared_.erase(oldest);
  }
}

void LoopConnection::send(Job job, bool retried) {
  if (state_ != State::kReady) {
    // Lost while the statement was on its way here (a retry, a
    // deallocation that failed): nothing of it was sent.
    complete(job, Error("no connection to the server", ErrorKind::kConnectionLost));
    return;
  }
  const std::string& sql = job.st.sql;
  // libpq takes the statement as a C string: a NUL would cut it short.
  if (sql.find('\0') != std::string::npos) {
    complete(job, Error("statement text holds a NUL byte and cannot be sent"));
    return;
  }
  if (!job.st.args.empty()) {
    if (Status st = params_.Encode(job.st.args); !st) {
      complete(job, std::move(st).error());
      return;
    }
  }
  Sent s;
  s.retried = retried;
  const bool cacheable = job.st.cached && !retried && settings_->statementCacheSize > 0 &&
                         sql.size() <= PgSession::kMaxCachedStatementBytes;
  if (cacheable) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end() && seenBefore(sql)) {
      makeRoom(sql.size());
      if (state_ != State::kReady) {
        complete(job, Error("no connection to the server", ErrorKind::kConnectionLost));
        return;
      }
      it = prepared_.emplace(sql, Prepared{PreparedStatementName(sql), 0}).first;
      preparedBytes_ += sql.size();
      s.prepare = true;
    }
    if (it != prepared_.end()) {
      it->second.lastUse = ++useClock_;
      s.name = it->second.name;
    }
  }
  PGconn* c = conn_.get();
  sql_.assign(sql);
  const int n = job.st.args.empty() ? 0 : params_.count();
  const char* const* values = job.st.args.empty() ? nullptr : params_.values();
  bool ok = true;
  if (s.prepare) {
    ok = PQsendPrepare(c, s.name.c_str(), sql_.c_str(), 0, nullptr) == 1;
    s.commands = 2;
  }
  if (ok) {
    ok = s.name.empty()
             ? PQsendQueryParams(c, sql_.c_str(), n, nullptr, values, nullptr, nullptr, 0) == 1
             : PQsendQueryPrepared(c, s.name.c_str(), n, values, nullptr, nullptr, 0) == 1;
  }
  if (ok) ok = PQpipelineSync(c) == 1;
  if (!ok) {
    // libpq refuses only when the connection is gone (or out of memory):
    // what it queued of this segment cannot be told apart any more.
    Error why = ClientError(c, settings_->redactor);
    s.job = std::move(job);
    pipeline_.push_back(std::move(s));
    ++inFlight_;
    lose(why);
    return;
  }
  s.job = std::move(job);
  pipeline_.push_back(std::move(s));
  ++inFlight_;
  scheduleFlush();
}

void LoopConnection::sendOwn(const std::string& sql, Own own) {
  PGconn* c = conn_.get();
  Sent s;
  s.own = own;
  if (PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(c) != 1) {
    lose(ClientError(c, settings_->redactor));
    return;
  }
  pipeline_.push_back(std::move(s));
  scheduleFlush();
}

void LoopConnection::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  loop_.Defer([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    flushScheduled_ = false;
    if (state_ == State::kReady) flush();
  });
}

void LoopConnection::flush() {
  const int r = PQflush(conn_.get());
  if (r < 0) {
    lose(ClientError(conn_.get(), settings_->redactor));
    return;
  }
  // More to write: wait until the socket takes it (reading meanwhile, as
  // libpq asks of non-blocking callers, so that the server never blocks
  // on a full pipe of answers while we block on a full pipe of requests).
  const uint32_t want = EventLoop::kReadable | (r == 1 ? EventLoop::kWritable : 0);
  if (want != interest_) {
    interest_ = want;
    watchSocket();
  }
}

void LoopConnection::readResults() {
  PGconn* c = conn_.get();
  if (PQconsumeInput(c) != 1) {
    lose(fatal_ ? *fatal_ : ClientError(c, settings_->redactor));
    return;
  }
  for (;;) {
    if (state_ != State::kReady) return;
    if (listRunning_) {
      if (!readListResults()) break;
      continue;
    }
    if (pipeline_.empty() || PQisBusy(c) != 0) break;
    PgResult r(PQgetResult(c));
    Sent& s = pipeline_.front();
    if (!r) {
      // The end of one command's results.
      ++s.ended;
      continue;
    }
    const ExecStatusType st = PQresultStatus(r.get());
    switch (st) {
      case PGRES_PIPELINE_SYNC: {
        Sent done = std::move(s);
        pipeline_.pop_front();
        const bool counted = done.own == Own::kNone;
        if (counted) --inFlight_;
        finish(std::move(done));
        if (state_ == State::kReady && pipeline_.empty() && list_ && !listRunning_) startList();
        if (counted && state_ == State::kReady && Pending() == 0 && onIdle_) onIdle_(*this);
        continue;
      }
      case PGRES_PIPELINE_ABORTED:
        // A command after a failed one in the same segment: its error is
        // the one to report.
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (s.ended == s.commands - 1) s.result = std::move(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing feeds or drains a copy within a pipeline.
        lose(Error("COPY is not supported on a pipelined connection", ErrorKind::kDatabase));
        return;
      default: {
        if (isFatalSeverity(r.get())) {
          if (!fatal_) fatal_ = ResultError(r.get(), settings_->redactor);
          lose(*fatal_);
          return;
        }
        if (!s.error) {
          s.error = ResultError(r.get(), settings_->redactor);
          s.errorAt = s.ended;
        }
        break;
      }
    }
  }
  if (state_ == State::kReady && PQstatus(c) != CONNECTION_OK)
    lose(fatal_ ? *fatal_ : ClientError(c, settings_->redactor));
}

void LoopConnection::finish(Sent s) {
  if (s.own != Own::kNone) {
    if (s.error && s.own == Own::kSetting) lose(s.error->wrap("could not set up the session"));
    return;
  }
  if (s.error) {
    const std::string& state = s.error->sqlstate();
    const bool inPrepare = s.prepare && s.errorAt == 0;
    if (inPrepare && state == kSQLStateStatementExists && !s.retried) {
      // Taken already: by a prepare of ours whose answer was lost, or,
      // behind a pooler, by another client of the same server
      // connection. The name is the text's, so it holds this statement;
      // the execute (aborted with the prepare) goes again alone.
      auto it = prepared_.find(s.job.st.sql);
      if (it != prepared_.end()) {
        Job job = std::move(s.job);
        // Sent as a plain retry would run unnamed; the name stands.
        job.st.cached = true;
        send(std::move(job), false);
        return;
      }
    }
    if (!s.name.empty()) {
      auto it = prepared_.find(s.job.st.sql);
      const bool gone = !inPrepare && (state == kSQLStateNoSuchStatement ||
                                       state == kSQLStateFeatureNotSupported);
      if (it != prepared_.end() && (inPrepare || gone)) {
        preparedBytes_ -= it->first.size();
        prepared_.erase(it);
      }
      if (gone && !s.retried) {
        // Dropped behind our back, never prepared on the server connection
        // a pooler gave us, or its result type changed: nothing ran. The
        // text runs unnamed; a stale statement is dropped so that the next
        // prepare plans it afresh.
        if (state == kSQLStateFeatureNotSupported) sendOwn("DEALLOCATE " + s.name, Own::kHousekeeping);
        if (state_ == State::kReady) send(std::move(s.job), true);
        else complete(s.job, lostError("the connection was closed"));
        return;
      }
    }
    complete(s.job, std::move(*s.error));
    return;
  }
  if (!s.result) {
    complete(s.job, Error("the server sent no result", ErrorKind::kDatabase));
    return;
  }
  LoopOutcome out;
  switch (s.job.st.read) {
    case LoopRead::kExec:
      out.exec.rowsAffected = AffectedRows(s.result.get());
      break;
    case LoopRead::kRows: {
      Result<QueryResult> rows = ScanRows(s.result.get());
      if (!rows) {
        complete(s.job, std::move(rows).error());
        return;
      }
      out.rows = std::move(*rows);
      break;
    }
    case LoopRead::kText:
      if (Status st = ScanText(s.result.get(), s.job.st.spec, out.text); !st) {
        complete(s.job, std::move(st).error());
        return;
      }
      break;
  }
  // The result's memory goes before the caller runs on.
  s.result.reset();
  complete(s.job, std::move(out));
}

void LoopConnection::complete(Job& job, Result<LoopOutcome> r) {
  LoopCompletion done = std::move(job.done);
  job.done = nullptr;
  if (done) done(std::move(r));
}

void LoopConnection::lose(const Error& why) {
  if (state_ == State::kLost) return;
  const bool wasReady = state_ == State::kReady;
  state_ = State::kLost;
  if (fd_ >= 0) loop_.Unwatch(fd_);
  fd_ = -1;
  if (connectTimer_ != 0) {
    loop_.CancelTimer(connectTimer_);
    connectTimer_ = 0;
  }
  std::deque<Sent> sent;
  sent.swap(pipeline_);
  std::deque<Job> waiting;
  waiting.swap(waiting_);
  std::optional<Job> list = std::move(list_);
  list_.reset();
  const bool listSent = listRunning_;
  listRunning_ = false;
  inFlight_ = 0;
  // The socket is closed before anyone hears of the loss: the server side
  // ends as soon as it notices.
  conn_.reset();
  const Error lost = lostError(why.message());
  for (Sent& s : sent) {
    if (s.own == Own::kNone) complete(s.job, lost);
  }
  if (list) {
    if (listSent) complete(*list, lost);
    else waiting.push_front(std::move(*list));
  }
  onIdle_ = nullptr;
  LostHook hook = std::move(onLost_);
  onLost_ = nullptr;
  // Never sent: nothing of them ran. Handed back when the connection had
  // been open; failed with the reason when it never was (another attempt
  // would most likely fail the same way).
  std::vector<Unsent> unsent;
  for (Job& j : waiting) {
    if (wasReady && hook) unsent.push_back(Unsent{std::move(j.st), std::move(j.done)});
    else complete(j, why);
  }
  if (hook) hook(*this, std::move(unsent));
}

}  // namespace kestrum::connector
