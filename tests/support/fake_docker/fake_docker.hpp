#pragma once
// A fake `docker` for tests: a bash script copied into a folder of its own (put that folder first
// on PATH), answering by rules and logging every call. Rules are tried in the order they were
// added; the first whose glob matches the arguments joined by spaces, and that has uses left,
// answers. A call no rule answers exits 97 with "fake docker: no rule for …".
//
//   FakeDocker fake;
//   fake.on("compose * up *").times(1).exit(1).err("port is already allocated\n");
//   ... fake.calls()

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace torvel::testing {

struct DockerCall {
  pid_t pid = 0;
  std::vector<std::string> args;  // after argv[0]
  std::string cwd;
  std::string path;                          // its PATH
  std::map<std::string, std::string> env;    // its TORVEL_* variables

  std::string joined() const;  // the arguments joined by spaces
};

class FakeDocker {
 public:
  class Rule {
   public:
    Rule& times(int uses);                 // default: any number of uses
    Rule& exit(int code);                  // default 0
    Rule& out(const std::string& bytes);   // raw standard output
    Rule& err(const std::string& bytes);   // raw standard error
    Rule& delay(std::chrono::milliseconds d);  // after the output, before the exit

   private:
    friend class FakeDocker;
    explicit Rule(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void put(const char* name, const std::string& bytes);
    std::filesystem::path dir_;
  };

  FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  const std::filesystem::path& bin_dir() const { return bin_; }
  std::filesystem::path program() const { return bin_ / "docker"; }
  // "{bin}:/usr/bin:/bin": the fake first, then what the script itself needs.
  std::string path_value() const;

  Rule on(const std::string& glob);
  std::vector<DockerCall> calls() const;
  // The calls' joined arguments, in order.
  std::vector<std::string> joined_calls() const;

 private:
  test::TempDir dir_;
  std::filesystem::path bin_;
  int next_rule_ = 0;
};

}  // namespace torvel::testing
