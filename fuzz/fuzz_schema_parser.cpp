// Feeds arbitrary bytes through everything a schema meets: Parse, then
// ResolveFieldTypes, Validate, relation resolution and the JSON form. Any
// crash, sanitizer report or broken invariant below is a finding.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "schema/json_form.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace {

using namespace kestrum;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = schema::Parse(input);
  if (!parsed) {
    check(!parsed.error().message().empty());
    return 0;
  }
  schema::Schema& s = *parsed;
  schema::ResolveFieldTypes(s);

  for (const schema::ValidationError& e : schema::Validate(s)) check(!e.Error().empty());

  for (const schema::Model& m : s.models) {
    for (const schema::Field& f : m.fields) {
      // At most one kind per type after resolution.
      check(int(f.type.isScalar) + int(f.type.isEnum) + int(f.type.isModel) <= 1);
      if (!f.type.isModel) continue;
      auto info = m.GetRelationInfo(f.name, s);
      if (info) check(info->targetModel == f.type.name);
    }
  }

  // Parsed numbers are always finite, so the writer never fails, and what
  // it writes is JSON.
  std::string out;
  json::JsonWriter w(out, (size & 1) != 0);
  schema::WriteSchema(w, s);
  check(!w.failed());
  boost::json::parse_options opts;
  opts.max_depth = 4 * schema::kMaxValueDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec, {}, opts);
  check(!ec);
  check(v.is_object());
  return 0;
}
