// Nested writes: creates and updates that also create, connect or
// disconnect related records, all in one transaction.
#include "engine_fixture.h"
#include "support/error_path.h"

namespace kestrum::engine::testing {
namespace {

// Sends nested create and update requests through the engine and checks both the JSON answer and
// the rows left in the tables. Tests that expect success compare generated ids, which follow from
// the seeded rows and from the writes made earlier in the same test, so moving, adding or removing
// a call shifts the numbers expected after it. Tests that expect a refusal take a snapshot with
// Tables() first and compare it again after the refused calls. The last test loads a schema of its
// own, for keys of two columns and a model related to itself.
class NestedWritesTest : public SeededBlogTest {
 protected:
  // Every table's rows by id, for checking that nothing was written.
  std::string Tables() {
    // PostgreSQL promises no row order without ORDER BY, so an unchanged table could otherwise
    // read differently the second time. The link columns author_id, post_id and user_id are part
    // of the text, so a connect or disconnect that got through shows up just as an added row does.
    // Only the columns listed here are compared.
    return Rows(R"(SELECT id, email FROM "user" ORDER BY id)") +
           Rows(R"(SELECT id, title, author_id FROM "post" ORDER BY id)") +
           Rows(R"(SELECT id, body, post_id FROM "comment" ORDER BY id)") +
           Rows(R"(SELECT id, user_id FROM "profile" ORDER BY id)");
  }
};

TEST_F(NestedWritesTest, CreateWithChildrenNestedAndConnected) {
  // The new user gets id 4, which then lands in author_id of three posts: the connected post 4 and
  // the created posts 5 and 6, numbered in list order. The two comments of d1 carry post_id 5, the
  // id their parent received in the same call. The answer holds author_id and post_id although no
  // select names them, because they link the rows to their parent.
  EXPECT_EQ(Ok("User", "create",
               R"({"data":{"email":"dan@x.io","posts":{"create":[{"title":"d1","comments":{"create":[{"body":"x"},{"body":"y"}]}},)"
               R"({"title":"d2"}],"connect":{"id":4}}},"select":{"id":true,"email":true,)"
               R"("posts":{"select":{"id":true,"title":true},"orderBy":{"id":"asc"},"include":{"comments":{"select":{"body":true}}}}}})"),
            R"({"email":"dan@x.io","id":4,"posts":[{"author_id":4,"comments":[],"id":4,"title":"orphan"},)"
            R"({"author_id":4,"comments":[{"body":"x","post_id":5},{"body":"y","post_id":5}],"id":5,"title":"d1"},)"
            R"({"author_id":4,"comments":[],"id":6,"title":"d2"}]})");
  // A single created child as an object, and a connect list.
  EXPECT_EQ(Ok("User", "create",
               R"({"data":{"email":"eve@x.io","profile":{"create":{"bio":"eve bio"}},"posts":{"connect":[{"id":1},{"id":3}]}},)"
               R"("select":{"id":true,"posts":{"select":{"id":true}},"profile":{"select":{"bio":true}}}})"),
            R"({"id":5,"posts":[{"author_id":5,"id":1},{"author_id":5,"id":3}],"profile":{"bio":"eve bio","user_id":5}})");
}

// Here the record being created holds the foreign key, so the related record's id has to be known
// before the record's own row can be complete. That is the reverse of a list relation, where the
// children need the parent's id.
TEST_F(NestedWritesTest, SingleRelationCreateAndConnect) {
  // The author is inserted as user 4 and that id becomes author_id of post 5. The answer shows the
  // key both as a column and through the included author.
  EXPECT_EQ(Ok("Post", "create",
               R"({"data":{"title":"n1","author":{"create":{"email":"new@x.io"}}},"select":{"id":true,"authorId":true},"include":{"author":{"select":{"email":true}}}})"),
            R"({"author":{"email":"new@x.io","id":4},"author_id":4,"id":5})");
  // The where of a connect may use any unique field: the email finds user 2, and it is that id,
  // not the email, that is stored in author_id. This post takes id 6, which is why the next one
  // below is 7.
  EXPECT_EQ(Ok("Post", "create", R"({"data":{"title":"n2","author":{"connect":{"email":"bob@x.io"}}},"select":{"authorId":true}})"),
            R"({"author_id":2})");
  // Nesting in both directions: a comment creating its post creating its author.
  EXPECT_EQ(Ok("Comment", "create",
               R"({"data":{"body":"deep","post":{"create":{"title":"n3","author":{"create":{"email":"deep@x.io"}}}}},"select":{"postId":true}})"),
            R"({"post_id":7})");
  // The answer above shows only the comment's post_id, so the join reads the tables themselves to
  // prove that post 7 exists and points at the author created two levels down.
  EXPECT_EQ(Rows(R"(SELECT p.title, u.email FROM post p JOIN "user" u ON u.id = p.author_id WHERE p.id = 7)"),
            R"([{"email":"deep@x.io","title":"n3"}])");
}

// The calls build on each other: post 3 is disconnected, then connected to user 3, then given a
// newly created author, and each answer depends on the state the call before it left.
TEST_F(NestedWritesTest, UpdateCreatesConnectsAndDisconnects) {
  // One update applies all three operations to the list. User 1 starts with posts 1 and 2;
  // dropping 1, adding 4 and creating 5 leaves 2, 4 and 5.
  EXPECT_EQ(Ok("User", "update",
               R"({"where":{"id":1},"data":{"name":"Ann B","posts":{"create":{"title":"a3"},"connect":{"id":4},"disconnect":[{"id":1}]}},)"
               R"("select":{"id":true,"name":true,"posts":{"select":{"id":true},"orderBy":{"id":"asc"}}}})"),
            R"({"id":1,"name":"Ann B","posts":[{"author_id":1,"id":2},{"author_id":1,"id":4},{"author_id":1,"id":5}]})");
  // Disconnecting clears the foreign key and keeps the record: post 1 is still there, with no
  // author.
  EXPECT_EQ(Rows(R"(SELECT author_id FROM post WHERE id = 1)"), R"([{"author_id":null}])");
  // Relations alone, no column of the record itself.
  EXPECT_EQ(Ok("Post", "update", R"({"where":{"id":3},"data":{"author":{"disconnect":true}},"select":{"authorId":true}})"),
            R"({"author_id":null})");
  // A connect also works on a relation that is empty at that moment, as it is here after the
  // disconnect above.
  EXPECT_EQ(Ok("Post", "update", R"({"where":{"id":3},"data":{"author":{"connect":{"id":3}}},"select":{"authorId":true}})"),
            R"({"author_id":3})");
  // A plain column and a relation change in the same update. The created author is the first user
  // added in this test, hence id 4, and it takes the place of user 3.
  EXPECT_EQ(Ok("Post", "update",
               R"({"where":{"id":3},"data":{"views":1,"author":{"create":{"email":"up@x.io"}}},"select":{"views":true,"authorId":true}})"),
            R"({"author_id":4,"views":1})");
  // disconnect only touches records that point at this one.
  EXPECT_EQ(Ok("User", "update", R"({"where":{"id":2},"data":{"posts":{"disconnect":{"id":2}}},"select":{"id":true}})"),
            R"({"id":2})");
  // Post 2 belongs to user 1, so the disconnect asked for through user 2 matches nothing. That
  // counts as success, not as an error, and the author stays 1.
  EXPECT_EQ(Rows(R"(SELECT author_id FROM post WHERE id = 2)"), R"([{"author_id":1}])");
  // Unlike a disconnect that matches nothing, an update whose own where finds no record is an
  // error, even when its data holds nothing but nested writes.
  EXPECT_EQ(Err("User", "update", R"({"where":{"id":99},"data":{"posts":{"create":{"title":"z"}}}})"),
            "record not found for update in model 'User'");
}

// Every refused write leaves every table as it was.
TEST_F(NestedWritesTest, RefusedWritesWriteNothing) {
  // One snapshot serves all the cases, since none of them may change a row. Rows are compared and
  // not the next id: a PostgreSQL sequence does not go back when an insert is undone, so later ids
  // may have gaps.
  const std::string before = Tables();
  // The error is the whole message, compared for equality. A fault inside a nested create carries
  // the prefix "nested create of relation '...'", as in the comment whose new post connects to an
  // unknown author, while a fault in the top record's own relations has no prefix.
  struct Case {
    const char* model;
    const char* action;
    const char* args;
    const char* error;
  } cases[] = {
      {"User", "create", R"({"data":{"email":"z@x.io","posts":{"create":{"title":"z"},"connect":{"id":99}}}})",
       "connect: no record of model 'Post' matches the where of relation 'posts'"},
      {"Post", "create", R"({"data":{"title":"z","author":{"connect":{"id":99}}}})",
       "connect: no record of model 'User' matches the where of relation 'author'"},
      {"Comment", "create", R"({"data":{"body":"z","post":{"create":{"title":"z","author":{"connect":{"email":"no@x.io"}}}}}})",
       "nested create of relation 'post': connect: no record of model 'User' matches the where of relation 'author'"},
      {"User", "update", R"({"where":{"id":1},"data":{"name":"Z","posts":{"create":{"title":"z"},"connect":[{"id":4},{"id":98}]}}})",
       "connect: no record of model 'Post' matches the where of relation 'posts'"},
      {"Post", "create", R"({"data":{"title":"z","authorId":1,"author":{"connect":{"id":1}}}})",
       "data of model 'Post' gives both 'authorId' and its relation 'author'"},
      {"User", "create", R"({"data":{"email":"z@x.io","posts":{"create":{"title":"z","authorId":2}}}})",
       "relation 'posts' of model 'User' sets 'authorId' of its created records"},
      {"Post", "create", R"({"data":{"title":"z","author":{"create":{"email":"z@x.io"},"connect":{"id":1}}}})",
       "relation 'author' of model 'Post' takes one of 'create', 'connect'"},
      {"User", "create", R"({"data":{"email":"z@x.io","posts":{"disconnect":{"id":1}}}})",
       "relation 'posts' of model 'User' does not take 'disconnect' in create data"},
      {"User", "create", R"({"data":{"email":"z@x.io","posts":[{"title":"z"}]}})",
       "relation 'posts' of model 'User' takes an object of nested writes"},
      {"Comment", "update", R"({"where":{"id":1},"data":{"post":{"disconnect":true}}})",
       "relation 'post' of model 'Comment' cannot be disconnected: 'postId' of model 'Comment' is required"},
      {"Post", "update", R"({"where":{"id":1},"data":{"comments":{"disconnect":{"id":1}}}})",
       "relation 'comments' of model 'Post' cannot be disconnected: 'postId' of model 'Comment' is required"},
      {"Post", "update", R"({"where":{"id":1},"data":{"author":{"disconnect":{"id":1}}}})",
       "relation 'author' of model 'Post': 'disconnect' of a single relation must be true"},
      {"User", "create", R"({"data":{"email":"ann@x.io","posts":{"create":{"title":"z"}}}})",
       R"(create error: ERROR: duplicate key value violates unique constraint "user_email_key" (SQLSTATE 23505))"},
      {"User", "create", R"({"data":{"email":"z@x.io","posts":{"create":{"title":"z","views":"many"}}}})",
       R"(nested create of relation 'posts': invalid value for field 'views' of model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got "many")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err(c.model, c.action, c.args), c.error) << c.args;
    // Comparing after each case, and not once at the end, ties a row left behind to the request
    // that wrote it.
    EXPECT_EQ(Tables(), before) << c.args;
  }
}

// Every target a where names must be named by a key; the whole tree is
// checked before the first write, and the refusal says where in the args
// the fault is.
TEST_F(NestedWritesTest, TargetsNeedAUniqueWhere) {
  const std::string before = Tables();
  // The path is the JSON text of the keys that lead from the args to the fault. A list element
  // adds its index counted from 0, so the second where of connect [{"id":4},{"title":"b1"}] gives
  // ["data","posts","connect",1]; a single object adds no index. When a value is at fault, the
  // path ends in the field's name, as in ["data","posts","create",1,"views"].
  struct Case {
    const char* model;
    const char* action;
    const char* args;
    const char* error;
    const char* path;
  } cases[] = {
      {"Post", "create", R"({"data":{"title":"z","author":{"connect":{"name":"Ann"}}}})",
       "connect on model 'User' needs a unique where: give id, or email", R"(["data","author","connect"])"},
      {"User", "update", R"({"where":{"id":1},"data":{"posts":{"connect":[{"id":4},{"title":"b1"}]}}})",
       "connect on model 'Post' needs a unique where: give id", R"(["data","posts","connect",1])"},
      {"User", "update", R"({"where":{"id":1},"data":{"posts":{"disconnect":{"title":"a1"}}}})",
       "disconnect on model 'Post' needs a unique where: give id", R"(["data","posts","disconnect"])"},
      {"User", "update", R"({"where":{"name":"Ann"},"data":{"posts":{"create":{"title":"z"}}}})",
       "update on model 'User' needs a unique where: give id, or email", R"(["where"])"},
      {"User", "update", R"({"data":{"posts":{"create":{"title":"z"}}}})",
       "update on model 'User' needs a unique where: give id, or email", R"(["where"])"},
      // Deep in the tree, below a create that would have run first.
      {"Comment", "create",
       R"({"data":{"body":"z","post":{"create":{"title":"z","author":{"connect":{"role":"USER"}}}}}})",
       "connect on model 'User' needs a unique where: give id, or email",
       R"(["data","post","create","author","connect"])"},
      // A value of a nested record, refused by the builder, at its place.
      {"User", "create", R"({"data":{"email":"z@x.io","posts":{"create":[{"title":"a"},{"title":"b","views":1.5}]}}})",
       "nested create of relation 'posts': invalid value for field 'views' of model 'Post': expected a whole "
       "number from -2147483648 to 2147483647 (or its digits as a string), got 1.5",
       R"(["data","posts","create",1,"views"])"},
      {"Post", "create", R"({"data":{"title":"z","author":{"connect":{"id":"one"}}}})",
       R"(invalid value for field 'id' of model 'User': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got "one")",
       R"(["data","author","connect","id"])"},
      // The relation's operations themselves, refused at their place.
      {"User", "create", R"({"data":{"email":"z@x.io","posts":{"disconnect":{"id":1}}}})",
       "relation 'posts' of model 'User' does not take 'disconnect' in create data",
       R"(["data","posts","disconnect"])"},
      {"User", "create", R"({"data":{"email":"z@x.io","posts":[{"title":"z"}]}})",
       "relation 'posts' of model 'User' takes an object of nested writes", R"(["data","posts"])"},
      {"Post", "create", R"({"data":{"title":"z","author":{"create":{"email":"z@x.io"},"connect":{"id":1}}}})",
       "relation 'author' of model 'Post' takes one of 'create', 'connect'", R"(["data","author"])"},
      {"Post", "update", R"({"where":{"id":1},"data":{"author":{"disconnect":{"id":1}}}})",
       "relation 'author' of model 'Post': 'disconnect' of a single relation must be true",
       R"(["data","author","disconnect"])"},
      {"Post", "update", R"({"where":{"id":1},"data":{"comments":{"disconnect":{"id":1}}}})",
       "relation 'comments' of model 'Post' cannot be disconnected: 'postId' of model 'Comment' is required",
       R"(["data","comments","disconnect"])"},
      {"Comment", "create", R"({"data":{"body":"z","post":{"create":{"title":"z","author":{"update":{}}}}}})",
       "relation 'author' of model 'Post' does not take 'update' in create data",
       R"(["data","post","create","author","update"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The full error object is needed here for its kind and path, not only the message text that
    // Err returns.
    auto r = ExecJson(c.model, c.action, c.args);
    // This has to be an ASSERT, because the lines below read r.error(), which exists only when the
    // call failed. If a write succeeds by mistake the test ends here, printing the answer, and the
    // remaining cases do not run.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message(), c.error);
    // One kind holds for the whole table: a missing key, a value of the wrong type and an
    // operation that is not allowed are all faults of the arguments.
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_EQ(kestrum::testing::ErrorPathText(r.error()), c.path);
    EXPECT_EQ(Tables(), before);
  }
  // Any unique field names the record.
  EXPECT_EQ(Ok("User", "update",
               R"({"where":{"email":"bob@x.io"},"data":{"posts":{"connect":{"id":4}}},"select":{"name":true}})"),
            R"({"name":"Bob"})");
  // The answer above shows only the name, so the row is read to prove that the id found through
  // the email, 2, was written to the connected post.
  EXPECT_EQ(Rows(R"(SELECT author_id FROM post WHERE id = 4)"), R"([{"author_id":2}])");
}

// Several engine calls share one open transaction here, so two scopes of undoing are checked: a
// refused call takes back its own writes, and the final rollback takes back everything.
TEST_F(NestedWritesTest, InsideAnInteractiveTransaction) {
  const std::string before = Tables();
  auto id = eng_->BeginTransaction(ctx_, "", 0);
  // The lines below dereference id, so the test must stop here if no transaction was opened.
  ASSERT_TRUE(id.has_value());
  // Returns the answer on success and the error message on failure, so that both outcomes can be
  // compared as one string.
  auto run = [&](std::string_view model, std::string_view action, std::string_view args) {
    std::string out;
    Status st = eng_->ExecuteInTransactionJson(ctx_, *id, model, action, Obj(args), out);
    return st ? out : st.error().message();
  };
  EXPECT_EQ(run("User", "create", R"({"data":{"email":"t@x.io","posts":{"create":{"title":"t1"}}},"select":{"id":true}})"),
            R"({"id":4})");
  // A refused nested write undoes only itself.
  EXPECT_EQ(run("Post", "create", R"({"data":{"title":"t2","author":{"connect":{"id":99}}}})"),
            "connect: no record of model 'User' matches the where of relation 'author'");
  // The user and post of the first call are still visible after the refusal, and the transaction
  // still accepts calls.
  EXPECT_EQ(run("Post", "count", R"({"where":{"authorId":4}})"), "1");
  // Four seeded posts and t1 make 5; a count of 6 would mean that the refused t2 had been left
  // behind.
  EXPECT_EQ(run("Post", "count", "{}"), "5");
  ASSERT_TRUE(eng_->RollbackTransaction(*id));
  EXPECT_EQ(Tables(), before);
}

// Compound keys and a relation of a model to itself.
TEST_F(NestedWritesTest, CompoundKeysAndSelfRelations) {
  // Both foreign keys of Book are optional, which is what allows a disconnect to set them to null.
  // The ids have no default, so each created book must bring its own.
  Load(std::string(kHeader) + R"(
model Shelf {
  room  String
  slot  Int
  books Book[]
  @@id([room, slot])
}

model Book {
  id       Int     @id
  title    String
  room     String?
  slot     Int?
  shelf    Shelf?  @relation(fields: [room, slot], references: [room, slot])
  parentId Int?
  parent   Book?   @relation("Series", fields: [parentId], references: [id])
  sequels  Book[]  @relation("Series")
}
)");
  // Both parts of the shelf's key are copied into the created book, and the id of book 1 goes into
  // parent_id of its sequel. The room appears in the answer without being selected because it is
  // part of the link to the shelf.
  EXPECT_EQ(Ok("Shelf", "create",
               R"({"data":{"room":"A","slot":1,"books":{"create":[{"id":1,"title":"one","sequels":{"create":{"id":2,"title":"two"}}}]}},)"
               R"("include":{"books":{"select":{"id":true,"title":true,"slot":true},"include":{"sequels":{"select":{"id":true}}}}}})"),
            R"({"books":[{"id":1,"room":"A","sequels":[{"id":2,"parent_id":1}],"slot":1,"title":"one"}],"room":"A","slot":1})");
  // A compound key is given as its plain fields side by side, and both are needed to name one
  // shelf. The two connects fill three columns of the same new row.
  EXPECT_EQ(Ok("Book", "create", R"({"data":{"id":3,"title":"three","parent":{"connect":{"id":2}},"shelf":{"connect":{"room":"A","slot":1}}}})"),
            R"({"id":3,"parent_id":2,"room":"A","slot":1,"title":"three"})");
  // Disconnecting clears every column of the compound foreign key, not just the first.
  EXPECT_EQ(Ok("Book", "update", R"({"where":{"id":3},"data":{"shelf":{"disconnect":true}},"select":{"room":true,"slot":true}})"),
            R"({"room":null,"slot":null})");
}

}  // namespace
}  // namespace kestrum::engine::testing
