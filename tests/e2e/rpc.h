// JSON-RPC over an EngineProcess, for tests that send many requests: one
// call at a time with its result checked, or many in flight with every
// answer matched to its request by id.
//
//   e2e::Rpc rpc(process);
//   EXPECT_EQ(rpc.Call("ping", "{}"), R"({"status":"pong"})");
//   Tally t = rpc.Drive(exchanges, 32);
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kestrum::e2e {

// A request and the exact "result" its answer must carry.
struct Exchange {
  std::string method, params, result;
};

// How the answers of a Drive came out.
struct Tally {
  int answered = 0, wrong = 0, errors = 0;
  std::string firstBad;
};

class Rpc {
 public:
  explicit Rpc(EngineProcess& p) : p_(p) {}

  // The "result" of the answer to one request, or "<...>" describing what
  // came instead (an error answer, no answer).
  std::string Call(std::string_view method, std::string_view params) {
    const int id = nextId_++;
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                      std::string(method) + R"(","params":)" + std::string(params) + "}";
    auto got = p_.Call(req, std::chrono::seconds(30));
    if (!got) return "<no answer to " + req + ">";
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)";
    if (got->rfind(head, 0) != 0) return "<unexpected " + *got + ">";
    return got->substr(head.size(), got->size() - head.size() - 1);
  }

  // Call, expecting `want` as the result; with `want` empty, any result.
  void Expect(std::string_view method, std::string_view params, std::string_view want) {
    std::string got = Call(method, params);
    if (want.empty()) {
      EXPECT_EQ(got.rfind("<", 0), std::string::npos) << method << " " << params << ": " << got;
    } else {
      EXPECT_EQ(got, want) << method << " " << params;
    }
  }

  // Sends every request with at most `inFlight` unanswered and checks each
  // answer, matched by id, against its expected result.
  Tally Drive(const std::vector<Exchange>& xs, std::size_t inFlight) {
    Tally t;
    std::map<int, const Exchange*> pending;
    std::size_t next = 0;
    while (next < xs.size() || !pending.empty()) {
      while (next < xs.size() && pending.size() < inFlight) {
        const int id = nextId_++;
        pending[id] = &xs[next];
        EXPECT_TRUE(p_.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            xs[next].method + R"(","params":)" + xs[next].params + "}"));
        ++next;
      }
      auto line = p_.ReadLine(std::chrono::seconds(30));
      if (!line) {
        ADD_FAILURE() << pending.size() << " requests unanswered\n" << p_.Stderr();
        return t;
      }
      const std::string prefix = R"({"jsonrpc":"2.0","id":)";
      int id = line->rfind(prefix, 0) == 0 ? std::atoi(line->c_str() + prefix.size()) : -1;
      auto it = pending.find(id);
      if (it == pending.end()) {
        ADD_FAILURE() << "answer to no pending request: " << *line;
        return t;
      }
      ++t.answered;
      const std::string want =
          prefix + std::to_string(id) + R"(,"result":)" + it->second->result + "}";
      if (*line != want) {
        ++(line->find(R"("error":)") != std::string::npos ? t.errors : t.wrong);
        if (t.firstBad.empty()) t.firstBad = it->second->params + "\n got " + *line + "\nwant " + want;
      }
      pending.erase(it);
    }
    return t;
  }

 private:
  EngineProcess& p_;
  int nextId_ = 1;
};

}  // namespace kestrum::e2e
