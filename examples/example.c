/* example.c - a first program against LQFIO32: it opens a keyed file, inserts
 * a record, finds it again by key and reads the file in key order.
 *
 * Make a file with the command-line tool first, for example
 *   lqf create customers.dat --key-area 8 --max-data 200 --key field=key,length=8
 * then run: lqf_example customers.dat */
#include <stdio.h>
#include <string.h>

#include "lqfio32.h"

static int fail(const char* what) {
  printf("%s failed: error %d \"%s\"\n", what, (int)LQF_geterrno(), LQF_strerr());
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: lqf_example KEYED-FILE\n");
    return 2;
  }
  int32_t handle = LQF_open(argv[1]);
  if (handle == -1) return fail("LQF_open");

  const char* key = "C0000042";
  const char* data = "Ada Lovelace";
  if (LQF_write(handle, data, (int32_t)strlen(data), key, 8) != 0) return fail("LQF_write");

  char record[512];
  if (LQF_seek(handle, key, 8, 1) != 0) return fail("LQF_seek");
  int32_t length = LQF_read(handle, record, sizeof record, READ_CURRENT);
  if (length < 0) return fail("LQF_read");
  printf("found: %.*s\n", (int)length, record);

  /* Every record in key 0 order: an empty key puts the position before the
   * first record (the seek reports "not found", error 3). */
  LQF_seek(handle, "", 0, 1);
  int count = 0;
  while ((length = LQF_read(handle, record, sizeof record, READ_NEXT)) >= 0) ++count;
  printf("%d records in key order (the walk ended with error %d \"%s\")\n", count,
         (int)LQF_geterrno(), LQF_strerr());
  return LQF_close(handle) == 0 ? 0 : fail("LQF_close");
}
