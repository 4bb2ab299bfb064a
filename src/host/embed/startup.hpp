// The first start-up step shared by both hosts.
// Thread: main thread, before anything else runs.
#pragma once

namespace orlinde {

// Reopens a closed standard input, output or error on /dev/null (so no file
// opened later takes descriptor 0-2 and receives stray output) and ignores
// SIGPIPE (a closed peer is reported as a write error instead).
void prepare_stdio();

}  // namespace orlinde
