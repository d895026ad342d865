#include "connector/connector.h"

#include <algorithm>
#include <utility>
#include <vector>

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
    return w.Failure();
  }
  return written;
}

Result<RowPieces> PiecesFromRows(const QueryResult& r, const PiecesSpec& spec) {
  RowPieces out;
  out.rows = static_cast<int64_t>(r.rows.size());
  out.segmentsPerRow = spec.names.size() + 1;
  out.cuts.reserve(r.rows.size() * out.segmentsPerRow + 1);
  out.keys.reserve(r.rows.size() * spec.keyColumns.size());
  json::JsonWriter w(out.text);
  std::vector<const bj::key_value_pair*> members;
  for (const bj::value& v : r.rows) {
    const bj::object& row = v.as_object();
    members.clear();
    for (const auto& kv : row) {
      std::string_view k(kv.key().data(), kv.key().size());
      if (!std::binary_search(spec.names.begin(), spec.names.end(), k)) members.push_back(&kv);
    }
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key().data(), a->key().size()) <
             std::string_view(b->key().data(), b->key().size());
    });
    std::size_t j = 0;
    bool first = true;
    out.cuts.push_back(out.text.size());
    for (const bj::key_value_pair* kv : members) {
      std::string_view k(kv->key().data(), kv->key().size());
      for (; j < spec.names.size() && spec.names[j] < k; ++j) {
        out.cuts.push_back(out.text.size());
        first = true;
      }
      if (!first) out.text.push_back(',');
      first = false;
      json::AppendQuoted(out.text, k);
      out.text.push_back(':');
      w.Value(kv->value());
    }
    for (; j < spec.names.size(); ++j) out.cuts.push_back(out.text.size());
    for (const std::string& key : spec.keyColumns) {
      const bj::value* kv = row.if_contains(key);
      out.keys.push_back(kv != nullptr ? *kv : bj::value(nullptr));
    }
  }
  out.cuts.push_back(out.text.size());
  if (w.failed()) return w.Failure();
  return out;
}

Result<int64_t> Statements::QueryJson(const Context& ctx, std::string_view sql,
                                      const Args& args, JsonRows shape, std::string& out) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  return WriteRowsJson(r, shape, out);
}

Result<ExecResult> Statements::ExecuteRaw(const Context& ctx, std::string_view sql,
                                          const Args& args) {
  return Execute(ctx, sql, args);
}

Result<QueryResult> Statements::QueryRaw(const Context& ctx, std::string_view sql,
                                         const Args& args) {
  return Query(ctx, sql, args);
}

Result<RowPieces> Statements::QueryPieces(const Context& ctx, std::string_view sql,
                                          const Args& args, const PiecesSpec& spec) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  return PiecesFromRows(r, spec);
}

Result<QueryResult> Statements::QueryRow(const Context& ctx, std::string_view sql,
                                         const Args& args) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  if (r.rows.empty()) return Error("no rows in result set", ErrorKind::kNoRows);
  r.rows.resize(1);
  r.count = 1;
  return r;
}

}  // namespace kestrum::connector
