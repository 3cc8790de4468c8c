#include "lib.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // glibc gives every thread that allocates an arena of its own; a tray app that sits idle all
  // day with a worker pool and per-runner reader threads then keeps megabytes of half-empty
  // arenas, and a large settings write, parsed on one thread and written out on another, grew it
  // by hundreds of megabytes under repeated writes. Two are plenty for its allocation rate. Set
  // before any thread starts.
  mallopt(M_ARENA_MAX, 2);
#endif
  return tarvel::run(argc, argv);
}
