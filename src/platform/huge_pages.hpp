// Large heaps on transparent huge pages. The knowledge index of a big vault
// allocates a few hundred megabytes at once (document texts, posting lists);
// touching fresh memory a 4 KiB page at a time costs more than the indexing
// itself on virtual machines, while glibc's malloc backs its heap with 2 MiB
// pages when the `glibc.malloc.hugetlb` tunable is set. Tunables are read only
// at start-up, so they must be in the environment the program starts with:
// the small `orlinde` launcher puts them there before it runs the desktop
// program; a program started otherwise runs itself once more.
// Thread: call first thing in main, before any thread exists.
#pragma once

namespace orlinde {

// Adds the tunable to this process's environment, with a marker holding the
// earlier value, for the program about to be executed. False when nothing is
// to be done: the tunable is set already, or the user opted out with
// ORLINDE_NO_HUGE_PAGES=1.
bool prepare_huge_page_environment();

// In a program started with the prepared environment: removes the tunable
// again (so child processes such as the web view and installers start as
// they would have) and returns. Otherwise re-executes the program with the
// same arguments and the tunable; returns normally when that is not wanted
// or not possible.
void use_huge_page_heap(char** argv);

}  // namespace orlinde
