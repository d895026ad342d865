/*
 * Builds the JSON-RPC requests and SQL statements of each benchmark workload, sends the statements
 * through libpq and compares the JSON texts. The constructors fill requestParams_ and statements_
 * in step, one entry per key, and end the process when a build fails. PrepareExpected must run
 * before CheckEngine or a kJson RunBare: it runs RunBare for every key and keeps the text left in
 * the scratch string. From then on both sides are held to that text, byte for byte.
 */
#include "workloads.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "row_json.h"

namespace kestrum::bench {

namespace bj = boost::json;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "workload setup: %s\n", what.c_str());
  std::exit(1);
}

// Gives the text form in which an argument is bound. A list becomes a PostgreSQL array literal, so
// [3,5] turns into "{3,5}" and an empty list into "{}". Null, doubles and objects match no branch
// and end the run.
std::string paramText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (const bj::array* list = v.if_array()) {  // the benchmark's lists hold numbers only
    std::string out = "{";
    for (const bj::value& e : *list) {
      // The opening brace alone has size 1, so a greater size means that an element is already
      // there and a comma is due.
      if (out.size() > 1) out.push_back(',');
      if (!e.is_int64() && !e.is_uint64()) fail("unexpected list element " + bj::serialize(e));
      out.append(paramText(e));
    }
    out.push_back('}');
    return out;
  }
  fail("unexpected statement argument " + bj::serialize(v));
}

// Ends the run on a build error, so callers can use the statement without a test.
Statement toStatement(Result<builder::BuiltQuery> q) {
  if (!q) fail(q.error().message());
  Statement s{std::move(q->sql), {}};
  for (const bj::value& v : q->args) s.params.push_back(paramText(v));
  return s;
}

bj::object parseArgs(std::string_view argsJson) {
  boost::system::error_code ec;
  bj::value v = bj::parse(argsJson, ec);
  if (ec || !v.is_object()) fail("bad args " + std::string(argsJson));
  return std::move(v.as_object());
}

// The pointers borrow from `params`, which must stay alive and unchanged until the query has used
// them.
std::vector<const char*> pointers(const std::vector<std::string>& params) {
  std::vector<const char*> p;
  p.reserve(params.size());
  for (const auto& s : params) p.push_back(s.c_str());
  return p;
}

// `args` is pasted in as it is and must already be valid JSON; model and action are not escaped
// either, so they must be plain names.
std::string paramsJson(std::string_view model, std::string_view action, std::string_view args) {
  std::string p = R"({"model":")";
  p.append(model).append(R"(","action":")").append(action).append(R"(","args":)");
  p.append(args).push_back('}');
  return p;
}

// Where two texts first differ, with some context of both.
std::string describeDifference(std::string_view got, std::string_view want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Starts up to 80 bytes before the difference and shows 200: a mismatch at byte 300 prints bytes
  // 220 to 419. When one text is a prefix of the other, `at` is the shorter length, so `from`
  // never passes the end of either and substr cannot throw.
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "differs at byte " + std::to_string(at) + " (lengths " + std::to_string(got.size()) +
         " and " + std::to_string(want.size()) + ")\n  got:  ..." +
         std::string(got.substr(from, 200)) + "\n  want: ..." + std::string(want.substr(from, 200));
}

// Text that does not begin with a number, including the empty string libpq gives for NULL, yields
// 0.
int64_t parseKey(const char* text) {
  int64_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

}  // namespace

// --- Workload -----------------------------------------------------------------

std::vector<std::string> Workload::RequestLines(std::size_t count, int64_t firstId) const {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line.append(std::to_string(firstId + static_cast<int64_t>(i)));
    // Request i takes the params of key i % keys(), the same mapping as in CheckEngine, so a
    // response is checked with the index of its request. With 3 keys, request 4 carries key 1.
    line.append(R"(,"method":"query","params":)").append(requestParams_[key(i)]);
    line.append("}\n");
    lines.push_back(std::move(line));
  }
  return lines;
}

// `rest` starts at the comma after the id and must not include the line's newline, since the
// stored tail ends with the closing braces.
std::string Workload::CheckEngine(std::size_t i, std::string_view rest) const {
  const std::string& want = expectedTail_[key(i)];
  if (rest == want) return {};
  return describeDifference(rest, want);
}

// Stops at the first key that fails, leaving the later expected texts empty; a run must not go on
// after false.
bool Workload::PrepareExpected(PgConn& c) {
  expectedData_.assign(keys(), std::string());
  expectedTail_.assign(keys(), std::string());
  // While this is set, matchExpected accepts any text, because expectedData_ is still empty and
  // every comparison would fail. Both exits clear it again.
  preparing_ = true;
  std::string scratch;
  for (std::size_t k = 0; k < keys(); ++k) {
    std::string why = RunBare(c, k, scratch, BareMode::kJson);
    if (!why.empty()) {
      std::fprintf(stderr, "%s: preparing key %zu: %s\n", name_.c_str(), k, why.c_str());
      preparing_ = false;
      return false;
    }
    expectedData_[k] = scratch;
    // The two closing braces end the "result" object and the response itself.
    expectedTail_[k] = R"(,"result":{"data":)" + scratch + "}}";
  }
  preparing_ = false;
  return true;
}

// Records nothing itself: during preparation it only lets the text pass, and PrepareExpected
// copies it from the scratch string.
std::string Workload::matchExpected(std::size_t k, const std::string& json) const {
  if (preparing_) return {};
  const std::string& want = expectedData_[k];
  if (json == want) return {};
  return describeDifference(json, want);
}

std::vector<std::pair<std::string, PgResultPtr>> Workload::SampleResults(PgConn& c) const {
  std::vector<std::pair<std::string, PgResultPtr>> out;
  out.emplace_back(name_, c.Query(statements_[0].sql, pointers(statements_[0].params)));
  return out;
}

// --- unique --------------------------------------------------------------------

UniqueWorkload::UniqueWorkload(const builder::Builder& b, const DatasetSize& size)
    : Workload("findUnique by id") {
  // Keys visit the users in a scattered order.
  for (int n = 0; n < size.users; ++n) {
    // The product is taken in 64 bits because n * 7919 exceeds an int from n = 271182 on. With
    // 1000 users the ids run 1, 920, 839 and so on; each id comes up once unless the number of
    // users is a multiple of 7919.
    const int id = static_cast<int>((static_cast<int64_t>(n) * 7919) % size.users) + 1;
    const std::string args = R"({"where":{"id":)" + std::to_string(id) + "}}";
    requestParams_.push_back(paramsJson("User", "findUnique", args));
    statements_.push_back(toStatement(b.BuildFindUnique("User", parseArgs(args))));
    // Sql() reports only the first statement, so the keys may differ in their parameters but not
    // in their text.
    if (statements_.back().sql != statements_.front().sql) fail("findUnique statements differ");
  }
}

std::string UniqueWorkload::RunBare(PgConn& c, std::size_t i, std::string& scratch,
                                    BareMode mode) const {
  const std::size_t k = key(i);
  const Statement& st = statements_[k];
  PgResultPtr r = c.Query(st.sql, pointers(st.params));
  if (!r) return "query failed";
  if (PQntuples(r.get()) != 1) return "rows: " + std::to_string(PQntuples(r.get()));
  // Compares as text, which relies on the id being the statement's first parameter.
  if (st.params[0] != PQgetvalue(r.get(), 0, ColumnIndex(r.get(), "id"))) return "wrong row";
  // Statement mode ends here, after the checks and before any JSON work, and leaves `scratch`
  // untouched.
  if (mode == BareMode::kStatements) return {};
  scratch.clear();
  if (!RowJsonWriter(r.get()).WriteRow(scratch, 0)) return "value without JSON form";
  return matchExpected(k, scratch);
}

// --- many ------------------------------------------------------------------------

ManyWorkload::ManyWorkload(const builder::Builder& b, const DatasetSize& size)
    : Workload("findMany 1000 rows as JSON") {
  // Only full windows become keys. With 2500 posts the starts are 1 and 1001; 2001 is dropped
  // because its window would end at 3000.
  for (int start = 1; start + kRows - 1 <= size.posts(); start += kRows) {
    const std::string args = R"({"where":{"id":{"gte":)" + std::to_string(start) +
                             R"(}},"orderBy":{"id":"asc"},"take":)" + std::to_string(kRows) + "}";
    requestParams_.push_back(paramsJson("Post", "findMany", args));
    statements_.push_back(toStatement(b.BuildFindMany("Post", parseArgs(args))));
    if (statements_.back().sql != statements_.front().sql) fail("findMany statements differ");
  }
  // Besides reporting a small dataset, this keeps keys() above zero, which key() needs for its
  // modulus.
  if (statements_.empty()) fail("too few posts for a 1000-row window");
}

std::string ManyWorkload::RunBare(PgConn& c, std::size_t i, std::string& scratch,
                                  BareMode mode) const {
  const std::size_t k = key(i);
  const Statement& st = statements_[k];
  PgResultPtr r = c.Query(st.sql, pointers(st.params));
  if (!r) return "query failed";
  // The window has no upper id bound, so a short result means too few posts from its start on.
  if (PQntuples(r.get()) != kRows) return "rows: " + std::to_string(PQntuples(r.get()));
  if (mode == BareMode::kStatements) return {};
  scratch.clear();
  if (!RowJsonWriter(r.get()).WriteArray(scratch)) return "value without JSON form";
  return matchExpected(k, scratch);
}

// --- include ---------------------------------------------------------------------

IncludeWorkload::IncludeWorkload(const builder::Builder& b, const DatasetSize& size)
    : Workload("include users -> posts -> comments"), size_(size) {
  constexpr std::string_view kInclude =
      R"("include":{"posts":{"orderBy":{"id":"asc"},"include":{"comments":{"orderBy":{"id":"asc"}}}}})";
  // Windows are half-open: the second asks for ids from 101 to below 201. There is no "take", so
  // the ids must have no gaps for RunBare to find exactly kUsers rows.
  for (int start = 1; start + kUsers - 1 <= size.users; start += kUsers) {
    std::string args = R"({"where":{"id":{"gte":)" + std::to_string(start) + R"(,"lt":)" +
                       std::to_string(start + kUsers) + R"(}},"orderBy":{"id":"asc"},)";
    args.append(kInclude).push_back('}');
    requestParams_.push_back(paramsJson("User", "findMany", args));
    statements_.push_back(toStatement(b.BuildFindMany("User", parseArgs(args))));
    if (statements_.back().sql != statements_.front().sql) fail("include statements differ");
  }
  if (statements_.empty()) fail("too few users for a 100-user window");

  // The relation statements depend only on the number of parent keys.
  bj::array userIds, postIds;
  for (int n = 1; n <= kUsers; ++n) userIds.emplace_back(static_cast<int64_t>(n));
  for (int n = 1; n <= kUsers * size.postsPerUser; ++n) postIds.emplace_back(static_cast<int64_t>(n));
  // The args repeat the nested part of kInclude and must change together with it, or the bare side
  // would run another statement than the engine.
  postsSql_ = toStatement(b.BuildRelationQuery(
                              "Post", {"authorId"}, userIds,
                              parseArgs(R"({"orderBy":{"id":"asc"},"include":{"comments":{"orderBy":{"id":"asc"}}}})")))
                  .sql;
  commentsSql_ =
      toStatement(b.BuildRelationQuery("Comment", {"postId"}, postIds, parseArgs(R"({"orderBy":{"id":"asc"}})")))
          .sql;
}

std::vector<std::string> IncludeWorkload::Sql() const {
  return {statements_[0].sql, postsSql_, commentsSql_};
}

namespace {

// The keys of column `col` of `res` as the one array argument of a
// relation statement: "{1,2,...}" (integer keys need no quoting).
std::string keyArray(const PGresult* res, int col) {
  // A result without rows gives "{}", an empty array.
  std::string out = "{";
  for (int r = 0, n = PQntuples(res); r < n; ++r) {
    if (r != 0) out.push_back(',');
    out.append(PQgetvalue(res, r, col));
  }
  out.push_back('}');
  return out;
}

}  // namespace

// Each statement needs the ids from the one before, so the chain stops at a failure. Nothing is
// added until all three have run: a failed users or posts query gives an empty list, a failed
// comments query the first two results.
std::vector<std::pair<std::string, PgResultPtr>> IncludeWorkload::SampleResults(
    PgConn& c) const {
  std::vector<std::pair<std::string, PgResultPtr>> out;
  PgResultPtr users = c.Query(statements_[0].sql, pointers(statements_[0].params));
  if (!users) return out;
  const std::string ids = keyArray(users.get(), ColumnIndex(users.get(), "id"));
  PgResultPtr posts = c.Query(postsSql_, {ids.c_str()});
  if (!posts) return out;
  const std::string pids = keyArray(posts.get(), ColumnIndex(posts.get(), "id"));
  PgResultPtr comments = c.Query(commentsSql_, {pids.c_str()});
  out.emplace_back("include: users", std::move(users));
  out.emplace_back("include: posts", std::move(posts));
  if (comments) out.emplace_back("include: comments", std::move(comments));
  return out;
}

// Runs the three statements in turn, feeding the ids of each result to the next, then joins the
// rows in memory into nested JSON.
std::string IncludeWorkload::RunBare(PgConn& c, std::size_t i, std::string& scratch,
                                     BareMode mode) const {
  const std::size_t k = key(i);
  const Statement& top = statements_[k];
  PgResultPtr users = c.Query(top.sql, pointers(top.params));
  if (!users) return "users query failed";
  const int nu = PQntuples(users.get());
  if (nu != kUsers) return "users: " + std::to_string(nu);
  const int userId = ColumnIndex(users.get(), "id");
  const std::string idArray = keyArray(users.get(), userId);

  PgResultPtr posts = c.Query(postsSql_, {idArray.c_str()});
  if (!posts) return "posts query failed";
  const int np = PQntuples(posts.get());
  // The counts are totals over all parents: with 10 posts per user and 10 comments per post, 1000
  // and 10000 rows. How the rows spread over the parents shows only in the JSON comparison.
  if (np != nu * size_.postsPerUser) return "posts: " + std::to_string(np);
  const int postId = ColumnIndex(posts.get(), "id");

  // The temporary array text lives until the end of this full expression, hence through the call.
  PgResultPtr comments = c.Query(commentsSql_, {keyArray(posts.get(), postId).c_str()});
  if (!comments) return "comments query failed";
  const int nc = PQntuples(comments.get());
  if (nc != np * size_.commentsPerPost) return "comments: " + std::to_string(nc);
  if (mode == BareMode::kStatements) return {};

  // Children grouped under their parent key, in statement order.
  auto group = [](const PGresult* res, const char* fk, std::size_t parents) {
    // Maps a parent key to row numbers, not to copies of rows. Foreign keys 7, 7, 8 in rows 0 to 2
    // give 7 -> [0, 1] and 8 -> [2]; appending in row order keeps the statement's order by id.
    std::unordered_map<int64_t, std::vector<int>> g;
    g.reserve(parents);
    const int col = ColumnIndex(res, fk);
    for (int r = 0, n = PQntuples(res); r < n; ++r) g[parseKey(PQgetvalue(res, r, col))].push_back(r);
    return g;
  };
  const auto postsByUser = group(posts.get(), "author_id", static_cast<std::size_t>(nu));
  const auto commentsByPost = group(comments.get(), "post_id", static_cast<std::size_t>(np));
  // The writers keep a pointer to their result, so the three results must outlive them. Each has
  // at most one extra key, which is why the callbacks below ignore the index.
  const RowJsonWriter userWriter(users.get(), {"posts"});
  const RowJsonWriter postWriter(posts.get(), {"comments"});
  const RowJsonWriter commentWriter(comments.get());

  // Shared by all levels, because WriteRow ignores what its callback returns and a failure in a
  // nested row could not reach the top otherwise.
  bool ok = true;
  // A parent without children still gets "[]", so the member is never left without a value.
  auto children = [&](const auto& groups, int64_t parentKey, auto&& writeChild, std::string& out) {
    out.push_back('[');
    auto it = groups.find(parentKey);
    if (it != groups.end()) {
      bool first = true;
      for (int r : it->second) {
        if (!first) out.push_back(',');
        first = false;
        // The write must stand left of `ok`: it may clear `ok` for a nested row, and the flag has
        // to be read after that. The other way round, a nested failure would be overwritten, and
        // rows after a failure would be skipped.
        ok = writeChild(out, r) && ok;
      }
    }
    out.push_back(']');
  };
  auto writeComment = [&](std::string& out, int r) { return commentWriter.WriteRow(out, r); };
  // Writes a post and, when the writer reaches the "comments" member, the comments found under
  // that post's id.
  auto writePost = [&](std::string& out, int r) {
    return postWriter.WriteRow(out, r, [&](int, std::string& o) {
      children(commentsByPost, parseKey(PQgetvalue(posts.get(), r, postId)), writeComment, o);
    });
  };
  scratch.clear();
  scratch.push_back('[');
  for (int r = 0; r < nu; ++r) {
    if (r > 0) scratch.push_back(',');
    ok = userWriter.WriteRow(scratch, r, [&](int, std::string& o) {
      children(postsByUser, parseKey(PQgetvalue(users.get(), r, userId)), writePost, o);
    }) && ok;
  }
  scratch.push_back(']');
  // Tested before the comparison, since the text is incomplete after a failed value.
  if (!ok) return "value without JSON form";
  return matchExpected(k, scratch);
}

// --- ordering by relations ---------------------------------------------------------

OrderWorkload::OrderWorkload(const builder::Builder& b, Kind kind)
    : Workload(kind == Kind::kAuthorName ? "order posts by author name (page of 100)"
                                         : "order users by post count (page of 100)") {
  const bool byName = kind == Kind::kAuthorName;
  const char* model = byName ? "Post" : "User";
  const std::string order = byName ? R"([{"author":{"name":"asc"}},{"id":"asc"}])"
                                   : R"([{"posts":{"_count":"desc"}},{"id":"asc"}])";
  // Must order exactly as `order` does, since the expected pages come from this SQL. The LEFT
  // JOINs keep rows without a partner, and COALESCE counts a user without posts as 0, where a NULL
  // would sort first under DESC. The final id settles ties, so that pages are repeatable. The
  // literal 100 has to match kRows.
  const std::string hand =
      byName ? R"(SELECT p.* FROM "post" p LEFT JOIN "user" u ON u.id = p.author_id ORDER BY u.name ASC, p.id ASC LIMIT 100 OFFSET $1)"
             : R"(SELECT u.* FROM "user" u LEFT JOIN (SELECT author_id, count(*) AS n FROM "post" GROUP BY author_id) pc ON pc.author_id = u.id ORDER BY COALESCE(pc.n, 0) DESC, u.id ASC LIMIT 100 OFFSET $1)";
  for (int page = 0; page < 10; ++page) {
    const std::string args = R"({"orderBy":)" + order + R"(,"take":)" + std::to_string(kRows) +
                             R"(,"skip":)" + std::to_string(page * kRows) + "}";
    requestParams_.push_back(paramsJson(model, "findMany", args));
    // Pages differ only in their skip value, so one statement is enough for the record; it is
    // never sent from here.
    if (page == 0) engineSql_ = toStatement(b.BuildFindMany(model, parseArgs(args))).sql;
    // The offset is the only parameter, and it equals the "skip" of the request with the same key:
    // page 3 has 300 in both.
    statements_.push_back(Statement{hand, {std::to_string(page * kRows)}});
  }
}

std::string OrderWorkload::RunBare(PgConn& c, std::size_t i, std::string& scratch,
                                   BareMode mode) const {
  const std::size_t k = key(i);
  const Statement& st = statements_[k];
  PgResultPtr r = c.Query(st.sql, pointers(st.params));
  if (!r) return "query failed";
  if (PQntuples(r.get()) != kRows) return "rows: " + std::to_string(PQntuples(r.get()));
  if (mode == BareMode::kStatements) return {};
  scratch.clear();
  if (!RowJsonWriter(r.get()).WriteArray(scratch)) return "value without JSON form";
  return matchExpected(k, scratch);
}

}  // namespace kestrum::bench
