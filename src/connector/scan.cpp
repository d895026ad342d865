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

int64_t AffectedRows(const PGresult* res) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  int64_t v = 0;
  for (; n != nullptr && *n >= '0' && *n <= '9'; ++n) v = v * 10 + (*n - '0');
  return v;
}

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

// Appends the server's text of a json or jsonb value as it is, without
// reading it into a value: the server has checked it, so only the blanks
// between tokens are dropped (compact output), and inside strings the
// characters the writer always escapes ("<", ">", "&", U+2028, U+2029) are
// escaped the same way. Numbers keep the server's spelling, so a numeric
// beyond double precision reaches the client exactly.
void appendJsonText(std::string_view text, std::string& out) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        // An escape is copied whole, so an escaped quote does not end the
        // string.
        out.push_back(c);
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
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
    case ValueKind::kJson:
      appendJsonText(text, out);
      return ConvertStatus::kOk;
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

// What the scanner works out once per result.
struct TextPlan {
  RowShape shape = RowShape::kAll;
  std::vector<JsonColumn> cols;     // written columns, in key order
  std::vector<std::size_t> segEnd;  // kMembers: segment j ends before cols[segEnd[j]]
  std::vector<int> valueCol;        // result column of each kept value, -1 if none
};

TextPlan makePlan(const PGresult* res, const RowTextSpec& spec) {
  TextPlan plan;
  plan.shape = spec.shape;
  plan.cols = jsonColumns(res);
  if (!spec.omit.empty()) {
    std::erase_if(plan.cols, [&](const JsonColumn& c) {
      return std::binary_search(spec.omit.begin(), spec.omit.end(), c.name);
    });
  }
  if (spec.shape == RowShape::kMembers) {
    std::erase_if(plan.cols, [&](const JsonColumn& c) {
      return std::binary_search(spec.cutAt.begin(), spec.cutAt.end(), c.name);
    });
    // Where each segment ends: before the first column sorting after the
    // name that closes it.
    const std::size_t n = spec.cutAt.size();
    plan.segEnd.resize(n);
    for (std::size_t j = 0, i = 0; j < n; ++j) {
      while (i < plan.cols.size() && plan.cols[i].name < spec.cutAt[j]) ++i;
      plan.segEnd[j] = i;
    }
  }
  const int ncols = PQnfields(res);
  plan.valueCol.assign(spec.valueColumns.size(), -1);
  for (std::size_t k = 0; k < spec.valueColumns.size(); ++k) {
    for (int c = 0; c < ncols; ++c) {
      if (spec.valueColumns[k] == PQfname(res, c)) plan.valueCol[k] = c;
    }
  }
  return plan;
}

// Rows [r0, r1) onto `out`: kAll and kFirst write each row's object, a
// comma before every row but the first of the run (and before that one
// too when `follows`: rows were written before it); kMembers writes each
// row's segments and their cuts (without the closing one). Then the rows'
// kept values. The first row tells roughly how much text `expect` rows
// need: one allocation instead of repeated regrowth.
Status appendRows(const PGresult* res, const TextPlan& plan, int r0, int r1, bool follows,
                  int expect, RowPieces& out, std::string& unwritable) {
  const bool framed = plan.shape != RowShape::kMembers;
  const std::size_t n = plan.segEnd.size();
  std::string& text = out.text;
  for (int r = r0; r < r1; ++r) {
    const std::size_t rowStart = text.size();
    if (framed) {
      if (r > r0 || follows) text.push_back(',');
      text.push_back('{');
    }
    // Segment j holds columns [segEnd[j-1], segEnd[j]); the last runs to
    // the end. A framed row is one segment.
    for (std::size_t j = 0; j <= n; ++j) {
      if (!framed) out.cuts.push_back(text.size());
      const std::size_t from = j == 0 ? 0 : plan.segEnd[j - 1];
      const std::size_t to = j == n ? plan.cols.size() : plan.segEnd[j];
      KS_TRY(appendMembers(res, r, plan.cols, from, to, text, unwritable));
    }
    if (framed) text.push_back('}');
    for (int c : plan.valueCol) {
      bj::value& v = out.values.emplace_back(nullptr);
      if (c < 0 || PQgetisnull(res, r, c)) continue;
      std::string_view t(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
      ConvertStatus st = ConvertValue(KindForOid(PQftype(res, c)), t, v);
      if (st != ConvertStatus::kOk) return conversionError(st, PQfname(res, c), t);
    }
    if (r == r0 && expect > 1) {
      text.reserve(text.size() +
                   (text.size() - rowStart + 1) * static_cast<std::size_t>(expect - 1) * 9 / 8 + 1);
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

// The first `n` rows of `res` onto `out` (appendRows), a large result in
// runs of rows shared with the side worker: the caller's runs go straight
// into `out`, the helper's are appended after. The first fault in row
// order is the one reported, as in a single pass.
Status appendAllRows(const PGresult* res, const TextPlan& plan, int n, RowPieces& out,
                     std::string& unwritable) {
  const Runs runs = planRuns(n, plan.cols.size());
  if (runs.parts == 1) return appendRows(res, plan, 0, n, false, n, out, unwritable);
  const std::size_t parts = static_cast<std::size_t>(runs.parts);
  std::vector<RowPieces> helperOut(parts);
  std::vector<Status> helperStatus(parts, Ok());
  std::vector<std::string> helperUnwritable(parts);
  Status st = Ok();
  const SideWorker::Split split =
      SideWorker::Instance().Share(parts, [&](std::size_t i, bool onHelper) {
        const int p = static_cast<int>(i);
        const int r0 = runs.begin(p), r1 = runs.end(p, n);
        if (onHelper) {
          RowPieces& part = helperOut[i];
          part.cuts.reserve(static_cast<std::size_t>(r1 - r0) * (plan.segEnd.size() + 1));
          part.values.reserve(static_cast<std::size_t>(r1 - r0) * plan.valueCol.size());
          helperStatus[i] =
              appendRows(res, plan, r0, r1, p > 0, r1 - r0, part, helperUnwritable[i]);
          return static_cast<bool>(helperStatus[i]);
        }
        st = appendRows(res, plan, r0, r1, p > 0, p == 0 ? n : 0, out, unwritable);
        return static_cast<bool>(st);
      });
  KS_TRY(std::move(st));
  for (std::size_t i = split.helperBegin; i < parts; ++i) {
    KS_TRY(std::move(helperStatus[i]));
    RowPieces& part = helperOut[i];
    const std::size_t base = out.text.size();
    out.text.append(part.text);
    for (std::size_t c : part.cuts) out.cuts.push_back(base + c);
    out.values.insert(out.values.end(), std::make_move_iterator(part.values.begin()),
                      std::make_move_iterator(part.values.end()));
    if (unwritable.empty()) unwritable = std::move(helperUnwritable[i]);
  }
  return Ok();
}

// Where `out` stood before a read wrote to it, to put it back on error.
struct Mark {
  std::size_t text, cuts, values;
  explicit Mark(const RowPieces& out)
      : text(out.text.size()), cuts(out.cuts.size()), values(out.values.size()) {}
  void restore(RowPieces& out) const {
    out.text.resize(text);
    out.cuts.resize(cuts);
    out.values.resize(values);
  }
};

// Opens the rows' text: the array's bracket, the segment count.
void openText(const RowTextSpec& spec, RowPieces& out) {
  if (spec.shape == RowShape::kAll) out.text.push_back('[');
  if (spec.shape == RowShape::kMembers) out.segmentsPerRow = spec.cutAt.size() + 1;
}

// Closes the rows' text after `rows` rows were written from `mark` on: the
// array's bracket, the closing cut, the row count; or, on a fault (or a
// value that cannot be written), puts `out` back as it was.
Status closeText(const RowTextSpec& spec, const Mark& mark, Status st,
                 const std::string& unwritable, int64_t rows, RowPieces& out) {
  if (st && !unwritable.empty()) st = json::MarshalError(unwritable);
  if (!st) {
    mark.restore(out);
    return st;
  }
  if (spec.shape == RowShape::kAll) out.text.push_back(']');
  if (spec.shape == RowShape::kMembers) out.cuts.push_back(out.text.size());
  out.rows += rows;
  return Ok();
}

}  // namespace

Status ScanText(const PGresult* res, const RowTextSpec& spec, RowPieces& out) {
  const int ntuples = PQntuples(res);
  const int n = spec.shape == RowShape::kFirst ? std::min(ntuples, 1) : ntuples;
  if (spec.shape == RowShape::kFirst && n == 0) {
    out.text.append("null");
    return Ok();
  }
  const Mark mark(out);
  const TextPlan plan = makePlan(res, spec);
  if (spec.shape == RowShape::kMembers) {
    out.cuts.reserve(out.cuts.size() + static_cast<std::size_t>(n) * (spec.cutAt.size() + 1) + 1);
  }
  out.values.reserve(out.values.size() + static_cast<std::size_t>(n) * plan.valueCol.size());
  openText(spec, out);
  std::string unwritable;
  Status st = appendAllRows(res, plan, n, out, unwritable);
  return closeText(spec, mark, std::move(st), unwritable, n, out);
}

struct TextStream::State {
  const RowTextSpec& spec;
  RowPieces& out;
  Mark mark;
  TextPlan plan;
  bool planned = false;
  int64_t rows = 0;
  Status status = Ok();
  std::string unwritable;
  bool finished = false;
};

TextStream::TextStream(const RowTextSpec& spec, RowPieces& out)
    : s_(new State{spec, out, Mark(out), {}, false, 0, Ok(), {}, false}) {}

TextStream::~TextStream() {
  // Rows of a statement that failed later (or was never finished) are not
  // left behind.
  if (!s_->finished) s_->mark.restore(s_->out);
}

bool TextStream::Row(const PGresult* res) {
  State& s = *s_;
  if (!s.status) return false;
  int n = PQntuples(res);
  if (s.spec.shape == RowShape::kFirst) {
    // The first row alone is written; the rest are read and dropped.
    if (s.rows > 0) return false;
    n = std::min(n, 1);
  }
  if (n == 0) return true;
  if (!s.planned) {
    s.plan = makePlan(res, s.spec);
    s.planned = true;
    openText(s.spec, s.out);
  }
  s.status = appendRows(res, s.plan, 0, n, s.rows > 0, 0, s.out, s.unwritable);
  s.rows += n;
  return static_cast<bool>(s.status) && s.spec.shape != RowShape::kFirst;
}

Status TextStream::Finish(const PGresult* last) {
  State& s = *s_;
  s.finished = true;  // from here on `out` is as ScanText leaves it
  if (!s.planned) return ScanText(last, s.spec, s.out);
  if (s.status && PQntuples(last) > 0) (void)Row(last);
  return closeText(s.spec, s.mark, std::move(s.status), s.unwritable, s.rows, s.out);
}

}  // namespace kestrum::connector
