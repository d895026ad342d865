// Collision-resistant ids for `@default(cuid())`, which the database has no
// function for: the engine generates them for every row written without
// one.
#pragma once

#include <string>

namespace kestrum {

// A fresh id of 25 characters: "c", then lowercase base 36 digits of the
// time in milliseconds (8), a process-wide counter (4), a fingerprint of
// the process (4) and random bits (8). Ids from one process never repeat
// within a millisecond unless more than 36^4 are made in it, and those
// still differ in their random part; ids of other processes differ in the
// fingerprint and the random part. Safe to call from any thread.
std::string NewCuid();

}  // namespace kestrum
