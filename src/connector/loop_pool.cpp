#include "connector/loop_pool.h"

#include <algorithm>
#include <utility>

#include "connector/conn_settings.h"
#include "connector/loop_connection.h"
#include "connector/pool.h"

namespace kestrum::connector {

Result<std::unique_ptr<LoopPool>> LoopPool::Create(event_loop::EventLoop& loop, std::string dsn,
                                                   PoolConfig cfg) {
  KS_ASSIGN_OR_RETURN(ConnSettings parsed, ParseConnSettings(std::move(dsn)));
  auto settings = std::make_shared<const ConnSettings>(std::move(parsed));
  return std::unique_ptr<LoopPool>(new LoopPool(loop, std::move(settings), cfg.Applied()));
}

LoopPool::LoopPool(event_loop::EventLoop& loop, std::shared_ptr<const ConnSettings> settings,
                   PoolConfig cfg)
    : loop_(loop), settings_(std::move(settings)), cfg_(cfg) {}

LoopPool::~LoopPool() { Close(); }

void LoopPool::Close() {
  closed_ = true;
  // Taken out first: completions run while the connections go and may
  // submit again, which the closed pool refuses.
  std::vector<std::unique_ptr<LoopConnection>> conns;
  conns.swap(conns_);
  conns.clear();
}

std::size_t LoopPool::PendingCount() const {
  std::size_t n = 0;
  for (const auto& c : conns_) n += c->Pending();
  return n;
}

std::vector<int> LoopPool::BackendPids() const {
  std::vector<int> pids;
  for (const auto& c : conns_) pids.push_back(c->BackendPid());
  return pids;
}

LoopConnection& LoopPool::pick() {
  LoopConnection* least = nullptr;
  for (const auto& c : conns_) {
    if (c->state() == LoopConnection::State::kLost) continue;
    if (c->Pending() == 0) return *c;
    if (least == nullptr || c->Pending() < least->Pending()) least = c.get();
  }
  if (least != nullptr && static_cast<int64_t>(conns_.size()) >= cfg_.maxOpenConns) return *least;
  conns_.push_back(std::make_unique<LoopConnection>(
      loop_, settings_, [this, alive = std::weak_ptr<int>(alive_)](LoopConnection& c) {
        if (!alive.expired()) dropLost(c);
      }));
  return *conns_.back();
}

void LoopPool::dropLost(LoopConnection& c) {
  // Destroyed once the loss has run its course: the hook runs within the
  // connection's own call stack.
  auto it = std::find_if(conns_.begin(), conns_.end(),
                         [&c](const std::unique_ptr<LoopConnection>& p) { return p.get() == &c; });
  if (it == conns_.end()) return;
  std::shared_ptr<LoopConnection> gone(std::move(*it));
  conns_.erase(it);
  loop_.Defer([gone] {});
}

void LoopPool::Submit(LoopStatement st, LoopCompletion done) {
  if (closed_) {
    done(Pool::ClosedError());
    return;
  }
  pick().Submit(std::move(st), std::move(done));
}

}  // namespace kestrum::connector
