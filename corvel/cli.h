// The command line: `corvel serve`, `corvel status` and `corvel release`.
#pragma once

namespace corvel {

// Runs the command line; returns the process's exit status: 0 on success,
// 1 when the work cannot be done (a listener that cannot bind, TLS material
// or a store that does not load, a service that is not running), 2 for a
// usage error.
int corvel_main(int argc, char** argv);

}  // namespace corvel
