// The three request shapes, each run through the engine and through bare
// libpq with the very statements the engine runs (built by the project's
// own builder from the same args, so text and parameters are identical):
//
//   unique   findUnique of a User by primary key;
//   many     findMany of 1,000 Posts (8 columns) by id range, as JSON;
//   include  findMany of 100 Users including their posts (1,000) and the
//            posts' comments (10,000): three batched statements.
//
// The ordering workloads set the engine beside hand-written SQL instead
// (OrderWorkload): a page of 100 rows of a whole table ordered by a
// relation, which the server must order in full.
//
// A workload has a number of distinct requests ("keys"); request i of a
// run uses key i % keys. The expected answer of every key is produced by
// the bare-libpq JSON path once, before timing, and every engine answer
// must equal it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset.h"
#include "pg_conn.h"
#include "query/builder/builder.h"

namespace kestrum::bench {

// One statement as the bare side sends it: SQL text and text parameters.
struct Statement {
  std::string sql;
  std::vector<std::string> params;
};

class Workload {
 public:
  // How a bare request ends: with the rows fetched and checked
  // (kStatements), or with the same JSON text as the engine's data
  // (kJson).
  enum class BareMode { kStatements, kJson };

  virtual ~Workload() = default;

  const std::string& name() const { return name_; }
  std::size_t keys() const { return requestParams_.size(); }

  // Engine request lines for a run of `count` requests, ids from `firstId`.
  std::vector<std::string> RequestLines(std::size_t count, int64_t firstId) const;
  // Checks the part of an engine response after its id: empty when it is
  // {"result":{"data":<expected>}}, otherwise the reason.
  std::string CheckEngine(std::size_t i, std::string_view rest) const;

  // Fills the expected answers through the bare JSON path on `c`.
  bool PrepareExpected(PgConn& c);

  // One bare request for key i % keys(); empty when right, else why.
  virtual std::string RunBare(PgConn& c, std::size_t i, std::string& scratch,
                              BareMode mode) const = 0;

  // The statements, for the record.
  virtual std::vector<std::string> Sql() const = 0;

  // The result sets of the first key, named, for measuring their shaping.
  virtual std::vector<std::pair<std::string, PgResultPtr>> SampleResults(PgConn& c) const;

 protected:
  explicit Workload(std::string name) : name_(std::move(name)) {}
  std::size_t key(std::size_t i) const { return i % keys(); }
  // Compares produced JSON with the expected answer (or, while preparing,
  // records it).
  std::string matchExpected(std::size_t k, const std::string& json) const;

  std::string name_;
  std::vector<std::string> requestParams_;  // JSON params of "query"
  std::vector<Statement> statements_;       // per key: the first statement

 private:
  std::vector<std::string> expectedTail_;   // ,"result":{"data":...}}
  std::vector<std::string> expectedData_;
  bool preparing_ = false;
};

class UniqueWorkload final : public Workload {
 public:
  UniqueWorkload(const builder::Builder& b, const DatasetSize& size);
  std::string RunBare(PgConn& c, std::size_t i, std::string& scratch,
                      BareMode mode) const override;
  std::vector<std::string> Sql() const override { return {statements_[0].sql}; }
};

class ManyWorkload final : public Workload {
 public:
  static constexpr int kRows = 1000;
  ManyWorkload(const builder::Builder& b, const DatasetSize& size);
  std::string RunBare(PgConn& c, std::size_t i, std::string& scratch,
                      BareMode mode) const override;
  std::vector<std::string> Sql() const override { return {statements_[0].sql}; }
};

class IncludeWorkload final : public Workload {
 public:
  static constexpr int kUsers = 100;
  IncludeWorkload(const builder::Builder& b, const DatasetSize& size);
  std::string RunBare(PgConn& c, std::size_t i, std::string& scratch,
                      BareMode mode) const override;
  std::vector<std::string> Sql() const override;
  std::vector<std::pair<std::string, PgResultPtr>> SampleResults(PgConn& c) const override;

 private:
  DatasetSize size_;
  std::string postsSql_;     // the posts of an array of user ids
  std::string commentsSql_;  // the comments of an array of post ids
};

// A page of 100 rows (skip 0, 100, ..., 900) of a whole table ordered by
// a relation, through the engine and through a hand-written statement
// whose $1 is the offset: the page must be the same JSON.
//
//   order-name   all posts by their author's name, then id:
//                [{"author": {"name": "asc"}}, {"id": "asc"}], against
//                a LEFT JOIN of "user";
//   order-count  all users by their number of posts, most first, then id:
//                [{"posts": {"_count": "desc"}}, {"id": "asc"}], against a
//                LEFT JOIN of the posts counted by author.
class OrderWorkload final : public Workload {
 public:
  static constexpr int kRows = 100;
  enum class Kind { kAuthorName, kPostCount };
  OrderWorkload(const builder::Builder& b, Kind kind);
  std::string RunBare(PgConn& c, std::size_t i, std::string& scratch,
                      BareMode mode) const override;
  std::vector<std::string> Sql() const override { return {engineSql_, statements_[0].sql}; }

 private:
  std::string engineSql_;  // the engine's statement, for the record
};

}  // namespace kestrum::bench
