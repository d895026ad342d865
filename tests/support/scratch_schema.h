// A PostgreSQL schema of a test's own on the test database (tests run in
// parallel against one server), made afresh by Create and dropped, with
// every extra schema made through it, by Drop or on destruction. The
// statements run on an administrative connection of its own on the plain
// test URL; url() is the URL whose sessions work in the schema.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/postgres.h"
#include "support/test_database.h"

namespace kestrum::testing {

class ScratchSchema {
 public:
  ScratchSchema() = default;
  ~ScratchSchema() { Drop(); }
  ScratchSchema(const ScratchSchema&) = delete;
  ScratchSchema& operator=(const ScratchSchema&) = delete;

  // Connects to the test database and makes schema `name`, dropping what
  // an earlier run may have left under that name. Needs DatabaseUrl().
  Status Create(std::string name) {
    name_ = std::move(name);
    admin_ = connector::NewPostgresConnector(DatabaseUrl(), {});
    KS_TRY_WRAP(admin_->Connect(ctx_), "connect");
    KS_TRY(exec("DROP SCHEMA IF EXISTS \"" + name_ + "\" CASCADE"));
    return exec("CREATE SCHEMA \"" + name_ + "\"");
  }

  // Makes one more schema, dropped (before this one) by Drop.
  Status CreateExtra(const std::string& name) {
    KS_TRY(exec("CREATE SCHEMA \"" + name + "\""));
    extras_.push_back(name);
    return {};
  }

  const std::string& name() const { return name_; }
  // The test URL whose sessions work in this schema.
  std::string url() const { return WithSearchPath(DatabaseUrl(), name_); }

  // Drops the extra schemas and this one and disconnects; failures are
  // ignored (the server is thrown away at the end of the run anyway).
  void Drop() {
    if (!admin_) return;
    extras_.push_back(name_);
    for (const auto& n : extras_) (void)exec("DROP SCHEMA IF EXISTS \"" + n + "\" CASCADE");
    extras_.clear();
    (void)admin_->Disconnect(ctx_);
    admin_.reset();
  }

 private:
  Status exec(const std::string& sql) {
    auto r = admin_->Execute(ctx_, sql, {});
    if (!r) return std::move(r).error().wrap(sql);
    return {};
  }

  Context ctx_;
  std::unique_ptr<connector::Connector> admin_;
  std::string name_;
  std::vector<std::string> extras_;
};

}  // namespace kestrum::testing
