/*
 * Builds the rows of three tables as text and sends each table to PostgreSQL in a single COPY.
 * Every value is computed from the row's id, so the same sizes give the same data on each run. The
 * tables must already exist and be empty when SeedDataset runs, since ids start at 1 each time. It
 * adds the indexes, then loads users, posts and comments in that order, so a row's parent is there
 * before the row itself.
 */
#include "dataset.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/civil_time.h"

namespace kestrum::bench {

// The COPY statements below spell the table and column names out in snake case (authorId is
// "author_id"), so renaming a model or field here means changing them too.
const std::string_view kSchemaText = R"(// End-to-end benchmark schema.
datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

model User {
  id        Int      @id
  email     String   @unique
  name      String
  age       Int
  score     Float
  active    Boolean
  bio       String?
  createdAt DateTime
  posts     Post[]
}

model Post {
  id        Int       @id
  authorId  Int
  title     String
  body      String
  views     Int
  rating    Float
  published Boolean
  createdAt DateTime
  author    User      @relation(fields: [authorId], references: [id])
  comments  Comment[]
}

model Comment {
  id        Int      @id
  postId    Int
  author    String
  body      String
  likes     Int
  score     Float
  approved  Boolean
  createdAt DateTime
  post      Post     @relation(fields: [postId], references: [id])
}
)";

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm", `ms` milliseconds after 2024-01-01.
void appendTimestamp(std::string& out, int64_t ms) {
  // Expects ms >= 0, as % would give negative parts otherwise. User 2 passes 2 * 61250 = 122500,
  // which is 122 s and 500 ms, and so becomes 2024-01-01 00:02:02.500.
  constexpr int64_t kBaseDays = 19723;  // 2024-01-01
  const int64_t secs = ms / 1000;
  int64_t y = 0;
  int mo = 0, d = 0;
  kestrum::CivilFromDays(kBaseDays + secs / 86400, &y, &mo, &d);
  const int64_t sod = secs % 86400;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(y), mo, d,
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                        static_cast<int>(sod % 60), static_cast<int>(ms % 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

void appendInt(std::string& out, int64_t v) { out.append(std::to_string(v)); }

void appendDouble(std::string& out, double v) {
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double. It
  // adds no terminating zero, so the text ends at p.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

// A body of about `len` characters, different per row.
void appendBody(std::string& out, std::string_view what, int64_t id, std::size_t len) {
  // Taken before the label, so the label counts towards len. The loop stops once len is reached
  // and can overshoot by part of a word and its space.
  const std::size_t start = out.size();
  out.append(what).append(" ").append(std::to_string(id)).append(": ");
  static constexpr std::string_view kWords[] = {"lorem", "ipsum", "dolor", "sit",  "amet",
                                                "<em>",  "&",     "\"q\"", "elit", "sed"};
  // The id picks the words: 5 gives k = 5, 162, 5029 and so "<em>", "dolor", "sed". k is unsigned,
  // so overflow just wraps. The words must stay free of tabs, newlines and backslashes, which have
  // a meaning of their own in COPY text.
  for (uint64_t k = static_cast<uint64_t>(id); out.size() - start < len; k = k * 31 + 7) {
    out.append(kWords[k % 10]).push_back(' ');
  }
}

bool copyUsers(PgConn& c, const DatasetSize& size) {
  std::string data;
  for (int64_t i = 1; i <= size.users; ++i) {
    appendInt(data, i);
    data.append("\tuser").append(std::to_string(i)).append("@example.com");
    data.append("\tUser ").append(std::to_string(i)).push_back('\t');
    appendInt(data, 18 + i % 60);
    data.push_back('\t');
    appendDouble(data, static_cast<double>(i % 1000) * 0.37 + 0.5);
    data.append(i % 3 != 0 ? "\tt\t" : "\tf\t");
    // \N is how COPY text writes NULL, so every seventh user has no bio.
    if (i % 7 == 0) data.append("\\N");
    else appendBody(data, "Bio of user", i, 40);
    data.push_back('\t');
    appendTimestamp(data, i * 61250);
    data.push_back('\n');
  }
  return c.Copy(R"(COPY "user" ("id", "email", "name", "age", "score", "active", "bio", "created_at") FROM STDIN)",
                data);
}

bool copyPosts(PgConn& c, const DatasetSize& size) {
  std::string data;
  for (int64_t j = 1; j <= size.posts(); ++j) {
    appendInt(data, j);
    data.push_back('\t');
    // Integer division gives each user a run of consecutive posts: with 10 per user, posts 1 to 10
    // belong to user 1 and post 11 to user 2. With 0 per user, posts() is 0 and the loop never
    // gets here to divide.
    appendInt(data, (j - 1) / size.postsPerUser + 1);
    data.append("\tPost ").append(std::to_string(j)).append(" <title> & more\t");
    appendBody(data, "Body of post", j, 80);
    data.push_back('\t');
    appendInt(data, j * 7 % 10000);
    data.push_back('\t');
    appendDouble(data, static_cast<double>(j % 500) * 0.13);
    data.append(j % 2 == 0 ? "\tt\t" : "\tf\t");
    appendTimestamp(data, j * 7001);
    data.push_back('\n');
  }
  return c.Copy(R"(COPY "post" ("id", "author_id", "title", "body", "views", "rating", "published", "created_at") FROM STDIN)",
                data);
}

bool copyComments(PgConn& c, const DatasetSize& size) {
  std::string data;
  for (int64_t k = 1; k <= size.comments(); ++k) {
    appendInt(data, k);
    data.push_back('\t');
    // The same grouping one level down: with 10 and 10, comment 101 belongs to post 11, and so to
    // user 2.
    appendInt(data, (k - 1) / size.commentsPerPost + 1);
    data.append("\tcommenter").append(std::to_string(k % 97)).push_back('\t');
    appendBody(data, "Comment", k, 60);
    data.push_back('\t');
    appendInt(data, k % 50);
    data.push_back('\t');
    appendDouble(data, static_cast<double>(k % 300) * 0.21);
    data.append(k % 5 != 0 ? "\tt\t" : "\tf\t");
    appendTimestamp(data, k * 1003);
    data.push_back('\n');
  }
  return c.Copy(R"(COPY "comment" ("id", "post_id", "author", "body", "likes", "score", "approved", "created_at") FROM STDIN)",
                data);
}

}  // namespace

bool DropTables(PgConn& c) {
  // Naming all three in one statement means the references between them don't dictate a drop
  // order.
  return c.Exec(R"(DROP TABLE IF EXISTS "comment", "post", "user" CASCADE)");
}

bool SeedDataset(PgConn& c, const DatasetSize& size) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!c.Exec(R"(CREATE INDEX IF NOT EXISTS "post_author_id_idx" ON "post" ("author_id"))") ||
      !c.Exec(R"(CREATE INDEX IF NOT EXISTS "comment_post_id_idx" ON "comment" ("post_id"))")) {
    return false;
  }
  if (!copyUsers(c, size) || !copyPosts(c, size) || !copyComments(c, size)) return false;
  // VACUUM can't run inside a transaction block, so the connection must not have one open. ANALYZE
  // gives the planner statistics on the new rows before anything is timed.
  if (!c.Exec(R"(VACUUM ANALYZE "user", "post", "comment")")) return false;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "seeded %d users, %d posts, %d comments in %.1f s\n", size.users,
               size.posts(), size.comments(), secs);
  return true;
}

}  // namespace kestrum::bench
