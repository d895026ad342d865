// The benchmark's schema (User -> Post -> Comment, eight columns per table)
// and its data, generated deterministically and loaded with COPY.
//
// Every user has postsPerUser posts and every post commentsPerPost
// comments, ids counting from 1 in key order, so that a window of 100
// consecutive users holds exactly 100 * postsPerUser posts and
// 100 * postsPerUser * commentsPerPost comments. Texts carry characters
// that the wire escapes ("<", ">", "&", quotes), some values are NULL, and
// times have millisecond fractions.
#pragma once

#include <string_view>

#include "pg_conn.h"

namespace kestrum::bench {

struct DatasetSize {
  int users = 2000;
  int postsPerUser = 10;
  int commentsPerPost = 10;

  int posts() const { return users * postsPerUser; }
  int comments() const { return posts() * commentsPerPost; }
};

// The schema file pushed with "db.push" and served by the engine.
extern const std::string_view kSchemaText;

// Drops the benchmark tables if they exist (a rerun on a kept database).
bool DropTables(PgConn& c);

// After the push: the foreign-key indexes that relation loading needs,
// the rows, then VACUUM ANALYZE. Prints what it loaded.
bool SeedDataset(PgConn& c, const DatasetSize& size);

}  // namespace kestrum::bench
