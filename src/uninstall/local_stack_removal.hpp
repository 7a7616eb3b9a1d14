#pragma once
// The Docker step of the uninstall over the local stack: its agents' containers, its compose
// project (with its volumes when the data goes too) and the images the app loaded.

#include "local/local_stack.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace torvel::uninstall {

class DockerStackRemoval : public LocalStackRemoval {
 public:
  explicit DockerStackRemoval(local::LocalStack& stack) : stack_(stack) {}
  std::vector<UninstallStep> remove(bool delete_data) override;
  Path stack_dir() const override { return stack_.stack_dir(); }

 private:
  local::LocalStack& stack_;
};

}  // namespace torvel::uninstall
