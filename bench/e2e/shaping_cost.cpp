/*
 * Times two ways of turning the same result into JSON and reports the median of each stage. Each
 * repetition runs the engine's stages one after another and then the direct writer, all on the
 * calling thread, since the clock counts that thread's CPU time alone. The texts of the last
 * repetition are compared at the end.
 */
#include "shaping_cost.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "common/json.h"
#include "connector/scan.h"
#include "row_json.h"

namespace kestrum::bench {

namespace bj = boost::json;

namespace {

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count takes the upper middle value: four samples give index 2.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

ShapingCost MeasureShaping(const PGresult* res, int reps) {
  ShapingCost c;
  c.rows = static_cast<std::size_t>(PQntuples(res));
  std::vector<double> scan, write, copy, release, direct;
  std::string engineText, directText;
  for (int i = 0; i < reps; ++i) {
    double t0 = threadCpuMs();
    auto scanned = connector::ScanRows(res);
    double t1 = threadCpuMs();
    // A failed scan returns with only the row count set, so sameText stays false.
    if (!scanned) return c;
    bj::value rows(std::move(scanned->rows));
    // As the query handler writes its answer: {"data":<rows>} into a
    // string that grows as it goes.
    std::string out;
    json::JsonWriter w(out);
    w.BeginObject();
    w.Field("data", rows);
    w.EndObject();
    double t2 = threadCpuMs();
    // As the server wraps it into the response line.
    std::string line;
    // The fixed wrapper text is 35 bytes, so the appends below need no further allocation.
    line.reserve(40 + out.size());
    line.append(R"({"jsonrpc":"2.0","id":1,"result":)").append(out).append("}\n");
    double t3 = threadCpuMs();
    // Drops the row tree here, between two clock readings, rather than at the end of the scope
    // where it would go unmeasured.
    rows = nullptr;
    double t4 = threadCpuMs();
    scan.push_back(t1 - t0);
    write.push_back(t2 - t1);
    copy.push_back(t3 - t2);
    release.push_back(t4 - t3);
    // Cuts off the 8 bytes of {"data": and the closing brace: the 11-byte {"data":[]} leaves the 2
    // bytes [].
    engineText = out.substr(8, out.size() - 9);

    double d0 = threadCpuMs();
    std::string text;
    // The writer is built inside the timed span, so sorting and quoting the keys counts towards
    // the direct cost.
    RowJsonWriter(res).WriteArray(text);
    double d1 = threadCpuMs();
    direct.push_back(d1 - d0);
    directText = std::move(text);
  }
  c.bytes = directText.size();
  c.scanMs = medianOf(scan);
  c.writeMs = medianOf(write);
  c.lineCopyMs = medianOf(copy);
  c.freeMs = medianOf(release);
  c.directMs = medianOf(direct);
  c.sameText = engineText == directText;
  return c;
}

}  // namespace kestrum::bench
