/* A job that hangs: a token goes around the ring, but the last rank waits
 * for it under the wrong tag, so it never arrives. Rank 0 then waits for the
 * token's return for ever, and the others wait at the final barrier. */
#include <mpi.h>
#include <stdio.h>

enum { TOKEN_TAG = 7, WRONG_TAG = 8 };

static void pass_token(int rank, int size) {
  int token = 0;
  int next = (rank + 1) % size, prev = (rank + size - 1) % size;
  if (rank == 0) {
    token = 1;
    MPI_Send(&token, 1, MPI_INT, next, TOKEN_TAG, MPI_COMM_WORLD);
    MPI_Recv(&token, 1, MPI_INT, prev, TOKEN_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  } else {
    int tag = rank == size - 1 ? WRONG_TAG : TOKEN_TAG; /* the bug */
    MPI_Recv(&token, 1, MPI_INT, prev, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    token++;
    MPI_Send(&token, 1, MPI_INT, next, TOKEN_TAG, MPI_COMM_WORLD);
  }
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  double local = rank, sum = 0;
  MPI_Allreduce(&local, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  if (size > 1) pass_token(rank, size);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) printf("done\n");
  MPI_Finalize();
  return 0;
}
