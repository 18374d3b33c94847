/* MPI jobs of four ranks that hang in a chosen way, or not at all:
 *   cycle       every rank waits to receive from the next one: nobody sends
 *   tag         rank 1 sends rank 0 a large message under tag 5 while rank 0
 *               waits for tag 6; ranks 2 and 3 wait at a barrier
 *   collective  ranks 0 and 1 enter a barrier, ranks 2 and 3 an allreduce
 *   none DIR    no hang: every rank makes DIR/ready.RANK once MPI is up, then
 *               works outside MPI until DIR/done exists; then all meet at a
 *               barrier and end */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { BIG = 1 << 20 };  /* ints: far above any eager limit, so the send waits */

static void touch(const char* dir, const char* name, int rank) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.%d", dir, name, rank);
  FILE* f = fopen(path, "w");
  if (f) fclose(f);
}

static void work_until(const char* path) {
  int rounds = 0;
  while (access(path, F_OK) != 0) {
    rounds++;
    usleep(50 * 1000);
  }
  (void)rounds;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const char* shape = argc > 1 ? argv[1] : "";
  int token = rank;
  if (strcmp(shape, "cycle") == 0) {
    MPI_Recv(&token, 1, MPI_INT, (rank + 1) % size, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  } else if (strcmp(shape, "tag") == 0) {
    int* big = calloc(BIG, sizeof *big);
    if (rank == 1) MPI_Send(big, BIG, MPI_INT, 0, 5, MPI_COMM_WORLD);
    else if (rank == 0) MPI_Recv(big, BIG, MPI_INT, 1, 6, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    free(big);
  } else if (strcmp(shape, "collective") == 0) {
    if (rank < 2) {
      MPI_Barrier(MPI_COMM_WORLD);
    } else {
      double one = 1, sum = 0;
      MPI_Allreduce(&one, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    }
  } else if (strcmp(shape, "none") == 0 && argc > 2) {
    char done[4096];
    snprintf(done, sizeof done, "%s/done", argv[2]);
    touch(argv[2], "ready", rank);
    work_until(done);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
