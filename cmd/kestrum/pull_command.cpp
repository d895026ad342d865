// `pull [url]`: the database's schema as schema text.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "commands.h"
#include "common/context.h"
#include "connector/postgres.h"
#include "migration/introspect.h"

namespace kestrum::cmd {

// An empty `url` falls back to DATABASE_URL, and an empty variable counts as unset.
int HandlePull(const std::string& url) {
  std::string dsn = url;
  if (dsn.empty()) {
    const char* env = std::getenv("DATABASE_URL");
    // A std::string must not be built from a null pointer, which getenv returns for an unset
    // variable.
    dsn = env == nullptr ? "" : env;
  }
  if (dsn.empty()) {
    WriteAll(STDERR_FILENO, "Usage: kestrum pull [database-url] (or set DATABASE_URL)\n");
    return 1;
  }
  Context ctx;
  std::unique_ptr<connector::Connector> conn = connector::NewPostgresConnector(dsn, {});
  if (Status st = conn->Connect(ctx); !st) {
    WriteAll(STDERR_FILENO, "Database connection error: " + st.error().message() + "\n");
    return 1;
  }
  // The connection is closed before the result is tested, so that success and failure share one
  // Disconnect.
  Result<migration::PulledSchema> pulled = migration::PullSchema(ctx, *conn);
  (void)conn->Disconnect(ctx);
  if (!pulled) {
    WriteAll(STDERR_FILENO, "Pull error: " + pulled.error().message() + "\n");
    return 1;
  }
  // Warnings go to standard error, so redirected output holds only schema text; they do not change
  // the exit status.
  std::string warnings;
  for (const std::string& w : pulled->warnings) warnings.append("warning: ").append(w).append("\n");
  WriteAll(STDERR_FILENO, warnings);
  WriteAll(STDOUT_FILENO, pulled->schema);
  return 0;
}

}  // namespace kestrum::cmd
