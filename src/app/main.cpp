#include <malloc.h>

#include "startup.hpp"

int main(int argc, char** argv) {
  // Blocks of a MiB or more (request bodies, answers in memory) are mapped on their own and
  // given back when freed: otherwise each thread's heap keeps the largest it has held, and a
  // burst of large forms stays in RSS long after its connections closed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return app::run(argc, argv);
}
