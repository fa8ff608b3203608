/* The floor for a whole run: the same lines from a static C program that
   starts no thread and has no C++ runtime to set up. ITEM_COUNT is the
   program's item_count, handed on by the build. */
#include <stdio.h>

int main(void) {
  for (int i = 1; i <= ITEM_COUNT; ++i) printf("%d\n", i);
  return 0;
}
