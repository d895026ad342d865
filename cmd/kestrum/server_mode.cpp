// Server mode: the start-up sequence, signals and exit statuses.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "commands.h"
#include "common/context.h"
#include "common/file.h"
#include "connector/postgres.h"
#include "connector/replicas.h"
#include "protocol/methods.h"
#include "protocol/server.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::cmd {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int64_t EnvInt(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return 0;
  std::string_view s(v);
  // A leading "+" is allowed as well as "-".
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return 0;
  }
  int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return out;
}

namespace {

std::string envText(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

// Blocks SIGINT and SIGTERM in this thread and, by inheritance, in every
// thread started after it, then starts the one thread that waits for the
// first of them and cancels `ctx`. Later signals stay pending and have no
// effect. A blocking read of the input is therefore never interrupted: the
// read loop notices the cancellation at its next turn.
void watchSignals(Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&ctx, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    ctx.Cancel();
  }).detach();
}

// The schema file named by KESTRUM_SCHEMA_PATH or "schema.kestrum". An
// unreadable file gives the empty schema and `read` false; a file that does
// not parse ends the process.
schema::Schema loadSchema(bool& read) {
  std::string path = envText("KESTRUM_SCHEMA_PATH");
  if (path.empty()) path = "schema.kestrum";
  Result<std::string> text = ReadFileText(path);
  read = text.has_value();
  if (!read) return schema::Schema();
  Result<schema::Schema> s = schema::Parse(*text);
  if (!s) {
    WriteAll(STDERR_FILENO, "Schema parse error: " + s.error().message() + "\n");
    ::_exit(1);
  }
  schema::ResolveFieldTypes(*s);
  return std::move(*s);
}

// The replica URLs: KESTRUM_REPLICA_URLS, else the datasource's
// "replicaUrls" (a comma-separated list, or env("NAME") naming a variable
// that holds one).
std::string replicaUrls(const schema::Schema* s) {
  std::string list = envText("KESTRUM_REPLICA_URLS");
  if (!list.empty() || s == nullptr || s->datasources.empty()) return list;
  const auto& props = s->datasources.front().properties;
  auto it = props.find("replicaUrls");
  if (it == props.end()) return list;
  std::string_view v = it->second;
  constexpr std::string_view kEnv = "env(\"";
  if (v.size() > kEnv.size() + 2 && v.substr(0, kEnv.size()) == kEnv && v.substr(v.size() - 2) == "\")") {
    std::string name(v.substr(kEnv.size(), v.size() - kEnv.size() - 2));
    return envText(name.c_str());
  }
  return std::string(v);
}

}  // namespace

// How long the end of the process waits for requests in progress once
// they have been cancelled.
constexpr std::chrono::milliseconds kCancelWait{3000};

void StartServer() {
  // Memory. Each of up to 32 request threads would otherwise get a malloc
  // arena of its own and keep the peak of the largest answer it ever
  // built: two arenas bound that at no measurable cost in contention.
  // A request needs megabytes for a moment (database result, answer text)
  // and frees them; with the default top pad the heap is trimmed after
  // every such request and the next one faults the same pages in again,
  // which cost more than the rest of the request together (include of
  // 11,100 rows: 80 ms with, 24 ms without). Heap growth keeps 32 MiB of
  // slack instead; untouched pages cost no resident memory. Settings from
  // the environment win.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  if (std::getenv("MALLOC_TOP_PAD_") == nullptr) mallopt(M_TOP_PAD, 32 << 20);

  // Lives until the process ends: the signal thread and request threads
  // refer to it, and the process ends by _exit without unwinding.
  auto* ctx = new Context();
  watchSignals(*ctx);
  // A client that closes our standard output must not kill the process;
  // failed writes are ignored instead.
  signal(SIGPIPE, SIG_IGN);

  std::string dsn = envText("DATABASE_URL");
  bool schemaRead = false;
  auto* parsedSchema = new schema::Schema(loadSchema(schemaRead));
  if (dsn.empty() && schemaRead && !parsedSchema->datasources.empty()) {
    const schema::Datasource& ds = parsedSchema->datasources.front();
    dsn = ds.isEnvVar ? envText(ds.envVarName.c_str()) : ds.url;
  }

  connector::PoolConfig poolCfg;
  poolCfg.maxOpenConns = EnvInt("KESTRUM_POOL_MAX_OPEN_CONNS");
  poolCfg.maxIdleConns = EnvInt("KESTRUM_POOL_MAX_IDLE_CONNS");
  poolCfg.connMaxLifetimeMs = EnvInt("KESTRUM_POOL_CONN_MAX_LIFETIME_MS");
  poolCfg.connMaxIdleTimeMs = EnvInt("KESTRUM_POOL_CONN_MAX_IDLE_TIME_MS");
  poolCfg.acquireTimeoutMs = EnvInt("KESTRUM_POOL_TIMEOUT_MS");
  poolCfg.maxWaiting = static_cast<int64_t>(protocol::Server::kMaxWaitingForConnection);

  std::unique_ptr<connector::Connector> conn;
  if (!dsn.empty()) {
    // Migration files that run outside a transaction need a session of
    // their own on the server (a session-level lock): KESTRUM_DIRECT_URL
    // names the server when DATABASE_URL names a pooler in front of it.
    conn = connector::NewPostgresConnector(std::move(dsn), poolCfg, envText("KESTRUM_DIRECT_URL"));
    if (Status st = conn->Connect(*ctx); !st) {
      WriteAll(STDERR_FILENO, "Database connection error: " + st.error().message() + "\n");
      conn.reset();
    }
  }

  // Read replicas, each with a pool of the primary's settings.
  std::unique_ptr<connector::ReplicaSet> replicas;
  if (conn) {
    connector::ReplicaConfig rc;
    rc.urls = connector::SplitReplicaUrls(replicaUrls(schemaRead ? parsedSchema : nullptr));
    rc.maxLagMs = EnvInt("KESTRUM_REPLICA_MAX_LAG_MS");
    rc.checkIntervalMs = EnvInt("KESTRUM_REPLICA_CHECK_INTERVAL_MS");
    if (!rc.urls.empty()) {
      replicas = std::make_unique<connector::ReplicaSet>(
          *conn, std::move(rc),
          [poolCfg](const std::string& url) { return connector::NewPostgresConnector(url, poolCfg); });
      replicas->Start(*ctx);
    }
  }

  const int64_t maxLine = EnvInt("KESTRUM_MAX_REQUEST_BYTES");
  auto* server = new protocol::Server(STDIN_FILENO, STDOUT_FILENO,
                                      maxLine > 0 ? static_cast<std::size_t>(maxLine) : 0);
  std::unique_ptr<protocol::Methods> methods =
      conn ? protocol::Methods::BindFull(*server, *conn, *parsedSchema, replicas.get())
           : protocol::Methods::BindReduced(*server, *parsedSchema);

  Status st = server->Start(*ctx);
  // Requests still in progress are abandoned, but their statements are
  // cancelled on the server first: one left running (waiting for a row
  // lock, say) would otherwise keep its locks after the process has gone,
  // until the server noticed. Cancelling wakes every wait for a
  // connection or a result; a running statement's thread sends the
  // server a cancel request and returns once it is answered. Bounded, so
  // that an unresponsive server cannot keep the process alive.
  ctx->Cancel();
  (void)server->WaitIdle(kCancelWait);
  if (!st) {
    WriteAll(STDERR_FILENO, "Server error: " + st.error().message() + "\n");
    ::_exit(1);
  }
  replicas.reset();
  if (conn) (void)conn->Disconnect(*ctx);
  // No destructor waits for the requests that are left.
  ::_exit(0);
}

}  // namespace kestrum::cmd
