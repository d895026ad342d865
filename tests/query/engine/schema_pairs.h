// Pairs of schemas (models only: a test puts kHeader before them) that
// differ by one kind of change each, for the tests that move a database
// from one to the other and compare the structures from the catalog.
#pragma once

namespace kestrum::engine::testing {

// Holds test data for schema changes as a table of labelled before and after texts, with no logic
// of its own. Rows do not depend on one another, since every text spells out its models and enums
// in full. Some changes also appear in reverse as a row of their own, because going back takes
// different steps from going forward: "unique added" and "unique removed" hold the same two texts,
// swapped.
struct SchemaPair {
  // No two rows share a label, so a failure printed with it points to one row.
  const char* name;
  // The schema to start from. Like the other members it points to a string literal, which lives as
  // long as the program, so nothing here is owned or freed.
  const char* a;
  // The schema to arrive at, written whole and not as a difference: what it leaves out is to be
  // dropped, as columns a and b are in "column with unique dropped".
  const char* b;
};

// The array takes its size from the rows, so a new pair needs only a new entry. Some rows differ
// in very little: "unique renamed" keeps the constraint on a and changes just its name through
// map, so a comparison that ignored names would not notice it.
inline constexpr SchemaPair kSchemaPairs[] = {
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
};

}  // namespace kestrum::engine::testing
