/*
 * Drives a script through files alone: each rule is a folder of small files, one per setting, and
 * each call is read back from a log. `on` puts a new rule in place complete with its defaults, and
 * the setters chained after it replace single files in that live rule. A rule can therefore
 * already answer a call before its chain has finished.
 */
#include "support/fake_docker/fake_docker.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

namespace torvel::testing {

namespace fs = std::filesystem;

namespace {

void write_whole(const fs::path& path, const std::string& bytes) {
  // A sibling in the same folder, so the rename stays within one file system and swaps the file in
  // one step.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::rename(tmp, path);  // whole files only, for calls running meanwhile
}

}  // namespace

std::string DockerCall::joined() const {
  std::string out;
  for (const auto& a : args) {
    // Tests the text, not the position, so empty leading arguments add no space: {"", "ps"} gives
    // "ps".
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

void FakeDocker::Rule::put(const char* name, const std::string& bytes) { write_whole(dir_ / name, bytes); }
FakeDocker::Rule& FakeDocker::Rule::times(int uses) {
  put("times", std::to_string(uses) + "\n");
  return *this;
}
FakeDocker::Rule& FakeDocker::Rule::exit(int code) {
  put("exit", std::to_string(code));
  return *this;
}
FakeDocker::Rule& FakeDocker::Rule::out(const std::string& bytes) {
  put("stdout", bytes);
  return *this;
}
FakeDocker::Rule& FakeDocker::Rule::err(const std::string& bytes) {
  put("stderr", bytes);
  return *this;
}
FakeDocker::Rule& FakeDocker::Rule::delay(std::chrono::milliseconds d) {
  // Decimal seconds with padded milliseconds: 1500 ms becomes "1.500" and 50 ms becomes "0.050".
  put("delay", fmt::format("{}.{:03}", d.count() / 1000, d.count() % 1000));
  return *this;
}

FakeDocker::FakeDocker() : bin_(dir_.path() / "bin") {
  fs::create_directories(bin_ / "rules");
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/support/fake_docker/docker", program());
  fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
}

std::string FakeDocker::path_value() const { return bin_.string() + ":/usr/bin:/bin"; }

FakeDocker::Rule FakeDocker::on(const std::string& glob) {
  // Zero padding makes the names sort as numbers, "009" before "010", up to 999.
  const std::string name = fmt::format("{:03}", next_rule_++);
  // Built outside `rules`, so a rule without its glob or defaults never appears there.
  const fs::path staging = bin_ / ("rule-" + name);
  fs::create_directories(staging);
  Rule building(staging);
  building.exit(0);
  building.delay(std::chrono::milliseconds(0));
  building.put("glob", glob);
  const fs::path dir = bin_ / "rules" / name;
  fs::rename(staging, dir);
  // Points at the final folder, since the staging path is gone after the rename.
  return Rule(dir);
}

std::vector<DockerCall> FakeDocker::calls() const {
  // With no log file yet the text is empty, and so is the result.
  std::ifstream in(bin_ / "calls.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Takes only fields ended by a NUL; an unfinished tail is left out.
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    fields.push_back(text.substr(start, nul - start));
  std::vector<DockerCall> out;
  // A "call" mark stands alone and other keys need a value. The fields call, pid, 42, arg, ps move
  // `i` through 0, 1, 3 and 5, and a last key without its value is dropped.
  for (std::size_t i = 0; i + 1 < fields.size() || (i < fields.size() && fields[i] == "call");) {
    const std::string& key = fields[i];
    if (key == "call") {
      out.emplace_back();
      ++i;
      continue;
    }
    if (out.empty()) throw std::runtime_error("fake docker: a call log without its first record mark");
    const std::string& value = fields[i + 1];
    DockerCall& c = out.back();
    if (key == "pid") c.pid = std::stoi(value);
    else if (key == "cwd") c.cwd = value;
    else if (key == "path") c.path = value;
    else if (key == "arg") c.args.push_back(value);
    else if (key == "env") {
      // Splits at the first "=", so the value may contain more of them.
      const auto eq = value.find('=');
      c.env[value.substr(0, eq)] = value.substr(eq + 1);
    }
    i += 2;
  }
  return out;
}

std::vector<std::string> FakeDocker::joined_calls() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.joined());
  return out;
}

}  // namespace torvel::testing
