// One PostgreSQL connection driven by the event loop: libpq in
// non-blocking pipeline mode, many statements in flight at once.
//
// Every statement submitted goes out as a segment of its own (its prepare
// if it has one, its execute, and a Sync), so that a statement that fails
// aborts nothing but itself: the server skips to the Sync and the next
// segment runs as usual. What has been sent is kept in a first-in,
// first-out list in the order of sending, which is the order in which the
// server answers; each answer completes the head of the list. Statements
// submitted within one turn of the loop go out in one write.
//
// Prepared statements follow PgSession::RunCached's rules: a text is
// prepared the second time it comes (its prepare travels in the same
// segment as its execute), names come from the text, a name found taken
// (42P05) is used as it is, a name the server does not know (26000) or
// whose result type changed (0A000) is forgotten and the statement runs
// once more unnamed (safe: neither ran anything). At most the
// connection's cache size stay prepared; the least recently used is
// deallocated in a segment of its own.
//
// Loss: when the connection dies (the socket closes, the server ends the
// session, libpq cannot write), every statement on it is completed at
// once with ErrorKind::kConnectionLost: "the connection to the server was
// lost before the statement's result arrived, so whether it took effect
// is unknown: <reason>". Nothing is sent again. Statements that waited
// unsent go back to the owner (LostHook). A connection that could not be
// opened completes what waits on it with "could not connect to server:
// <reason>" (kDatabase).
//
// Single statements only (no statement lists; raw SQL holding several
// runs elsewhere). Everything runs on the loop's thread. A connection
// must not be destroyed within one of its own completions or hooks
// (the pool destroys lost connections in deferred work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "connector/conn_settings.h"
#include "connector/loop_statement.h"
#include "connector/params.h"
#include "connector/pg_handles.h"
#include "event_loop/event_loop.h"

namespace kestrum::connector {

class LoopConnection {
 public:
  enum class State { kConnecting, kReady, kLost };

  // A statement submitted and never sent.
  struct Unsent {
    LoopStatement st;
    LoopCompletion done;
  };
  // Called once when the connection is lost or could not be opened, after
  // every statement sent on it has been completed. When it was lost after
  // it had been open, the statements that waited on it unsent (behind a
  // statement list) are handed over rather than answered: nothing of them
  // ran, so they may go elsewhere.
  using LostHook = std::function<void(LoopConnection&, std::vector<Unsent> unsent)>;
  // Called whenever the last statement on the connection has been
  // completed (Pending() fell to 0); it may submit more.
  using IdleHook = std::function<void(LoopConnection&)>;

  // Starts connecting at once; statements submitted meanwhile wait and go
  // out when the connection is made. The connection string's
  // connect_timeout bounds the attempt.
  LoopConnection(event_loop::EventLoop& loop, std::shared_ptr<const ConnSettings> settings,
                 LostHook onLost, IdleHook onIdle = nullptr);
  // Closes the connection; statements still on it are completed as lost
  // ("the connection was closed").
  ~LoopConnection();
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  void Submit(LoopStatement st, LoopCompletion done);

  State state() const { return state_; }
  // Statements submitted and not yet completed (waiting or sent).
  std::size_t Pending() const { return waiting_.size() + inFlight_ + (list_ ? 1 : 0); }
  // Whether another caller may have the connection: open, nothing on it,
  // and outside a transaction block.
  bool Reusable() const;
  // The server process serving the connection, 0 before it is made; for
  // tests that end it from outside.
  int BackendPid() const;
  // Puts the session back as it was opened: DISCARD ALL and the session
  // settings again, ahead of whatever is submitted later; the statement
  // cache forgets what it held (DISCARD ALL dropped it). Should the reset
  // fail, the connection is given up. For after the client's own SQL
  // (see PgSession::ResetClientState); call with nothing on the
  // connection and no transaction block open.
  void ResetSession();
  // A key for cancelling the statement the server runs for this
  // connection (PQcancel, which blocks: use it off the loop); null when
  // the connection is not open.
  PgCancelHandle CancelKey() const;
  // Statements prepared on the connection right now; for tests.
  std::size_t PreparedCount() const { return prepared_.size(); }

 private:
  struct Job {
    LoopStatement st;
    LoopCompletion done;
  };
  // The connection's own statements: session settings (a failure loses
  // the connection) and deallocations (a failure is ignored).
  enum class Own { kNone, kSetting, kHousekeeping };
  // One segment sent and not yet answered to its Sync.
  struct Sent {
    Job job;
    Own own = Own::kNone;
    std::string name;   // the prepared statement executed; empty: unnamed
    bool prepare = false;  // the segment prepares `name` before executing it
    int commands = 1;   // commands in the segment (prepare + execute: 2)
    int ended = 0;      // commands whose results have ended
    std::optional<Error> error;
    int errorAt = -1;   // the command that failed
    PgResult result;    // the execute's result
    bool retried = false;
  };

  void startConnect();
  void onEvent(uint32_t ready);
  void pollConnect();
  void becomeReady();
  // Sends what waits, in order, up to the next statement list (which then
  // waits for the pipeline to drain).
  void sendWaiting();
  void startList();
  // Reads the list's results; true once it has ended.
  bool readListResults();
  void finishList();
  void send(Job job, bool retried);
  // Sends `sql` as a segment of the connection's own.
  void sendOwn(const std::string& sql, Own own);
  // Room in the statement cache for one more text of `bytes`.
  void makeRoom(std::size_t bytes);
  bool seenBefore(std::string_view sql);
  void scheduleFlush();
  void flush();
  void readResults();
  // The head segment has been answered to its Sync.
  void finish(Sent s);
  void complete(Job& job, Result<LoopOutcome> r);
  // Ends the connection: everything on it completed with `why`.
  void lose(const Error& why);
  void watchSocket();
  static void onNotice(void* arg, const PGresult* res);

  event_loop::EventLoop& loop_;
  std::shared_ptr<const ConnSettings> settings_;
  LostHook onLost_;
  IdleHook onIdle_;
  PgConnHandle conn_;
  State state_ = State::kConnecting;
  int fd_ = -1;  // the socket watched, -1: none
  uint32_t interest_ = 0;
  event_loop::EventLoop::TimerId connectTimer_ = 0;
  bool flushScheduled_ = false;
  std::optional<Error> fatal_;  // the server's FATAL message, if any
  // Dropped with the connection, so that deferred work finds it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // Submitted while connecting or while a statement list waits or runs.
  std::deque<Job> waiting_;
  // The statement list waiting for the pipeline to drain, or running
  // (listRunning_: outside pipeline mode).
  std::optional<Job> list_;
  bool listRunning_ = false;
  PgResult listLast_, listLastRows_;
  std::optional<Error> listError_;
  std::deque<Sent> pipeline_;  // sent, in the order of sending
  std::size_t inFlight_ = 0;   // segments of pipeline_ with a completion
  TextParams params_;
  std::string sql_;  // NUL-terminated copy of the statement being sent

  struct Prepared {
    std::string name;
    uint64_t lastUse = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
  std::unordered_set<std::size_t> seen_;
  std::size_t preparedBytes_ = 0;
  uint64_t useClock_ = 0;
};

}  // namespace kestrum::connector
