#include <malloc.h>

#include "startup.hpp"

int main(int argc, char** argv) {
  // Blocks of a MiB or more (request bodies, answers in memory) are mapped on their own and
  // given back when freed: otherwise each thread's heap keeps the largest it has held, and a
  // burst of large forms stays in RSS long after its connections closed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Sounds and pictures are made on the compute threads and freed by the I/O threads that
  // sent them, so under load each heap's free top swings by megabytes. glibc's default gives
  // back anything past 128 KiB at once and faults it in again at the next swing, which cost a
  // sound more than its mixing; a heap keeps up to 16 MiB of free top instead.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  return app::run(argc, argv);
}
