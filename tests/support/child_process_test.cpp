// The line reader and the child process that the end-to-end tests and the
// benchmark driver share.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrum::testing {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close with it.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    CloseWrite();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void Write(std::string_view bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Every line `reader` hands out until it has none within a short wait.
std::vector<std::string> Drain(LineReader& reader) {
  std::vector<std::string> out;
  while (auto line = reader.Next(50ms)) out.emplace_back(*line);
  return out;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> writes;  // written one after another
  std::size_t chunk;                // bytes per read
  std::vector<std::string> lines;
  std::string rest;                 // left after the last line feed
};

TEST(LineReaderTest, SplitsWhatArrivesIntoLines) {
  const std::string longLine(1000, 'x');
  std::string many;
  std::vector<std::string> manyLines;
  for (int i = 0; i < 200; ++i) {
    manyLines.push_back(std::to_string(i));
    many += manyLines.back() + "\n";
  }
  const SplitCase cases[] = {
      {"two in one write", {"a\nbb\n"}, 65536, {"a", "bb"}, ""},
      {"empty lines", {"\n\nx\n"}, 65536, {"", "", "x"}, ""},
      {"a line over several writes", {"ab", "cd", "e\nf"}, 65536, {"abcde"}, "f"},
      {"a line longer than a read", {longLine + "\nnext\n"}, 7, {longLine, "next"}, ""},
      // Small reads over many short lines: the consumed bytes are dropped
      // while lines are still being searched.
      {"many lines through small reads", {many}, 5, manyLines, ""},
      {"no line feed at all", {"partial"}, 3, {}, "partial"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    LineReader reader(p.fds[0], c.chunk);
    for (const auto& w : c.writes) p.Write(w);
    EXPECT_EQ(Drain(reader), c.lines);
    EXPECT_FALSE(reader.ended());
    EXPECT_EQ(reader.TakeRest(), c.rest);
  }
}

TEST(LineReaderTest, EndOfOutputAndTimeout) {
  Pipe p;
  LineReader reader(p.fds[0]);
  // Nothing written: a timeout, and the output has not ended.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.Next(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(reader.ended());

  // Lines buffered before the end are still handed out, even without time.
  p.Write("last\ntail");
  p.CloseWrite();
  ASSERT_EQ(reader.Next(1s), std::optional<std::string_view>("last"));
  EXPECT_EQ(reader.Next(1s), std::nullopt);
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.Next(1s), std::nullopt);
  EXPECT_EQ(reader.TakeRest(), "tail");
  EXPECT_EQ(reader.TakeRest(), "");
}

// A child running `script` under /bin/sh with only `env` in its environment.
ChildOptions Shell(const std::string& script, std::vector<std::string> env = {}) {
  return {.program = "/bin/sh", .args = {"-c", script}, .env = std::move(env)};
}

TEST(ChildProcessTest, LinesGoBackAndForth) {
  ChildProcess p;
  ASSERT_TRUE(p.Start({.program = "/bin/cat"}));
  EXPECT_TRUE(p.started());
  EXPECT_EQ(p.Call("one"), "one");
  ASSERT_TRUE(p.SendRaw("two\nthr"));
  EXPECT_EQ(p.ReadLine(), "two");
  EXPECT_EQ(p.ReadLine(50ms), std::nullopt);
  ASSERT_TRUE(p.Send("ee"));
  EXPECT_EQ(p.ReadLine(), "three");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.ReadLine(), std::nullopt);
}

TEST(ChildProcessTest, StatusEnvironmentDirectoryAndStandardError) {
  TempDir dir;
  struct Case {
    const char* name;
    ChildOptions opts;
    int status;
    std::string out, err;
  };
  ChildOptions inDir = Shell("pwd");
  inDir.cwd = dir.path();
  ChildOptions fromFile = Shell("cat");
  fromFile.stdinPath = dir.WriteFile("in.txt", "from a file\n");
  ChildOptions inherited = Shell("echo out; echo err >&2");
  inherited.captureStderr = false;
  Case cases[] = {
      {"exit status and standard error", Shell("echo out; echo err >&2; exit 3"), 3, "out", "err\n"},
      {"only the given environment", Shell("echo \"$FOO-${HOME:-none}\"", {"FOO=bar"}), 0, "bar-none",
       ""},
      {"working directory", inDir, 0, dir.path(), ""},
      {"standard input from a file", fromFile, 0, "from a file", ""},
      {"standard error inherited", inherited, 0, "out", ""},
      {"a program that cannot run", {.program = dir / "absent"}, 127, "", ""},
      {"killed by a signal", Shell("kill -9 $$"), 128 + 9, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p;
    ASSERT_TRUE(p.Start(c.opts));
    EXPECT_EQ(p.Wait(), c.status);
    EXPECT_EQ(p.ReadLine(1s).value_or(""), c.out);
    EXPECT_EQ(p.Stderr(), c.err);
  }
}

TEST(ChildProcessTest, WaitTimesOutAndKillReaps) {
  ChildProcess p;
  ASSERT_TRUE(p.Start({.program = "/bin/cat"}));
  EXPECT_EQ(p.Wait(30ms), -1);
  p.Kill();
  EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  EXPECT_EQ(::kill(p.pid(), 0), -1) << "the child must have been reaped";
  // Writing to a child that has gone fails instead of killing the test.
  EXPECT_FALSE(p.Send("after"));
}

TEST(ChildProcessTest, EnvironmentWithoutDropsTheNamedVariables) {
  ASSERT_EQ(::setenv("KESTRUM_CHILD_TEST_DROP", "1", 1), 0);
  ASSERT_EQ(::setenv("KESTRUM_CHILD_TEST_KEEP", "2", 1), 0);
  auto env = EnvironmentWithout([](std::string_view key) { return key == "KESTRUM_CHILD_TEST_DROP"; });
  ::unsetenv("KESTRUM_CHILD_TEST_DROP");
  ::unsetenv("KESTRUM_CHILD_TEST_KEEP");
  EXPECT_EQ(std::count(env.begin(), env.end(), "KESTRUM_CHILD_TEST_KEEP=2"), 1);
  for (const auto& e : env) EXPECT_NE(e.rfind("KESTRUM_CHILD_TEST_DROP=", 0), 0u) << e;
}

TEST(ChildProcessTest, ProcStatusValue) {
  EXPECT_GT(ProcStatusValue(::getpid(), "VmRSS"), 0);
  EXPECT_GE(ProcStatusValue(::getpid(), "Threads"), 1);
  EXPECT_EQ(ProcStatusValue(::getpid(), "NoSuchKey"), -1);
  // A key that is only the start of another one.
  EXPECT_EQ(ProcStatusValue(::getpid(), "Vm"), -1);
}

}  // namespace
}  // namespace kestrum::testing
