#include "connector/scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "common/side_worker.h"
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
    return json::MarshalError("column \"" + std::string(column) + "\": value " +
                              quoteForMessage(text) +
                              " has no RFC 3339 form (year outside 0000-9999)");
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

namespace {

// One member of the written row objects: a distinct column name with its
// key text (quoted, colon included) and the result column it takes its
// value from (the last of that name).
struct JsonColumn {
  std::string name;
  int col = 0;
  ValueKind kind = ValueKind::kText;
  std::string key;
};

std::vector<JsonColumn> jsonColumns(const PGresult* res) {
  const int ncols = PQnfields(res);
  std::vector<JsonColumn> cols;
  cols.reserve(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    cols.push_back({PQfname(res, c), c, KindForOid(PQftype(res, c)), {}});
  }
  // Stable, so that among equal names the later column comes last and wins.
  std::stable_sort(cols.begin(), cols.end(),
                   [](const JsonColumn& a, const JsonColumn& b) { return a.name < b.name; });
  std::vector<JsonColumn> out;
  out.reserve(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i + 1 < cols.size() && cols[i + 1].name == cols[i].name) continue;
    out.push_back(std::move(cols[i]));
  }
  for (JsonColumn& c : out) {
    json::AppendQuoted(c.key, c.name);
    c.key.push_back(':');
  }
  return out;
}

// Whether a float's text is in plain decimal form: -?digits(.digits)?.
// The server writes such text only for values from 1e-4 up to 1e15, and
// then either as the shortest text that reads back as the same value or
// (extra_float_digits <= 0) with at most 15 significant digits, which no
// shorter text reads back as; either way it is what AppendDouble writes
// for the value read back, so it can be copied as it is.
bool isPlainDecimal(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  const std::size_t intStart = i;
  while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == intStart) return false;
  if (i < n && t[i] == '.') {
    const std::size_t fracStart = ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == fracStart) return false;
  }
  return i == n;
}

// Whether `t` is -?[0-9]{1,18}.
bool isShortInteger(std::string_view t) {
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const std::size_t digits = t.size() - i;
  if (digits == 0 || digits > 18) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Appends one non-NULL value. Sets `unwritable` for NaN and infinities,
// which ScanRows keeps and the JSON writer then refuses: the caller names
// them in the error once the whole result is converted.
ConvertStatus appendValue(ValueKind kind, std::string_view text, std::string& out,
                          bool& unwritable) {
  switch (kind) {
    case ValueKind::kText:
      json::AppendQuoted(out, text);
      return ConvertStatus::kOk;
    case ValueKind::kBool:
      if (text == "t") out.append("true");
      else if (text == "f") out.append("false");
      else return ConvertStatus::kMalformed;
      return ConvertStatus::kOk;
    case ValueKind::kInt: {
      // The server's integer text is already the form the writer prints.
      // Up to 18 digits it fits int64 whatever they are; longer text is
      // read to check its range.
      if (isShortInteger(text)) {
        out.append(text);
        return ConvertStatus::kOk;
      }
      int64_t v = 0;
      ConvertStatus st = ParseIntText(text, &v);
      if (st == ConvertStatus::kOk) out.append(text);
      return st;
    }
    case ValueKind::kFloat: {
      if (isPlainDecimal(text)) {
        out.append(text);
        return ConvertStatus::kOk;
      }
      double v = 0;
      ConvertStatus st = ParseFloatText(text, &v);
      if (st != ConvertStatus::kOk) return st;
      if (!json::AppendDouble(out, v)) {
        unwritable = true;
        out.append("null");
      }
      return ConvertStatus::kOk;
    }
    case ValueKind::kDate:
    case ValueKind::kTimestamp:
    case ValueKind::kTimestampTz:
    case ValueKind::kTime:
    case ValueKind::kTimeTz: {
      char buf[kMaxRfc3339Len];
      std::size_t n = 0;
      ConvertStatus st = ConvertTemporal(kind, text, buf, &n);
      if (st != ConvertStatus::kOk) return st;
      // RFC 3339 text is digits and "-:.+TZ": nothing to escape.
      out.push_back('"');
      out.append(buf, n);
      out.push_back('"');
      return ConvertStatus::kOk;
    }
    case ValueKind::kBytea: {
      std::string scratch;
      std::string_view hex;
      ConvertStatus st = ByteaHexForm(text, scratch, &hex);
      if (st == ConvertStatus::kOk) json::AppendQuoted(out, hex);
      return st;
    }
    default: {
      // Arrays: their elements converted as single values, then written.
      bj::value v;
      ConvertStatus st = ConvertValue(kind, text, v);
      if (st != ConvertStatus::kOk) return st;
      json::JsonWriter w(out);
      w.Value(v);
      if (w.failed()) unwritable = true;
      return ConvertStatus::kOk;
    }
  }
}

// What the error names for a float value without a JSON form.
std::string unwritableValue(std::string_view column, std::string_view text) {
  return "column \"" + std::string(column) + "\": " + std::string(text) +
         " cannot be written as JSON";
}

// Appends the members of columns [from, to) of row `r`, comma-separated,
// with no comma at either end. On a conversion fault returns the error
// (`out` then holds part of the row). The first value that cannot be
// written is described in `unwritable` (left as it is when not empty).
Status appendMembers(const PGresult* res, int r, const std::vector<JsonColumn>& cols,
                     std::size_t from, std::size_t to, std::string& out, std::string& unwritable) {
  for (std::size_t i = from; i < to; ++i) {
    const JsonColumn& c = cols[i];
    if (i > from) out.push_back(',');
    out.append(c.key);
    if (PQgetisnull(res, r, c.col)) {
      out.append("null");
      continue;
    }
    std::string_view text(PQgetvalue(res, r, c.col),
                          static_cast<std::size_t>(PQgetlength(res, r, c.col)));
    bool bad = false;
    ConvertStatus st = appendValue(c.kind, text, out, bad);
    if (st != ConvertStatus::kOk) return conversionError(st, c.name, text);
    if (bad && unwritable.empty()) unwritable = unwritableValue(c.name, text);
  }
  return Ok();
}

}  // namespace

namespace {

// Rows [r0, r1) as comma-separated objects onto `out`. The first row
// tells roughly how much room `expect` rows need: one allocation instead
// of repeated regrowth.
Status appendRows(const PGresult* res, const std::vector<JsonColumn>& cols, int r0, int r1,
                  int expect, std::string& out, std::string& unwritable) {
  for (int r = r0; r < r1; ++r) {
    const std::size_t rowStart = out.size();
    if (r > r0) out.push_back(',');
    out.push_back('{');
    KS_TRY(appendMembers(res, r, cols, 0, cols.size(), out, unwritable));
    out.push_back('}');
    if (r == r0 && expect > 1) {
      out.reserve(out.size() +
                  (out.size() - rowStart + 1) * static_cast<std::size_t>(expect - 1) * 9 / 8 + 1);
    }
  }
  return Ok();
}

// How a result of `rows` rows of `cols` values is converted: in one pass
// (parts == 1) or in `parts` runs of `per` rows (the last may be short),
// shared with the side worker.
struct Runs {
  int parts = 1;
  int per = 0;
  int begin(int i) const { return i * per; }
  int end(int i, int rows) const { return std::min(rows, (i + 1) * per); }
};

Runs planRuns(int rows, std::size_t cols) {
  Runs r;
  r.per = rows;
  if (static_cast<std::size_t>(rows) * cols < kSplitFields || rows < 2) return r;
  r.parts = std::min(kSplitParts, rows);
  r.per = (rows + r.parts - 1) / r.parts;
  r.parts = (rows + r.per - 1) / r.per;
  return r;
}

// What the side worker converted in a shared conversion, and how.
template <class Out>
struct HelperRuns {
  std::vector<Out> out;
  std::vector<Status> status;
  std::vector<std::string> unwritable;
  explicit HelperRuns(int parts)
      : out(static_cast<std::size_t>(parts)),
        status(static_cast<std::size_t>(parts), Ok()),
        unwritable(static_cast<std::size_t>(parts)) {}
};

}  // namespace

Result<int64_t> ScanRowsJson(const PGresult* res, JsonRows shape, std::string& out) {
  const std::vector<JsonColumn> cols = jsonColumns(res);
  const int ntuples = PQntuples(res);
  const int n = shape == JsonRows::kFirst ? std::min(ntuples, 1) : ntuples;
  const std::size_t mark = out.size();
  std::string unwritable;

  if (shape == JsonRows::kFirst && n == 0) {
    out.append("null");
    return int64_t{0};
  }
  if (shape == JsonRows::kAll) out.push_back('[');
  Status st = Ok();
  const Runs runs = planRuns(n, cols.size());
  if (runs.parts == 1) {
    st = appendRows(res, cols, 0, n, n, out, unwritable);
  } else {
    // A large result is converted in runs, as in ScanRowPieces.
    HelperRuns<std::string> helper(runs.parts);
    const SideWorker::Split split =
        SideWorker::Instance().Share(static_cast<std::size_t>(runs.parts), [&](std::size_t i,
                                                                              bool onHelper) {
          const int p = static_cast<int>(i);
          const int r0 = runs.begin(p), r1 = runs.end(p, n);
          if (onHelper) {
            helper.status[i] =
                appendRows(res, cols, r0, r1, r1 - r0, helper.out[i], helper.unwritable[i]);
            return static_cast<bool>(helper.status[i]);
          }
          if (p > 0) out.push_back(',');
          st = appendRows(res, cols, r0, r1, p == 0 ? n : 0, out, unwritable);
          return static_cast<bool>(st);
        });
    for (std::size_t i = split.helperBegin; st && i < helper.out.size(); ++i) {
      st = std::move(helper.status[i]);
      if (i > 0) out.push_back(',');
      out.append(helper.out[i]);
      if (unwritable.empty()) unwritable = std::move(helper.unwritable[i]);
    }
  }
  if (!st) {
    out.resize(mark);
    return std::move(st).error();
  }
  if (shape == JsonRows::kAll) out.push_back(']');
  if (!unwritable.empty()) {
    out.resize(mark);
    return json::MarshalError(unwritable);
  }
  return static_cast<int64_t>(n);
}

namespace {

// What ScanRowPieces works out once per result.
struct PiecesPlan {
  std::vector<JsonColumn> cols;     // written columns, in key order
  std::vector<std::size_t> segEnd;  // segment j ends before cols[segEnd[j]]
  std::vector<int> keyCol;          // result column of each key, -1 if none
};

// Rows [r0, r1) onto `out`: their cuts (offsets into out.text, without
// the closing one) and key values. The first row tells roughly how much
// text `expect` rows need.
Status appendPieces(const PGresult* res, const PiecesPlan& plan, int r0, int r1, int expect,
                    RowPieces& out, std::string& unwritable) {
  const std::size_t n = plan.segEnd.size();
  for (int r = r0; r < r1; ++r) {
    const std::size_t rowStart = out.text.size();
    // Segment j holds columns [segEnd[j-1], segEnd[j]); the last runs to
    // the end.
    for (std::size_t j = 0; j <= n; ++j) {
      out.cuts.push_back(out.text.size());
      const std::size_t from = j == 0 ? 0 : plan.segEnd[j - 1];
      const std::size_t to = j == n ? plan.cols.size() : plan.segEnd[j];
      KS_TRY(appendMembers(res, r, plan.cols, from, to, out.text, unwritable));
    }
    for (int c : plan.keyCol) {
      bj::value& v = out.keys.emplace_back(nullptr);
      if (c < 0 || PQgetisnull(res, r, c)) continue;
      std::string_view text(PQgetvalue(res, r, c),
                            static_cast<std::size_t>(PQgetlength(res, r, c)));
      ConvertStatus st = ConvertValue(KindForOid(PQftype(res, c)), text, v);
      if (st != ConvertStatus::kOk) return conversionError(st, PQfname(res, c), text);
    }
    if (r == r0 && expect > 1) {
      out.text.reserve(rowStart +
                       (out.text.size() - rowStart + 1) * static_cast<std::size_t>(expect) * 9 / 8);
    }
  }
  return Ok();
}

PiecesPlan makePlan(const PGresult* res, const PiecesSpec& spec) {
  PiecesPlan plan;
  plan.cols = jsonColumns(res);
  std::erase_if(plan.cols, [&](const JsonColumn& c) {
    return std::binary_search(spec.names.begin(), spec.names.end(), c.name);
  });
  // Where each segment ends: before the first column sorting after the
  // name that closes it.
  const std::size_t n = spec.names.size();
  plan.segEnd.resize(n);
  for (std::size_t j = 0, i = 0; j < n; ++j) {
    while (i < plan.cols.size() && plan.cols[i].name < spec.names[j]) ++i;
    plan.segEnd[j] = i;
  }
  const int ncols = PQnfields(res);
  plan.keyCol.assign(spec.keyColumns.size(), -1);
  for (std::size_t k = 0; k < spec.keyColumns.size(); ++k) {
    for (int c = 0; c < ncols; ++c) {
      if (spec.keyColumns[k] == PQfname(res, c)) plan.keyCol[k] = c;
    }
  }
  return plan;
}

}  // namespace

Result<RowPieces> ScanRowPieces(const PGresult* res, const PiecesSpec& spec) {
  const PiecesPlan plan = makePlan(res, spec);
  const std::size_t n = spec.names.size();
  RowPieces out;
  const int ntuples = PQntuples(res);
  out.rows = ntuples;
  out.segmentsPerRow = n + 1;
  out.cuts.reserve(static_cast<std::size_t>(ntuples) * out.segmentsPerRow + 1);
  out.keys.reserve(static_cast<std::size_t>(ntuples) * plan.keyCol.size());
  std::string unwritable;

  const Runs runs = planRuns(ntuples, plan.cols.size());
  if (runs.parts == 1) {
    KS_TRY(appendPieces(res, plan, 0, ntuples, ntuples, out, unwritable));
  } else {
    // A large result is converted in runs of rows shared with the side
    // worker; the caller's runs go straight into `out`, the helper's are
    // appended after. The first fault in row order is the one reported,
    // as in a single pass.
    HelperRuns<RowPieces> helper(runs.parts);
    Status st = Ok();
    const SideWorker::Split split = SideWorker::Instance().Share(
        static_cast<std::size_t>(runs.parts), [&](std::size_t i, bool onHelper) {
          const int p = static_cast<int>(i);
          const int r0 = runs.begin(p), r1 = runs.end(p, ntuples);
          if (onHelper) {
            RowPieces& part = helper.out[i];
            part.cuts.reserve(static_cast<std::size_t>(r1 - r0) * out.segmentsPerRow);
            part.keys.reserve(static_cast<std::size_t>(r1 - r0) * plan.keyCol.size());
            helper.status[i] =
                appendPieces(res, plan, r0, r1, r1 - r0, part, helper.unwritable[i]);
            return static_cast<bool>(helper.status[i]);
          }
          st = appendPieces(res, plan, r0, r1, p == 0 ? ntuples : 0, out, unwritable);
          return static_cast<bool>(st);
        });
    KS_TRY(std::move(st));
    for (std::size_t i = split.helperBegin; i < helper.out.size(); ++i) {
      KS_TRY(std::move(helper.status[i]));
      RowPieces& part = helper.out[i];
      const std::size_t base = out.text.size();
      out.text.append(part.text);
      for (std::size_t c : part.cuts) out.cuts.push_back(base + c);
      out.keys.insert(out.keys.end(), std::make_move_iterator(part.keys.begin()),
                      std::make_move_iterator(part.keys.end()));
      if (unwritable.empty()) unwritable = std::move(helper.unwritable[i]);
    }
  }
  out.cuts.push_back(out.text.size());
  if (!unwritable.empty()) return json::MarshalError(unwritable);
  return out;
}


struct JsonStream::State {
  JsonRows shape;
  std::string& out;
  std::size_t mark;
  std::vector<JsonColumn> cols;
  bool planned = false;
  int64_t rows = 0;
  Status status = Ok();
  std::string unwritable;
  bool finished = false;
};

JsonStream::JsonStream(JsonRows shape, std::string& out)
    : s_(new State{shape, out, out.size(), {}, false, 0, Ok(), {}, false}) {}

JsonStream::~JsonStream() {
  // Rows of a statement that failed later (or was never finished) are not
  // left behind.
  if (!s_->finished) s_->out.resize(s_->mark);
}

bool JsonStream::Row(const PGresult* res) {
  State& s = *s_;
  if (!s.status) return false;
  int n = PQntuples(res);
  if (s.shape == JsonRows::kFirst) {
    // The first row alone is written; the rest are read and dropped.
    if (s.rows > 0) return false;
    n = std::min(n, 1);
  }
  if (n == 0) return true;
  if (!s.planned) {
    s.cols = jsonColumns(res);
    s.planned = true;
    if (s.shape == JsonRows::kAll) s.out.push_back('[');
  }
  if (s.rows > 0) s.out.push_back(',');
  s.status = appendRows(res, s.cols, 0, n, 0, s.out, s.unwritable);
  s.rows += n;
  return static_cast<bool>(s.status) && s.shape == JsonRows::kAll;
}

Result<int64_t> JsonStream::Finish(const PGresult* last) {
  State& s = *s_;
  s.finished = true;  // from here on `out` is as ScanRowsJson leaves it
  if (!s.planned) return ScanRowsJson(last, s.shape, s.out);
  if (s.status && PQntuples(last) > 0) (void)Row(last);
  if (!s.status) {
    s.out.resize(s.mark);
    return std::move(s.status).error();
  }
  if (s.shape == JsonRows::kAll) s.out.push_back(']');
  if (!s.unwritable.empty()) {
    s.out.resize(s.mark);
    return json::MarshalError(s.unwritable);
  }
  return s.rows;
}

struct PiecesStream::State {
  const PiecesSpec& spec;
  PiecesPlan plan;
  bool planned = false;
  RowPieces out;
  Status status = Ok();
  std::string unwritable;
};

PiecesStream::PiecesStream(const PiecesSpec& spec) : s_(new State{spec, {}, false, {}, Ok(), {}}) {
  s_->out.segmentsPerRow = spec.names.size() + 1;
}

PiecesStream::~PiecesStream() = default;

bool PiecesStream::Row(const PGresult* res) {
  State& s = *s_;
  if (!s.status) return false;
  if (!s.planned) {
    s.plan = makePlan(res, s.spec);
    s.planned = true;
  }
  const int n = PQntuples(res);
  s.status = appendPieces(res, s.plan, 0, n, 0, s.out, s.unwritable);
  s.out.rows += n;
  return static_cast<bool>(s.status);
}

Result<RowPieces> PiecesStream::Finish(const PGresult* last) {
  State& s = *s_;
  KS_TRY(std::move(s.status));
  if (!s.planned) return ScanRowPieces(last, s.spec);
  if (PQntuples(last) > 0 && !Row(last)) return std::move(s.status).error();
  s.out.cuts.push_back(s.out.text.size());
  if (!s.unwritable.empty()) return json::MarshalError(s.unwritable);
  return std::move(s.out);
}

}  // namespace kestrum::connector
