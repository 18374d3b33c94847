/* A workload that runs until the file named by its argument exists, then
 * exits with status 0. */
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  while (access(argv[1], F_OK) != 0) usleep(100 * 1000);
  return 0;
}
