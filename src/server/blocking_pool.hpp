#pragma once
// The blocking pool: file-system work that request handlers must not do on the run time's
// threads. A few threads for the whole process, started on first use.

#include <functional>

namespace torvel::server {

void run_blocking(std::function<void()> task);

}  // namespace torvel::server
