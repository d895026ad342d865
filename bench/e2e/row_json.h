// The bare-libpq side of the JSON comparison: writes the rows of a PGresult
// as the engine writes them on the wire (one object per row, keys in
// ascending byte order, values converted by column type), straight from
// libpq's text values into one output string, with the project's own
// escaping and double formatting (json::AppendQuoted, json::AppendDouble).
//
// This is what a careful hand-written client would do: the key order and
// the quoted keys are worked out once per result, not per row.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::bench {

class RowJsonWriter {
 public:
  // `extraKeys` are members that the caller supplies per row (loaded
  // relations); they take their place among the columns in key order.
  explicit RowJsonWriter(const PGresult* res, std::vector<std::string> extraKeys = {});

  // Appends row `row` as an object. `extra(k, out)` must append the JSON
  // value of extraKeys[k]. False when a value has no JSON form here (an
  // unexpected column text); the output is then incomplete.
  template <class ExtraFn>
  bool WriteRow(std::string& out, int row, ExtraFn&& extra) const {
    out.push_back('{');
    bool first = true;
    for (const Member& m : members_) {
      if (!first) out.push_back(',');
      first = false;
      out.append(m.quotedKey);
      if (m.extra >= 0) {
        extra(m.extra, out);
      } else if (!writeValue(out, row, m.column)) {
        return false;
      }
    }
    out.push_back('}');
    return true;
  }

  bool WriteRow(std::string& out, int row) const {
    return WriteRow(out, row, [](int, std::string&) {});
  }

  // Appends every row as a JSON array.
  bool WriteArray(std::string& out) const;

 private:
  enum class Kind { kText, kInt, kFloat, kBool, kTimestamp };
  struct Member {
    std::string quotedKey;  // "name":
    int column = -1;
    int extra = -1;
  };

  bool writeValue(std::string& out, int row, int column) const;

  const PGresult* res_;
  std::vector<Kind> kinds_;
  std::vector<Member> members_;
};

// The column index of `name` in `res`; aborts the run when it is missing.
int ColumnIndex(const PGresult* res, const char* name);

}  // namespace kestrum::bench
