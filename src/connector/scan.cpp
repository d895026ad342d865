#include "connector/scan.h"

#include <string>
#include <string_view>
#include <vector>

#include "connector/value_conversion.h"

namespace kestrum::connector {

namespace {

constexpr std::size_t kMaxQuotedValue = 64;

std::string quoteForMessage(std::string_view text) {
  std::string q = "\"";
  if (text.size() > kMaxQuotedValue) q.append(text.substr(0, kMaxQuotedValue)).append("...");
  else q.append(text);
  q.push_back('"');
  return q;
}

Error conversionError(ConvertStatus st, std::string_view column, std::string_view text) {
  if (st == ConvertStatus::kOutOfRange) {
    return Error("column \"" + std::string(column) + "\": value " + quoteForMessage(text) +
                     " has no RFC 3339 form (year outside 0000-9999)",
                 ErrorKind::kMarshal);
  }
  return Error("column \"" + std::string(column) + "\": cannot convert value " +
                   quoteForMessage(text),
               ErrorKind::kScan);
}

}  // namespace

Result<QueryResult> ScanRows(const PGresult* res, std::size_t maxRows) {
  QueryResult out;
  const int ncols = PQnfields(res);
  const int ntuples = PQntuples(res);
  out.columns.reserve(static_cast<std::size_t>(ncols));
  std::vector<ValueKind> kinds;
  std::vector<std::string_view> names;
  kinds.reserve(static_cast<std::size_t>(ncols));
  names.reserve(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    names.emplace_back(PQfname(res, c));
    kinds.push_back(KindForOid(PQftype(res, c)));
    out.columns.emplace_back(names.back());
  }

  const std::size_t n = std::min(static_cast<std::size_t>(ntuples), maxRows);
  out.rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const int row = static_cast<int>(r);
    bj::object& obj = out.rows.emplace_back(bj::object_kind).get_object();
    obj.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      // A repeated name finds the earlier slot, which the later column
      // then overwrites.
      bj::value& slot = obj.emplace(names[c], nullptr).first->value();
      if (PQgetisnull(res, row, c)) {
        slot = nullptr;
        continue;
      }
      std::string_view text(PQgetvalue(res, row, c),
                            static_cast<std::size_t>(PQgetlength(res, row, c)));
      ConvertStatus st = ConvertValue(kinds[c], text, slot);
      if (st != ConvertStatus::kOk) return conversionError(st, names[c], text);
    }
  }
  out.count = static_cast<int64_t>(out.rows.size());
  return out;
}

}  // namespace kestrum::connector
