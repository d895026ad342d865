/*
 * Turns converted query results into JSON text and supplies default forms of the statement calls
 * on top of Execute and Query. QueryJson goes through QueryText, whose default runs Query and
 * hands the result to WriteRowText. That function appends to buffers the caller owns, remembering
 * their lengths at entry so that a failed write can be cut back.
 */
#include "connector/connector.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kestrum::connector {

Status WriteRowText(const QueryResult& r, const RowTextSpec& spec, RowPieces& out) {
  const std::size_t textMark = out.text.size(), cutsMark = out.cuts.size(),
                    valuesMark = out.values.size();
  const bool framed = spec.shape != RowShape::kMembers;
  const std::size_t n =
      spec.shape == RowShape::kFirst ? std::min<std::size_t>(r.rows.size(), 1) : r.rows.size();
  if (spec.shape == RowShape::kFirst && n == 0) {
    out.text.append("null");
    return Ok();
  }
  const std::vector<std::string> noCuts;
  // Framed shapes use an empty list, so a column named in cutAt stays in their text.
  const std::vector<std::string>& cutAt = framed ? noCuts : spec.cutAt;
  if (!framed) {
    out.segmentsPerRow = cutAt.size() + 1;
    out.cuts.reserve(out.cuts.size() + n * out.segmentsPerRow + 1);
  }
  out.values.reserve(out.values.size() + n * spec.valueColumns.size());
  if (spec.shape == RowShape::kAll) out.text.push_back('[');
  json::JsonWriter w(out.text);
  std::vector<const bj::key_value_pair*> members;
  for (std::size_t i = 0; i < n; ++i) {
    const bj::object& row = r.rows[i].as_object();
    members.clear();
    for (const auto& kv : row) {
      std::string_view k(kv.key().data(), kv.key().size());
      if (!std::binary_search(cutAt.begin(), cutAt.end(), k) &&
          !std::binary_search(spec.omit.begin(), spec.omit.end(), k)) {
        members.push_back(&kv);
      }
    }
    // The cut index j only moves forward, so members must be visited in the same ascending byte
    // order as cutAt.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key().data(), a->key().size()) <
             std::string_view(b->key().data(), b->key().size());
    });
    if (framed) {
      if (i > 0) out.text.push_back(',');
      out.text.push_back('{');
    } else {
      out.cuts.push_back(out.text.size());
    }
    std::size_t j = 0;
    bool first = true;
    for (const bj::key_value_pair* kv : members) {
      std::string_view k(kv->key().data(), kv->key().size());
      // Passing a cut name closes the segment before it and suppresses the next comma. With cutAt
      // {b} and one row {a:1, b:2, c:3} on empty text, b is left out, the text becomes "a":1"c":3
      // and the cuts end as 0, 5, 10.
      for (; j < cutAt.size() && cutAt[j] < k; ++j) {
        out.cuts.push_back(out.text.size());
        first = true;
      }
      if (!first) out.text.push_back(',');
      first = false;
      json::AppendQuoted(out.text, k);
      out.text.push_back(':');
      w.Value(kv->value());
    }
    // Cut names after the row's last key still get an entry, giving empty segments. Without them
    // the row would have fewer than segmentsPerRow cuts and Segment would misread later rows.
    for (; j < cutAt.size(); ++j) out.cuts.push_back(out.text.size());
    if (framed) out.text.push_back('}');
    for (const std::string& key : spec.valueColumns) {
      // Looked up in the row itself, not in members, so a column left out of the text can still be
      // kept.
      const bj::value* v = row.if_contains(key);
      out.values.push_back(v != nullptr ? *v : bj::value(nullptr));
    }
  }
  if (spec.shape == RowShape::kAll) out.text.push_back(']');
  // Each row's last segment ends where the next row starts; the last row needs this closing entry.
  if (!framed) out.cuts.push_back(out.text.size());
  if (w.failed()) {
    out.text.resize(textMark);
    out.cuts.resize(cutsMark);
    out.values.resize(valuesMark);
    return w.Failure();
  }
  out.rows += static_cast<int64_t>(n);
  return Ok();
}

Status Statements::QueryText(const Context& ctx, std::string_view sql, const Args& args,
                             const RowTextSpec& spec, RowPieces& out) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  return WriteRowText(r, spec, out);
}

Result<int64_t> Statements::QueryJson(const Context& ctx, std::string_view sql, const Args& args,
                                      RowShape shape, std::string& out) {
  // The caller's text is lent to the read and given back: the rows are
  // written straight after what it holds, with no copy.
  RowPieces rows;
  rows.text = std::move(out);
  Status st = QueryText(ctx, sql, args, RowTextSpec{shape, {}, {}, {}}, rows);
  // The text goes back before the status is checked, so an error does not cost the caller what it
  // held.
  out = std::move(rows.text);
  KS_TRY(std::move(st));
  return rows.rows;
}

Result<ExecResult> Statements::ExecuteRaw(const Context& ctx, std::string_view sql,
                                          const Args& args) {
  return Execute(ctx, sql, args);
}

Result<QueryResult> Statements::QueryRaw(const Context& ctx, std::string_view sql,
                                         const Args& args) {
  return Query(ctx, sql, args);
}

Result<QueryResult> Statements::QueryRow(const Context& ctx, std::string_view sql,
                                         const Args& args) {
  KS_ASSIGN_OR_RETURN(QueryResult r, Query(ctx, sql, args));
  if (r.rows.empty()) return Error("no rows in result set", ErrorKind::kNoRows);
  // Query has already converted the whole result, so this trims what is returned, not what is
  // read; count must follow.
  r.rows.resize(1);
  r.count = 1;
  return r;
}

}  // namespace kestrum::connector

namespace kestrum::connector {

Result<std::unique_ptr<Session>> Connector::OpenSession(const Context&) {
  return Error("this connector cannot open a session of its own");
}

}  // namespace kestrum::connector
