/* A workload that runs until it is killed, writing nothing. */
#include <unistd.h>

static volatile int ticks;

static void wait_forever(void) {
  for (;;) {
    ticks++;
    sleep(1);
  }
}

int main(void) {
  wait_forever();
  return 0;
}
