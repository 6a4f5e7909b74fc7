/* example.c - a first program against LQFIO32: it reads and changes the
 * library's settings, provokes an error and prints its number and text.
 *
 * Build it against the shared library (the project's CMake does) and run it
 * with no arguments, or with the name of a keyed file to open. */
#include <stdio.h>

#include "lqfio32.h"

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "no-such-file.dat";

  printf("LQFIO32 example\n");
  printf("  file size limit: %d MB\n", (int)LQF_get_max_mb());
  printf("  burst mode on   (previous value %d)\n", (int)LQF_burst(1));
  printf("  burst mode off  (previous value %d)\n", (int)LQF_burst(0));
  printf("  lock behaviour 4 (previous value %d)\n", (int)LQF_CheckLock(4));

  if (LQF_CheckLock(13) == -1)
    printf("  lock behaviour 13 refused: error %d \"%s\"\n", (int)LQF_geterrno(), LQF_strerr());

  int32_t handle = LQF_open(name);
  if (handle == -1) {
    printf("  LQF_open(\"%s\") failed: error %d \"%s\"\n", name, (int)LQF_geterrno(),
           LQF_strerr());
  } else {
    printf("  LQF_open(\"%s\") gave handle %d\n", name, (int)handle);
    LQF_close(handle);
  }

  if (LQF_deffh(12345) == -1)
    printf("  LQF_deffh(12345): error %d \"%s\"\n", (int)LQF_geterrno(), LQF_strerr());
  return 0;
}
