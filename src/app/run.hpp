#pragma once

namespace torvel::app {

// The process entry: builds the context, migrates legacy data, decides crash reports,
// dispatches the command line. Returns the exit status.
int run(int argc, char** argv);

}  // namespace torvel::app
