#pragma once
// The uninstall report's lines as HTML.

#include <string>

#include "uninstall/uninstall_steps.hpp"

namespace torvel::server {

// One list item; a failed step reads "{text} didn’t work: {error}".
std::string format_uninstall_step(const uninstall::UninstallStep& step);

}  // namespace torvel::server
