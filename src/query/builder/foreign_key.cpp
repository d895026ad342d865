/*
 * Resolves the key behind a relation field: it finds the target model by name in the schema, then
 * looks up the "fields" names in the owning model and the "references" names in the target. The
 * result holds pointers into the schema, model and field passed in, so it must not outlive them.
 */
#include "query/builder/foreign_key.h"

#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

std::optional<ForeignKey> ForeignKeyOf(const schema::Schema& s, const schema::Model& m,
                                       const schema::Field& f) {
  if (!f.type.isModel || f.isList) return std::nullopt;
  const schema::FieldAttribute* rel = nullptr;
  for (const auto& a : f.attributes) {
    if (a.name == "relation") {
      rel = &a;
      break;
    }
  }
  if (rel == nullptr) return std::nullopt;
  auto fieldsIt = rel->args.find("fields");
  auto refsIt = rel->args.find("references");
  if (fieldsIt == rel->args.end() || refsIt == rel->args.end()) return std::nullopt;
  ForeignKey fk{nullptr, {}, {}, rel};
  for (const auto& candidate : s.models) {
    if (candidate.name == f.type.name) {
      fk.target = &candidate;
      break;
    }
  }
  if (fk.target == nullptr) return std::nullopt;
  // Each side is resolved on its own, so a name that matches nothing shortens only its own list.
  for (const auto& name : ToStringSlice(fieldsIt->second)) {
    if (const auto* lf = findField(m, name)) fk.local.push_back(lf);
  }
  for (const auto& name : ToStringSlice(refsIt->second)) {
    if (const auto* rf = findField(*fk.target, name)) fk.referenced.push_back(rf);
  }
  if (fk.local.empty() || fk.referenced.empty()) return std::nullopt;
  return fk;
}

}  // namespace kestrum::builder::detail
