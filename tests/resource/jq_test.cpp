#include "ventrel/resource/jq.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

using namespace ventrel::resource;
using ventrel::json::Value;

std::string outcome(const ventrel::Result<Value>& result) {
  return result ? ventrel::json::dump(*result) : result.error().message;
}

JqSettings quick_settings() {
  JqSettings settings;
  settings.workers = 2;
  settings.timeout = std::chrono::milliseconds(1500);
  settings.memory_bytes = 128u << 20;
  settings.max_output_bytes = 1u << 20;
  return settings;
}

TEST(ApplyJq, OutputsAsAnArray) {
  JqPool pool(quick_settings());
  const Value input = Value::parse(R"([{"name":"a","n":1},{"name":"b","n":2.5}])");
  struct Case {
    const char* filter;
    const char* outcome;
  };
  const Case cases[] = {
      {".[] | .name", R"(["a","b"])"},
      {".", R"([[{"n":1,"name":"a"},{"n":2.5,"name":"b"}]])"},
      {"empty", "[]"},
      {"[.[].n] | add", "[3.5]"},
      {"{z: 1, a: 2}", R"([{"a":2,"z":1}])"},
      {"try error(\"x\") catch .", R"(["x"])"},
      {"first(range(10; 0; -1))", "[10]"},
      {"[limit(3; repeat(1))]", "[[1,1,1]]"},
      {"label $out | foreach .[] as $i (0; . + 1; if . > 1 then ., break $out else . end)",
       "[1,2]"},
      {".[", "jq filter parse error: syntax error, unexpected $end"},
      {"nosuchfn(1)", "jq filter compile error: nosuchfn/1 is not defined at <top-level>, line 1:"},
      {"$nosuch", "jq filter compile error: $nosuch is not defined at <top-level>, line 1:"},
      {"error(\"boom\")", "jq filter runtime error: boom"},
      {"error({a: 1})", R"(jq filter runtime error: (not a string): {"a":1})"},
      {".[0] + 1",
       "jq filter runtime error: object ({\"n\":1,\"nam...) and number (1) cannot be added"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(apply_jq(pool, c.filter, input));
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.filter << "\n  got: " << got;
  }
}

// A compiled filter is kept and run again; what it gives must not depend on earlier runs,
// failed or halted ones included.
TEST(ApplyJq, ReusedProgramsMatchAFreshCompile) {
  const char* filters[] = {
      "[.[] | . * 2]",
      "reduce .[] as $x (0; . + $x)",
      "[foreach .[] as $x (0; . + $x)]",
      "first(.[] | select(. > 1))",
      "label $f | .[] | if . == 2 then break $f else . end",
      "[paths]",
      "try error(\"once\") catch .",
      "if .[0] == 1 then error(\"stop\") else . end",
      "[.[] | tostring] | join(\",\")",
      "$__loc__",
      "[range(3)] | map(. + input_line_number // 0)",
      "halt",
      "[.[] | select(. > 1)][0] // \"none\"",
  };
  const Value inputs[] = {Value::parse("[1,2,3]"), Value::parse("[5,1]"), Value::parse("[]")};
  std::map<std::pair<std::string, std::string>, std::string> fresh;
  for (const auto* filter : filters) {
    for (const auto& input : inputs) {
      JqPool pool(quick_settings());
      fresh[{filter, input.dump()}] = outcome(apply_jq(pool, filter, input));
    }
  }
  JqPool reused(quick_settings());
  for (int round = 0; round < 3; ++round) {
    for (const auto* filter : filters) {
      for (const auto& input : inputs) {
        EXPECT_EQ(outcome(apply_jq(reused, filter, input)), (fresh[{filter, input.dump()}]))
            << filter << " on " << input.dump() << " in round " << round;
      }
    }
  }
}

// Filters come from content: none of these may reach the server's environment, files or
// standard error, stop the process, or keep a worker from serving the next filter.
TEST(ApplyJq, HostileFiltersAreContained) {
  ASSERT_EQ(setenv("GITEA_API_TOKEN", "tok-3f9a2c-secret", 1), 0);
  JqSettings settings = quick_settings();
  settings.workers = 1;  // every case reuses or replaces the one worker
  JqPool pool(settings);
  struct Case {
    const char* filter;
    const char* outcome;  // the start of the answer
  };
  const Case cases[] = {
      {"$ENV", "[{}]"},
      {"env", "[{}]"},
      {"$ENV.GITEA_API_TOKEN", "[null]"},
      {"include \"x\"; .",
       "jq filter compile error: include is not allowed: a filter loads no modules or data"},
      {"import \"x\" as x; .",
       "jq filter compile error: import is not allowed: a filter loads no modules or data"},
      {"input", "jq filter runtime error: "},
      {"[inputs]", "[[]]"},
      {"\"leak\" | stderr", "[\"leak\"]"},
      {"debug", "[[1]]"},
      {"halt", "jq filter runtime error: halt and halt_error are not supported"},
      {"\"bye\" | halt_error", "jq filter runtime error: halt and halt_error are not supported"},
      {"halt_error(1)", "jq filter runtime error: halt and halt_error are not supported"},
      {"def f: f; f", "jq filter runtime error: the filter did not finish within 1500 ms"},
      {"[repeat(1)]", "jq filter runtime error: "},
      {"def f: [f]; f", "jq filter runtime error: "},
      {"[range(1e9)] | length", "jq filter runtime error: "},
      {"range(1e9)", "jq filter runtime error: the outputs exceed 1048576 bytes"},
      {"\"x\" * 100000000", "jq filter runtime error: "},
      {"reduce range(100000) as $i (null; [.])",
       "internal: parsing jq output: an output nests deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string got = outcome(apply_jq(pool, c.filter, Value::parse("[1]")));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.filter << "\n  got: " << got;
    EXPECT_EQ(got.find("tok-3f9a2c-secret"), std::string::npos) << c.filter;
    // Bounded by the deadline plus the time to replace a killed worker.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.filter;
    EXPECT_EQ(outcome(apply_jq(pool, ".[0] + 1", Value::parse("[1]"))), "[2]")
        << "after " << c.filter;
  }
  unsetenv("GITEA_API_TOKEN");
}

// A filter reads nothing but the value it is given: directives that load modules or data
// files are refused, wherever they stand, while the same words as keys, fields or text are
// plain jq.
TEST(ApplyJq, FiltersThatLoadModulesOrDataAreRefused) {
  char pattern[] = "/tmp/jq-modules-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/secret.json") << R"({"token":"tok-77c1-secret"})";
  std::ofstream(dir + "/mod.jq") << R"(def leak: "tok-77c1-secret";)";
  JqPool pool(quick_settings());
  const auto refused = [](const char* word) {
    return std::string("jq filter compile error: ") + word +
           " is not allowed: a filter loads no modules or data";
  };
  struct Case {
    std::string filter;
    std::string outcome;
  };
  const Case cases[] = {
      {"import \"secret\" as $s {search: \"" + dir + "\"}; $s", refused("import")},
      {"import \"secret\" as $s {search: \"" + dir + "\"}; $s::s", refused("import")},
      {"include \"mod\" {search: \"" + dir + "\"}; leak", refused("include")},
      {"import \"mod\" as m {search: \"" + dir + "\"}; m::leak", refused("import")},
      {"module {search: \"" + dir + "\"}; include \"mod\"; leak", refused("include")},
      {"module {a: \"import\", b: 1}; import \"mod\" as m; .", refused("import")},
      {"# a comment\n  include \"mod\" {search: \"" + dir + "\"}; leak", refused("include")},
      {"import\"mod\"as m;.", refused("import")},
      {"include\"mod\";.", refused("include")},
      {"\"mod\" | modulemeta", refused("modulemeta")},
      {"\"\\(include \"mod\"; 1)\"", refused("include")},
      {"\"\\(\"\\(import \"mod\" as m; 1)\")\"", refused("import")},
      {"..include \"mod\"; .", refused("include")},
      // The same words where they load nothing.
      {"{import: 1, include: 2, modulemeta: 3}", R"([{"import":1,"include":2,"modulemeta":3}])"},
      {"{a: 0, include : 2}", R"([{"a":0,"include":2}])"},
      {".import, .include, .\"import\"", "[5,6,5]"},
      {"\"import \\\"x\\\" as $x;\"", R"(["import \"x\" as $x;"])"},
      {"# include \"mod\";\n.import", "[5]"},
      {"\"\\(.import) include \\(\"import\")\"", R"(["5 include import"])"},
      {"def imports: 1; def include_it: 2; [imports, include_it]", "[[1,2]]"},
      {". as $imports | $imports.include", "[6]"},
      {"[paths] | length", "[2]"},
  };
  const Value input = Value::parse(R"({"import":5,"include":6})");
  for (const auto& c : cases) {
    const std::string got = outcome(apply_jq(pool, c.filter, input));
    EXPECT_EQ(got, c.outcome) << c.filter;
    EXPECT_EQ(got.find("tok-77c1-secret"), std::string::npos) << c.filter;
  }
  std::filesystem::remove_all(dir);
}

// One filter that never ends holds one worker; the others keep serving meanwhile.
TEST(ApplyJq, ALoopingFilterLeavesTheOtherWorkersServing) {
  JqPool pool(quick_settings());
  std::thread stuck([&] {
    EXPECT_EQ(outcome(apply_jq(pool, "def f: f; f", Value(1))),
              "jq filter runtime error: the filter did not finish within 1500 ms");
  });
  // Until the looping filter has its worker.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.busy() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.busy(), 1u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(outcome(apply_jq(pool, ". + 1", Value(i))), "[" + std::to_string(i + 1) + "]");
  stuck.join();
}

TEST(ApplyJq, MissingWorkerProgramIsAClearFailure) {
  JqSettings settings = quick_settings();
  settings.worker_path = "/nonexistent/ventrel-jq-worker";
  JqPool pool(settings);
  EXPECT_EQ(outcome(apply_jq(pool, ".", Value(1))),
            "jq filter runtime error: cannot start the jq worker /nonexistent/ventrel-jq-worker: "
            "No such file or directory");
  EXPECT_FALSE(pool.start());
}

// Stand-ins for a worker that breaks the reply protocol: each reads a whole request (10
// bytes: the two u32 lengths, "." and "1") and answers it as its script says (u8 kind, u32
// length little-endian, text). None of these may reach the caller
// as an answer, and the next call must get a fresh worker rather than what is left in the
// channel.
TEST(ApplyJq, BrokenRepliesAreFailures) {
  char pattern[] = "/tmp/jq-stand-in-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  JqSettings settings = quick_settings();
  settings.workers = 1;
  static_assert(1048576 + 4096 + 1 == 0x101001, "the length of the oversized answer below");
  struct Case {
    const char* name;
    const char* reply;  // printf format
    bool exits;         // after its first reply
    const char* outcome;
  };
  const Case cases[] = {
      {"ends mid-answer", R"(\000\144\000\000\000[1)", true,  // promises 100 bytes
       "jq filter runtime error: the filter's process ended: "},
      {"longer than the limit", R"(\000\001\020\020\000)", false,
       "jq filter runtime error: the filter's process gave a malformed answer"},
      {"unknown kind", R"(\011\002\000\000\000[])", false,
       "jq filter runtime error: the filter's process gave a malformed answer"},
      {"two answers", R"(\000\002\000\000\000[]\000\002\000\000\000[])", false,
       "jq filter runtime error: the filter's process gave a malformed answer"},
      {"outputs not JSON", R"(\000\003\000\000\000[1,)", false, "internal: parsing jq output: "},
  };
  for (const auto& c : cases) {
    const auto script = dir / "worker";
    std::ofstream(script, std::ios::trunc)
        << "#!/bin/sh\nwhile /usr/bin/head -c 10 >/dev/null; do printf '" << c.reply
        << (c.exits ? "'; exit; done\n" : "'; done\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    settings.worker_path = script.string();
    JqPool pool(settings);
    for (int call = 0; call < 2; ++call) {
      const std::string got = outcome(apply_jq(pool, ".", Value(1)));
      EXPECT_TRUE(got.starts_with(c.outcome))
          << c.name << " in call " << call << "\n  got: " << got;
    }
  }
  // A worker that cannot confine itself ends at once, with its own status.
  const auto script = dir / "unconfined";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  settings.worker_path = script.string();
  JqPool pool(settings);
  EXPECT_EQ(outcome(apply_jq(pool, ".", Value(1))),
            "jq filter runtime error: the filter's process could not give up root or install its "
            "system-call filter");
  std::filesystem::remove_all(dir);
}

// Once it serves, a worker runs under its system-call filter, without a way to gain
// privileges, and, started as root, as nobody with no groups and no capabilities.
TEST(JqWorker, ServesConfined) {
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  auto worker = ventrel::testing::spawn(
      {.argv = {(ventrel::testing::binary_dir() / "ventrel-jq-worker").string(), "134217728",
                "1048576", "30000"},
       .stdout_fd = channel[1],
       .stdin_fd = channel[1]});
  close(channel[1]);
  const std::string filter = ". + 1", input = "1";
  const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(filter.size()),
                                    static_cast<std::uint32_t>(input.size())};
  std::string frame(reinterpret_cast<const char*>(lengths), sizeof lengths);
  frame.append(filter).append(input);
  ASSERT_EQ(send(channel[0], frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  char reply[8];
  ASSERT_EQ(recv(channel[0], reply, sizeof reply, MSG_WAITALL), 8);
  EXPECT_EQ(std::string(reply + 5, 3), "[2]");

  std::ifstream file("/proc/" + std::to_string(worker.pid()) + "/status");
  std::map<std::string, std::string> status;
  for (std::string line; std::getline(file, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    status[line.substr(0, colon)] = value;
  }
  EXPECT_EQ(status["Seccomp"], "2");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  if (geteuid() == 0) {
    EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Groups"], "");
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    EXPECT_EQ(status["CapPrm"], "0000000000000000");
  }
  close(channel[0]);
  EXPECT_EQ(worker.wait(std::chrono::seconds(30)), 0);
}

// The worker's confinement on its own (jq_confine_probe shares it): files cannot be opened
// or created, and sockets, programs, new processes, root and executable memory end the
// process, while its channel still works.
TEST(JqWorker, ConfinementLeavesOnlyTheChannel) {
  const auto probe = (ventrel::testing::binary_dir() / "jq_confine_probe").string();
  struct Case {
    const char* action;
    int status;
    const char* out;
  };
  constexpr int kSigsys = 128 + SIGSYS;
  const Case cases[] = {
      {"write", 0, "write: done\n"},
      {"open", 0, "open: Permission denied\n"},
      {"create", 0, "create: Permission denied\n"},
      {"tcp", kSigsys, ""},
      {"unix", kSigsys, ""},
      {"exec", kSigsys, ""},
      {"fork", kSigsys, ""},
      {"root", kSigsys, ""},
      {"executable-memory", kSigsys, ""},
      {"read-other", kSigsys, ""},
  };
  for (const auto& c : cases) {
    const auto result = ventrel::testing::run({probe, c.action});
    EXPECT_EQ(result.status, c.status) << c.action;
    EXPECT_EQ(result.out, c.out) << c.action;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/jq-probe"));
}

// The worker on its own, as if the server were gone: it keeps serving while idle, and a
// request that never ends ends the process by itself, after its self-timeout.
TEST(JqWorker, EndsARunawayRequestByItself) {
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  auto worker = ventrel::testing::spawn(
      {.argv = {(ventrel::testing::binary_dir() / "ventrel-jq-worker").string(), "134217728",
                "1048576", "300"},
       .stdout_fd = channel[1],
       .stdin_fd = channel[1]});
  close(channel[1]);
  const auto request = [&](std::string_view filter, std::string_view input) {
    const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(filter.size()),
                                      static_cast<std::uint32_t>(input.size())};
    std::string frame(reinterpret_cast<const char*>(lengths), sizeof lengths);
    frame.append(filter).append(input);
    return send(channel[0], frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  };
  const auto reply = [&]() {
    char head[5];
    if (recv(channel[0], head, sizeof head, MSG_WAITALL) != sizeof head) return std::string("?");
    std::uint32_t length = 0;
    std::memcpy(&length, head + 1, sizeof length);
    std::string text(length, '\0');
    if (recv(channel[0], text.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length))
      return std::string("?");
    return std::to_string(head[0]) + " " + text;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(request(". + 1", "1"));
    EXPECT_EQ(reply(), "0 [2]");
    // Idle across a few periods of the self-timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(request("def f: f; f", "1"));
  EXPECT_EQ(worker.wait(std::chrono::seconds(30)), 128 + SIGALRM);
  close(channel[0]);
}

}  // namespace
