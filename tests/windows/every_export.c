/* every_export.c - a Windows program that calls each of the 20 exports as the
 * public header declares them, linked against the import library LQFIO32.lib.
 * That it links shows that the header and the DLL agree on every name and, in
 * the 32-bit build, on the size of every export's arguments; the export test
 * (check_windows_exports.sh) then finds every call imported by plain name.
 * The calls are made only when the program is given an argument. */
#include <stdio.h>

#include "lqfio32.h"

int main(int argc, char** argv) {
  char buffer[64];
  int32_t handle;
  if (argc < 2) return 0;
  handle = LQF_open(argv[1]);
  LQF_openEx(argv[1], "", 0, LQF_OPEN_READ_ONLY);
  LQF_read(handle, buffer, sizeof buffer, READ_NEXT);
  LQF_seek(handle, "k", 1, 0);
  LQF_setpos(handle, LQF_getpos(handle));
  LQF_write(handle, "d", 1, "k", 1);
  LQF_insert(handle, "d", 1, "k", 1);
  LQF_update(handle, "d", 1, "k", 1);
  LQF_remove(handle, "k", 1);
  LQF_dict(handle, 1, buffer, sizeof buffer);
  LQF_deffh(handle);
  LQF_close(handle);
  LQF_burst(0);
  LQF_dirty(0);
  LQF_CheckLock(1);
  LQF_set_max_mb(LQF_get_max_mb());
  printf("%d %s\n", LQF_geterrno(), LQF_strerr());
  return 0;
}
