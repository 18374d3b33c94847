/* The debuggee of debug_channel_bench: stops itself 64 frames deep (built
 * with frame pointers), every frame holding 16 KiB of written stack. */
#include <string.h>

static void __attribute__((noinline)) down(int depth) {
  volatile char pad[16384];
  memset((char*)pad, depth, sizeof pad);
  if (depth < 64)
    down(depth + 1);
  else
    __asm__ volatile("int3");
  pad[0]++;
}

int main(void) {
  down(1);
  return 0;
}
