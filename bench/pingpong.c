/* Ping-pong of small messages between ranks 0 and 1; prints the mean time
 * of one MPI call (half a round trip divided by the calls in it). Run on a
 * single rank it times MPI_Barrier instead, which is then almost free, so
 * that what an interposed library adds to each call stands out. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int iterations = argc > 1 ? atoi(argv[1]) : 200000;
  if (size == 1) {
    const int calls = iterations * 20;
    double t0 = MPI_Wtime();
    for (int i = 0; i < calls; ++i) MPI_Barrier(MPI_COMM_WORLD);
    printf("barrier calls %d call_ns %.1f\n", calls, (MPI_Wtime() - t0) / calls * 1e9);
    MPI_Finalize();
    return 0;
  }
  const int warmup = iterations / 10;
  int payload[2] = {0, 0};
  double start = 0;
  for (int i = 0; i < warmup + iterations; ++i) {
    if (i == warmup) {
      MPI_Barrier(MPI_COMM_WORLD);
      start = MPI_Wtime();
    }
    if (rank == 0) {
      MPI_Send(payload, 2, MPI_INT, 1, 1, MPI_COMM_WORLD);
      MPI_Recv(payload, 2, MPI_INT, 1, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else if (rank == 1) {
      MPI_Recv(payload, 2, MPI_INT, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      MPI_Send(payload, 2, MPI_INT, 0, 1, MPI_COMM_WORLD);
    }
  }
  double elapsed = MPI_Wtime() - start;
  if (rank == 0)
    printf("round_trip_us %.4f call_ns %.1f\n", elapsed / iterations * 1e6,
           elapsed / iterations / 2 * 1e9);
  MPI_Finalize();
  return 0;
}
