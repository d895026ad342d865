/*
 * Turns a libpq result into JSON text in two phases. The constructor fixes, once per result, how
 * each column is converted and in which order the members come; the row writers then walk that
 * plan and append to the caller's string. Text appended before a failure stays there, so a false
 * return means the string must be discarded. The result is borrowed and has to outlive the writer.
 */
#include "row_json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/json.h"

namespace kestrum::bench {

namespace {

// Type OIDs of the column types the benchmark schema uses.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTimestampOid = 1114;

}  // namespace

RowJsonWriter::RowJsonWriter(const PGresult* res, std::vector<std::string> extraKeys) : res_(res) {
  const int ncols = PQnfields(res);
  struct Named {
    std::string name;
    int column;
    int extra;
  };
  std::vector<Named> named;
  // kinds_ gets one entry per column in result order, because writeValue indexes it by column
  // number; only members_ is sorted.
  for (int c = 0; c < ncols; ++c) {
    named.push_back({PQfname(res, c), c, -1});
    switch (PQftype(res, c)) {
      case kBoolOid: kinds_.push_back(Kind::kBool); break;
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid: kinds_.push_back(Kind::kInt); break;
      case kFloat4Oid:
      case kFloat8Oid: kinds_.push_back(Kind::kFloat); break;
      case kTimestampOid: kinds_.push_back(Kind::kTimestamp); break;
      default: kinds_.push_back(Kind::kText); break;
    }
  }
  for (std::size_t k = 0; k < extraKeys.size(); ++k) {
    named.push_back({std::move(extraKeys[k]), -1, static_cast<int>(k)});
  }
  // Being stable, the sort leaves equal names in the order they were added: columns by position,
  // then extra keys.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.name < b.name; });
  for (auto& n : named) {
    Member m;
    json::AppendQuoted(m.quotedKey, n.name);
    m.quotedKey.push_back(':');
    m.column = n.column;
    m.extra = n.extra;
    members_.push_back(std::move(m));
  }
}

bool RowJsonWriter::writeValue(std::string& out, int row, int column) const {
  // This must come before the value is read: libpq returns an empty string for a null, which looks
  // the same as empty text.
  if (PQgetisnull(res_, row, column)) {
    out.append("null");
    return true;
  }
  const char* v = PQgetvalue(res_, row, column);
  const std::size_t n = static_cast<std::size_t>(PQgetlength(res_, row, column));
  switch (kinds_[static_cast<std::size_t>(column)]) {
    case Kind::kInt:
      // The server's integer text is already the JSON form.
      out.append(v, n);
      return true;
    case Kind::kFloat: {
      double d = 0;
      auto [p, ec] = std::from_chars(v, v + n, d);
      // The whole text must be consumed, so a number with trailing characters is refused instead
      // of being cut short.
      if (ec != std::errc() || p != v + n) return false;
      return json::AppendDouble(out, d);
    }
    case Kind::kBool:
      out.append(v[0] == 't' ? "true" : "false");
      return true;
    case Kind::kTimestamp:
      // "YYYY-MM-DD HH:MM:SS[.fff]" -> "YYYY-MM-DDTHH:MM:SS[.fff]Z"; the
      // server already drops trailing zeros of the fraction. Other forms
      // (BC, years past 9999, infinity) do not occur in the data set.
      if (n < 19 || v[10] != ' ' || v[4] != '-') return false;
      out.push_back('"');
      out.append(v, 10);
      out.push_back('T');
      // Skips the space at offset 10. The 19-byte "2024-01-02 03:04:05" gives 10 date bytes, a T
      // and 8 time bytes.
      out.append(v + 11, n - 11);
      out.append("Z\"");
      return true;
    case Kind::kText:
      json::AppendQuoted(out, std::string_view(v, n));
      return true;
  }
  return false;
}

bool RowJsonWriter::WriteArray(std::string& out) const {
  out.push_back('[');
  const int rows = PQntuples(res_);
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out.push_back(',');
    if (!WriteRow(out, r)) return false;
  }
  out.push_back(']');
  return true;
}

int ColumnIndex(const PGresult* res, const char* name) {
  int c = PQfnumber(res, name);
  // PQfnumber returns -1 when no column matches.
  if (c < 0) {
    std::fprintf(stderr, "result has no column %s\n", name);
    std::exit(1);
  }
  return c;
}

}  // namespace kestrum::bench
