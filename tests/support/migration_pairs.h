// Pairs of schemas that the migration tests step between, and the query
// that reads a database's structure from the catalog to compare them.
#pragma once

#include <string_view>

namespace kestrum::testing {

// The structure of the current schema, read from the catalog: one line
// per table column (type, nullability, default), constraint (its
// definition) and index (its definition), and per enum type, sorted and
// joined into the one column "s". The engine's own tables ("_kestrum_...")
// are left out.
inline constexpr std::string_view kCatalogStructureSQL = R"(
SELECT string_agg(line, E'\n' ORDER BY line) AS s FROM (
  SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' ||
         coalesce(column_default, '-') AS line
  FROM information_schema.columns WHERE table_schema = current_schema()
    AND table_name NOT LIKE '\_kestrum\_%'
  UNION ALL
  SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid)
  FROM pg_constraint WHERE connamespace = current_schema()::regnamespace
    AND conrelid::regclass::text NOT LIKE '\_kestrum\_%'
  UNION ALL
  SELECT 'index ' || tablename || ' ' || indexname || ' ' ||
         replace(indexdef, current_schema() || '.', '')
  FROM pg_indexes WHERE schemaname = current_schema() AND tablename NOT LIKE '\_kestrum\_%'
  UNION ALL
  SELECT 'enum ' || t.typname || ' ' || string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)
  FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid
  WHERE t.typnamespace = current_schema()::regnamespace GROUP BY t.typname
) lines)";

// A schema `a` and the schema `b` a migration brings it to (without the
// datasource block).
struct MigrationSchemaPair {
  // Free text with spaces, commas and hyphens, not an identifier, so it can't serve as a schema or
  // test name unless converted first. All three fields are plain pointers to string literals,
  // which live as long as the program: nothing here owns memory, and that lets the whole table be
  // constexpr. As they share one type, the compiler can't catch a row whose texts are in the wrong
  // order; swapping the last two silently turns the step around, and leaving out the last makes it
  // null.
  const char* name;
  // The starting schema: only models and enums, so it needs a datasource block put before it, such
  // as kPostgresDatasource, whose closing line feed lets the first block start on its own line.
  // The "\n" escapes put each field and block attribute on its own line: "model M {\n id Int
  // @id\n}" is three lines. The text ends at its closing brace without a line feed, so anything
  // appended must bring its own.
  const char* a;
  // The complete target, not a list of changes: what `a` has and this lacks counts as removed.
  // "new table with index and compound key" therefore repeats model U unchanged beside the new N,
  // while "column with unique dropped" simply no longer mentions a and b.
  const char* b;
};

// Rows are independent, each with both of its schemas in full, and the array's size follows from
// them, so a range-based loop picks up a new row. Some rows differ in one detail: "unique renamed"
// keeps the same unique column and changes only its name to m_a_uq, which kCatalogStructureSQL
// shows because its constraint and index lines carry names. Others combine steps that depend on
// each other: in the enum row the default moves from A to C as A disappears and C arrives. "column
// added with unique" adds required columns without a default, which a plain ADD COLUMN in
// PostgreSQL refuses once the table has rows.
inline constexpr MigrationSchemaPair kMigrationSchemaPairs[] = {
      {"unique added", "model M {\n id Int @id\n a Int\n b Int\n}",
       "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([a, b])\n}"},
      {"unique removed", "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([a, b])\n}",
       "model M {\n id Int @id\n a Int\n b Int\n}"},
      {"unique renamed", "model M {\n id Int @id\n a Int\n @@unique([a])\n}",
       "model M {\n id Int @id\n a Int\n @@unique([a], map: \"m_a_uq\")\n}"},
      {"index added", "model M {\n id Int @id\n a Int\n b Int\n}",
       "model M {\n id Int @id\n a Int\n b Int\n @@index([a, b])\n @@index([b], map: \"by_b\")\n}"},
      {"index removed", "model M {\n id Int @id\n a Int\n @@index([a])\n}", "model M {\n id Int @id\n a Int\n}"},
      {"composite primary key", "model M {\n a Int @id\n b Int\n}", "model M {\n a Int\n b Int\n @@id([a, b])\n}"},
      {"column added with unique", "model M {\n id Int @id\n}",
       "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([id, b])\n}"},
      {"column with unique dropped", "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([a, b])\n}",
       "model M {\n id Int @id\n}"},
      {"default changed", "model M {\n id Int @id\n a Int @default(1)\n b String @default(\"x\")\n c Int?\n}",
       "model M {\n id Int @id\n a Int @default(2)\n b String\n c Int? @default(3)\n}"},
      {"optional to required", "model M {\n id Int @id\n a Int?\n b Int\n}", "model M {\n id Int @id\n a Int\n b Int?\n}"},
      {"type changed", "model M {\n id Int @id\n a Int\n b Int\n}", "model M {\n id Int @id\n a BigInt\n b Float\n}"},
      {"widened", "model M {\n id Int @id\n a Int\n b BigInt?\n c Boolean\n d DateTime?\n}",
       "model M {\n id Int @id\n a Decimal\n b Decimal?\n c String\n d String?\n}"},
      {"made required with a default", "model M {\n id Int @id\n a String?\n b DateTime? @default(now())\n c Int?\n}",
       "model M {\n id Int @id\n a String @default(\"x\")\n b DateTime @default(now())\n c Int @default(0) @unique\n}"},
      {"made optional with a default", "model M {\n id Int @id\n a String @default(\"x\")\n}",
       "model M {\n id Int @id\n a String? @default(\"x\")\n}"},
      {"required column added with a default", "model M {\n id Int @id\n}",
       "model M {\n id Int @id\n a String @default(\"x\")\n b Boolean @default(false)\n}"},
      {"referential action changed",
       "model U {\n id Int @id\n ms M[]\n}\nmodel M {\n id Int @id\n uId Int\n u U @relation(fields: [uId], references: [id])\n}",
       "model U {\n id Int @id\n ms M[]\n}\nmodel M {\n id Int @id\n uId Int\n u U @relation(fields: [uId], references: [id], onDelete: Cascade, onUpdate: SetDefault)\n}"},
      {"relation added over new column",
       "model U {\n id Int @id\n}\nmodel M {\n id Int @id\n}",
       "model U {\n id Int @id\n ms M[]\n}\nmodel M {\n id Int @id\n uId Int?\n u U? @relation(fields: [uId], references: [id], onDelete: SetNull)\n}"},
      {"enum values added and removed", "enum E {\n A\n B\n}\nmodel M {\n id Int @id\n e E @default(A)\n}",
       "enum E {\n B\n C\n}\nmodel M {\n id Int @id\n e E @default(C)\n}"},
      {"new table with index and compound key", "model U {\n id Int @id\n}",
       "model U {\n id Int @id\n}\nmodel N {\n a Int\n b Int\n @@id([a, b])\n @@index([b])\n}"},
        {"table renamed by its map", "model M {\n id Int @id @default(autoincrement())\n a Int @unique\n @@index([a])\n}",
       "model M {\n id Int @id @default(autoincrement())\n a Int @unique\n @@index([a])\n @@map(\"items\")\n}"},
      {"model renamed over its table", "model M {\n id Int @id\n a Int?\n @@map(\"t\")\n}",
       "model N {\n id Int @id\n a Int?\n b Int?\n @@map(\"t\")\n}"},
      // Many-to-many relations: their join tables come and go with them.
      {"many-to-many added", "model P {\n id Int @id\n}\nmodel T {\n id String @id\n}",
       "model P {\n id Int @id\n ts T[]\n}\nmodel T {\n id String @id\n ps P[]\n}"},
      {"many-to-many removed",
       "model P {\n id Int @id\n ts T[]\n}\nmodel T {\n id String @id\n ps P[]\n}",
       "model P {\n id Int @id\n}\nmodel T {\n id String @id\n}"},
      {"many-to-many on both sides, one renamed, a self-relation added",
       "model P {\n id Int @id\n ts T[]\n}\nmodel T {\n id String @id\n ps P[]\n}",
       "model P {\n id Int @id\n ts T[] @relation(\"tagging\")\n likes P[] @relation(\"likes\")\n"
       " likedBy P[] @relation(\"likes\")\n}\nmodel T {\n id String @id\n ps P[] @relation(\"tagging\")\n}"},
      {"many-to-many with new models", "model U {\n id Int @id\n}",
       "model U {\n id Int @id\n}\nmodel P {\n id Int @id\n ts T[]\n}\nmodel T {\n id Int @id\n ps P[]\n}"},
};

}  // namespace kestrum::testing
