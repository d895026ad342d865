// Ordering tables for creation so that referenced tables come first.
#include "query/builder/build_context.h"
#include "query/builder/foreign_key.h"

namespace kestrum::builder {

std::vector<const schema::Model*> OrderModelsForCreate(const schema::Schema& s) {
  const std::size_t n = s.models.size();
  // deps[i]: indexes of the other models that model i's foreign keys name.
  std::vector<std::vector<std::size_t>> deps(n);
  for (std::size_t i = 0; i < n; ++i) {
    const schema::Model& m = s.models[i];
    for (const auto& f : m.fields) {
      auto fk = detail::ForeignKeyOf(s, m, f);
      if (!fk || fk->target == &m) continue;  // self-references need no order
      deps[i].push_back(static_cast<std::size_t>(fk->target - s.models.data()));
    }
  }
  // Repeatedly place the first model, in declaration order, whose
  // references are all placed; when none is ready (a cycle), place the
  // first unplaced one, so the walk always ends.
  std::vector<const schema::Model*> order;
  order.reserve(n);
  std::vector<bool> placed(n, false);
  while (order.size() < n) {
    std::size_t pick = n;
    std::size_t firstUnplaced = n;
    for (std::size_t i = 0; i < n && pick == n; ++i) {
      if (placed[i]) continue;
      if (firstUnplaced == n) firstUnplaced = i;
      bool ready = true;
      for (std::size_t d : deps[i]) {
        if (!placed[d]) {
          ready = false;
          break;
        }
      }
      if (ready) pick = i;
    }
    if (pick == n) pick = firstUnplaced;
    placed[pick] = true;
    order.push_back(&s.models[pick]);
  }
  return order;
}

}  // namespace kestrum::builder
