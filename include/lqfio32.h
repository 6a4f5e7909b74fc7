/*
 * lqfio32.h - the public interface of the LQFIO32 record-file library.
 *
 * A program opens a keyed file (variable-length records under up to sixteen
 * keys), an indexed file (fixed-length records by number) or a view, gets a
 * 32-bit handle, and reads, positions, writes and removes records through it.
 * Every call returns -1 on failure; the calling thread's error number and its
 * text are then read with LQF_geterrno and LQF_strerr. A successful call never
 * resets the error number.
 *
 * Usable from C and C++. All integers are 32-bit.
 *
 * Every export is functional for keyed files, indexed files and views. The
 * library opens files but never creates them: the command-line tool `lqf`
 * (lqf create) makes new keyed and indexed files.
 */
#ifndef LQFIO32_H
#define LQFIO32_H

#include <stdint.h>

/* The library's version, MAJOR.MINOR.PATCH; the shared library's name carries
 * MAJOR (libLQFIO32.so.MAJOR), which changes only when the interface does. */
#define LQFIO32_VERSION_MAJOR 0
#define LQFIO32_VERSION_MINOR 2
#define LQFIO32_VERSION_PATCH 0
#define LQFIO32_VERSION "0.2.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Calling conventions: the exports with arguments use the convention in which
 * the callee removes its arguments on 32-bit Windows; the three exports
 * without arguments use the caller-cleans-up convention. Elsewhere both
 * expand to nothing. */
#if defined(_WIN32) && !defined(_WIN64)
#define LQF_CALL __stdcall
#define LQF_CDECL __cdecl
#else
#define LQF_CALL
#define LQF_CDECL
#endif

#if defined(_WIN32)
#define LQF_EXPORT /* LQFIO32.dll: the module-definition file names the exports */
#else
#define LQF_EXPORT __attribute__((visibility("default")))
#endif

/* Open flags of LQF_openEx (other bits are ignored). */
#define LQF_OPEN_READ_ONLY 0x0200 /* open for reading only */
#define LQF_OPEN_EXCLUSIVE 0x0400 /* deny other openers reading and writing */

/* Read flags of LQF_read: a mode in the low bits, plus option bits. */
#define READ_CURRENT 1
#define READ_NEXT 2
#define READ_PREVIOUS 3
#define READ_LOCK 0x1000       /* lock the record read and keep the lock */
#define READ_UNLOCK_ALL 0x2000 /* release every record lock the handle keeps */

/* Key number of LQF_seek that selects storage (physical) order. */
#define SEEK_PHYSICAL (-1000)

/* Error numbers (LQF_geterrno); LQF_strerr gives each one's text, as it
 * stands here (25 is "Unknown error"). 32, 34, 36, 37 and 39 are never raised. */
#define LQF_ERR_OKAY 0               /* Okay */
#define LQF_ERR_OPEN 1               /* Can't open data file */
#define LQF_ERR_HANDLE 2             /* Bad file handle number */
#define LQF_ERR_KEY 3                /* Invalid key specified */
#define LQF_ERR_EOF 4                /* End of file reached */
#define LQF_ERR_FILE_TYPE 5          /* Bad file type -- Not a KEYED file */
#define LQF_ERR_KEY_NUMBER 6         /* Key number invalid */
#define LQF_ERR_LENGTH 7             /* Length invalid */
#define LQF_ERR_MEMORY 8             /* No system memory available */
#define LQF_ERR_OFFSET 9             /* File error : Offset error */
#define LQF_ERR_KEY_READ 10          /* File error : Read of key buffer failed */
#define LQF_ERR_KEY_ADDRESS 11       /* File error : Key header address invalid */
#define LQF_ERR_KEY_SIZE 12          /* File error : Key size invalid */
#define LQF_ERR_RECORD_SIZE 13       /* File error : Record size invalid */
#define LQF_ERR_SEEK 14              /* File error : Seek failed */
#define LQF_ERR_READ 15              /* File error : Read failed */
#define LQF_ERR_TRUNCATED 16         /* File error : Truncated read */
#define LQF_ERR_FUNCTION 17          /* Bad internal function code */
#define LQF_ERR_INDEXED 18           /* File type is indexed */
#define LQF_ERR_WRITE 19             /* Write command failed */
#define LQF_ERR_BAD_ADDRESS 20       /* Keyed Io returned bad address */
#define LQF_ERR_CHAIN 21             /* Deleted record chain corrupted */
#define LQF_ERR_NO_EOF 22            /* No EOF marker found in keyed file */
#define LQF_ERR_BUSY 23              /* File header or record busy -- retry later */
#define LQF_ERR_FULL 24              /* File full */
#define LQF_ERR_DUPLICATE 26         /* Duplicate key not allowed */
#define LQF_ERR_RECORD_LENGTH 27     /* File error : Record length invalid */
#define LQF_ERR_SEGMENT 28           /* File error : Invalid Segment number */
#define LQF_ERR_INDEXED_HEADER 29    /* Unable to access Indexed file header */
#define LQF_ERR_DECOMPRESSION 30     /* File error : Decompression failed */
#define LQF_ERR_PASSWORD 31          /* File error : Password Incorrect */
#define LQF_ERR_RECORD_OFFSET 32     /* Bad record offset (never raised) */
#define LQF_ERR_NO_FILE 33           /* File does not exist */
#define LQF_ERR_OPERATOR 34          /* Unknown operator in restrict routine (never raised) */
#define LQF_ERR_READ_ONLY 35         /* Access Violation: File is in Read Only mode */
#define LQF_ERR_BEGIN_TRANSACTION 36 /* Begin transaction without ending previous transaction */
#define LQF_ERR_END_TRANSACTION 37   /* Rollback/Commit without Begin transaction */
#define LQF_ERR_HEADER_BUSY 38       /* File header is busy -- retry later */
#define LQF_ERR_MISSING 39           /* Required information missing (never raised) */
#define LQF_ERR_VIEW_VERSION 40      /* Views object version wrong */

/* --- Opening and closing ------------------------------------------------ */

/* Opens a keyed file, an indexed file or (a name with "@") a view. Returns the
 * handle, never 0 or -1; -1 on failure; 0 when the library cannot make a
 * context for the calling thread. */
LQF_EXPORT int32_t LQF_CALL LQF_open(const char* name);
LQF_EXPORT int32_t LQF_CALL LQF_openEx(const char* name, const void* password,
                                       int32_t passwordLength, int32_t flags);
/* Writes back, releases the handle's locks and frees it. 0 or -1. */
LQF_EXPORT int32_t LQF_CALL LQF_close(int32_t handle);

/* --- Reading and positioning -------------------------------------------- */

/* A handle has one position (a key and a place in its order) and is used by
 * one thread at a time: threads that share a handle share its position. Give
 * each thread its own handle. */

/* Reads the current, next or previous record (flags: READ_* mode, optionally
 * READ_LOCK or READ_UNLOCK_ALL). Returns the bytes copied (key area then
 * data), -2 when the buffer is too short, or the full length for a null
 * buffer. */
LQF_EXPORT int32_t LQF_CALL LQF_read(int32_t handle, void* buffer, int32_t length, int32_t flags);
/* Positions on a key value of key keyNumber (1 = key 0), or SEEK_PHYSICAL.
 * 0 when a record with that value exists: the position is on it. -1 with
 * error 3 when none does: the position is where the value would be, so that
 * READ_CURRENT and READ_NEXT return the first record above it and
 * READ_PREVIOUS the last one below it. */
LQF_EXPORT int32_t LQF_CALL LQF_seek(int32_t handle, const void* key, int32_t keyLength,
                                     int32_t keyNumber);
LQF_EXPORT int32_t LQF_CALL LQF_getpos(int32_t handle);
LQF_EXPORT int32_t LQF_CALL LQF_setpos(int32_t handle, int32_t position);

/* --- Changing records --------------------------------------------------- */

/* write: insert or replace; insert: new records only; update: existing only.
 * A key length of -1 names the current record: the one a READ_CURRENT would
 * return at that moment; where there is none (nothing read or sought yet, the
 * record just removed, a position beyond the last record) the call fails with
 * error 3. A null key for remove names the current record as well (error 7
 * when there is none). Afterwards the position is on
 * the record written, in key 0's order, whatever key the handle read before:
 * a walk in another key seeks back after an update. */
LQF_EXPORT int32_t LQF_CALL LQF_write(int32_t handle, const void* data, int32_t dataLength,
                                      const void* key, int32_t keyLength);
LQF_EXPORT int32_t LQF_CALL LQF_insert(int32_t handle, const void* data, int32_t dataLength,
                                       const void* key, int32_t keyLength);
LQF_EXPORT int32_t LQF_CALL LQF_update(int32_t handle, const void* data, int32_t dataLength,
                                       const void* key, int32_t keyLength);
LQF_EXPORT int32_t LQF_CALL LQF_remove(int32_t handle, const void* key, int32_t keyLength);

/* Reads dictionary record recordNumber into buffer. */
LQF_EXPORT int32_t LQF_CALL LQF_dict(int32_t handle, int32_t recordNumber, void* buffer,
                                     int32_t length);

/* --- Handles, errors and settings --------------------------------------- */

/* Returns handle when it names an open handle, otherwise -1 (error 2). */
LQF_EXPORT int32_t LQF_CALL LQF_deffh(int32_t handle);
/* The calling thread's last error number; 0 on a fresh thread. */
LQF_EXPORT int32_t LQF_CDECL LQF_geterrno(void);
/* The text of the calling thread's last error number. */
LQF_EXPORT const char* LQF_CDECL LQF_strerr(void);

/* Settings: each returns the previous value, or -1 with error 5 when the value
 * is out of range. burst 0/1, dirty 0/1, CheckLock 1..12. */
LQF_EXPORT int32_t LQF_CALL LQF_burst(int32_t value);
LQF_EXPORT int32_t LQF_CALL LQF_dirty(int32_t value);
LQF_EXPORT int32_t LQF_CALL LQF_CheckLock(int32_t value);
/* Bits of CheckLock's value. */
#define LQF_CHECK_LOCK_ONLY_LOCKING_CALLS 1 /* plain reads take no record lock */
#define LQF_CHECK_LOCK_RECORD_AT_ONCE 4     /* a busy record: error 23 at once */
#define LQF_CHECK_LOCK_HEADER_AT_ONCE 8     /* a busy header: error 38 after one retry */
/* Size limit of files in megabytes, 0..2000 (0 means 2000): returns 0 or -1. */
LQF_EXPORT int32_t LQF_CALL LQF_set_max_mb(int32_t value);
LQF_EXPORT int32_t LQF_CDECL LQF_get_max_mb(void);

#ifdef __cplusplus
}
#endif

#endif /* LQFIO32_H */
