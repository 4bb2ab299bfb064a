// Large heaps on transparent huge pages. The knowledge index of a big vault
// allocates a few hundred megabytes at once (document texts, posting lists);
// touching fresh memory a 4 KiB page at a time costs more than the indexing
// itself on virtual machines, while glibc's malloc backs its heap with 2 MiB
// pages when the `glibc.malloc.hugetlb` tunable is set. Tunables are read only
// at start-up, so the program runs itself once more with it set.
// Thread: call first thing in main, before any thread exists.
#pragma once

namespace orlinde {

// Re-executes the program (same arguments) with the tunable added, unless it
// is set already or the user opted out with ORLINDE_NO_HUGE_PAGES=1. In the
// re-executed program it removes the addition again, so child processes
// (the web view, installers) start as they would have. Returns normally when
// nothing is to be done or the re-execution is impossible.
void use_huge_page_heap(char** argv);

}  // namespace orlinde
