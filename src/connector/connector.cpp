#include "connector/connector.h"

#include <utility>

#include "common/json.h"

namespace kestrum::connector {

Result<int64_t> WriteRowsJson(const QueryResult& r, JsonRows shape, std::string& out) {
  const std::size_t mark = out.size();
  json::JsonWriter w(out);
  int64_t written = 0;
  if (shape == JsonRows::kFirst) {
    if (r.rows.empty()) {
      w.Null();
    } else {
      w.Value(r.rows[0]);
      written = 1;
    }
  } else {
    w.Value(r.rows);
    written = static_cast<int64_t>(r.rows.size());
  }
  if (w.failed()) {
    out.resize(mark);
    return Error("marshal error", ErrorKind::kMarshal);
  }
  return written;
}

Result<int64_t> Tx::QueryJson(const Context& ctx, std::string_view sql, const Args& args,
                              JsonRows shape, std::string& out) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  return WriteRowsJson(r, shape, out);
}

Result<int64_t> Connector::QueryJson(const Context& ctx, std::string_view sql, const Args& args,
                                     JsonRows shape, std::string& out) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  return WriteRowsJson(r, shape, out);
}

}  // namespace kestrum::connector
