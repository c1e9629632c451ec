#pragma once
// The server's life: process initialisation, the start-up sequence, the serving
// loop and the signal watcher.

namespace app {

// Runs the server; returns only with an exit status (2 for the command line, 1 for a start-up failure).
int run(int argc, char** argv);

}  // namespace app
