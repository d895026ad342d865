// The bare-libpq side of each comparison: a fixed set of connections, one
// thread per connection, pulling request numbers from a shared counter
// until all are done. The connections are opened before timing starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pg_conn.h"

namespace kestrum::bench {

struct BareResult {
  bool ok = false;
  std::string error;
  double seconds = 0;
  std::size_t done = 0;
  std::vector<double> latencyMs;  // per request number
  double clientCpuSeconds = 0;    // this process, user + system
};

class BareRunner {
 public:
  // Opens `connections` connections; false (message printed) on failure.
  bool Open(const std::string& conninfo, int connections);
  int connections() const { return static_cast<int>(conns_.size()); }
  PgConn& conn(int i) { return conns_[static_cast<std::size_t>(i)]; }

  // Runs job(conn, i, scratch) for i in [0, total) on the first `threads`
  // connections, one thread each; a job returns an empty string when its
  // answer was right, otherwise the reason (the run then stops). `scratch`
  // is one reusable buffer per thread.
  BareResult Run(std::size_t total, int threads,
                 const std::function<std::string(PgConn&, std::size_t, std::string&)>& job);

 private:
  std::vector<PgConn> conns_;
};

}  // namespace kestrum::bench
