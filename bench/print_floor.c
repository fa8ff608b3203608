/* The floor for a whole run: the same ten lines from a static C program that
   starts no thread and has no C++ runtime to set up. */
#include <stdio.h>

int main(void) {
  for (int i = 1; i <= 10; ++i) printf("%d\n", i);
  return 0;
}
