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

/* --- How every call reports -----------------------------------------------
 *
 * As a successful call leaves the error number as it was, read it only
 * after a call returned -1 (LQF_setpos also returns a positive error number,
 * see there). A writing call that returns -1 has changed nothing in the
 * file.
 *
 * What the numbers mean for a caller:
 *   3, 4        no such record: a key not found (3), the end of a walk (4);
 *               ordinary outcomes, not faults.
 *   2, 6, 7, 12, 13 (with lengths out of range), 17, 18, 35
 *               a wrong argument or a call the handle does not allow: a bad
 *               handle (2), key number (6), key length (7, 12), data length
 *               (13), read mode or a write to a view (17), a removal from an
 *               indexed file (18), a write through a read-only handle (35).
 *   23, 38      another program holds a record (23) or the file's header
 *               (38) locked, or a writer stopped half-way and a read-only
 *               handle waits for a writer to put the file back (38): retry.
 *   24, 26      the file is full (24); a record would give a unique key a
 *               value another record has (26).
 *   9-11, 13-16, 20-22, 27, 28, 30
 *               the file is damaged or cannot be read: `lqf check FILE`
 *               names the damage, `lqf salvage` and `lqf repair` get the
 *               records back.
 *   19          the disk refused a write (full, failing, or the journal
 *               beside the file could not be made), or a protected file was
 *               opened without the password its writers need; nothing was
 *               changed.
 *   1, 5, 8, 31, 33, 40
 *               only from LQF_open and LQF_openEx (5 also from the settings).
 *
 * Key numbers (LQF_seek): 1 is key 0, the primary key; 2 is key 1; ... 16
 * is key 15. 0 keeps the handle's current key (key 0 after the open and
 * after every write). SEEK_PHYSICAL walks the records in storage order. */

/* --- Opening and closing ------------------------------------------------ */

/* Opens a keyed file, an indexed file or (a name with "@") a view for reading
 * and writing. Returns the handle, never 0 or -1; -1 on failure; 0 when the
 * library cannot make a context for the calling thread.
 * Errors: 1 the file cannot be opened (no permission, a null name, a path
 * longer than a handle's 256 bytes, another open keeps it for its sole use,
 * a header that cannot be read whole); 5 it is no keyed or indexed file (or a directory);
 * 31 it asks for a password, or another one (LQF_openEx); 33 it does not exist; 38 its
 * header is busy, or a writer stopped in the middle of a change and this
 * open cannot put it back (read-only); 8 no memory; 40 a view's interpreter
 * library has the wrong version. */
LQF_EXPORT int32_t LQF_CALL LQF_open(const char* name);
/* LQF_open with a password (passwordLength bytes, at most 8; null and 0 for
 * none) and flags LQF_OPEN_READ_ONLY and LQF_OPEN_EXCLUSIVE. An exclusive
 * open fails with 1 while another open has the file, and keeps others out
 * until it closes. A file protected against writing without its password
 * opens for reading only: its writes fail with 19. */
LQF_EXPORT int32_t LQF_CALL LQF_openEx(const char* name, const void* password,
                                       int32_t passwordLength, int32_t flags);
/* Writes back what the handle holds, releases its record locks and frees
 * it; the value is never given to a later open. 0, or -1: 2 not an open
 * handle; 38 the header is busy; 19 an exclusive handle's changes could not
 * be written (the handle stays open with them: close it again later). */
LQF_EXPORT int32_t LQF_CALL LQF_close(int32_t handle);

/* --- Reading and positioning -------------------------------------------- */

/* A handle has one position (a key and a place in its order) and is used by
 * one thread at a time: threads that share a handle share its position. Give
 * each thread its own handle. */

/* Reads the record at the position (READ_CURRENT), after it (READ_NEXT) or
 * before it (READ_PREVIOUS) in the current key's order, and moves the
 * position onto it. READ_LOCK also locks the record and keeps the lock until
 * the handle writes or removes it, reads with READ_UNLOCK_ALL, or closes;
 * READ_UNLOCK_ALL first releases every lock the handle keeps.
 * The buffer receives the key area (keyed files: its full fixed length;
 * indexed files: the 8-digit record number), then the data, all pieces of
 * it. Returns the bytes copied; -2 when the buffer is too short (it holds
 * the first `length` bytes, and the error number is not set); with a null
 * buffer, the record's whole length, so that a caller can size its buffer.
 * Errors: 4 no record there (past the last, before the first, or an empty
 * file); 3 READ_CURRENT in storage order before any record was read;
 * 17 a mode other than 1, 2 or 3; 23 a READ_LOCK on a record another
 * program keeps locked, after a wait of up to a minute (LQF_CheckLock); 38;
 * a damaged record or block (9-16, 20, 27, 28, 30). */
LQF_EXPORT int32_t LQF_CALL LQF_read(int32_t handle, void* buffer, int32_t length, int32_t flags);
/* Positions on a key value of key keyNumber (1 = key 0, 0 = the current key,
 * see above), or switches to storage order (SEEK_PHYSICAL; the key is not read).
 * 0 when a record with that value exists: the position is on it (for an
 * alternate key or duplicates, on the first of its records). -1 with error 3
 * when none does: the position is where the value would be, so that
 * READ_CURRENT and READ_NEXT return the first record above it and
 * READ_PREVIOUS the last one below it; a seek with an empty key (length 0)
 * starts a walk. The key is given as the application knows it: its case and
 * the like are folded as the key's segments say.
 * Errors: 6 a key number the file does not define, or SEEK_PHYSICAL on a
 * fixed-format file; 7 a key longer than the key's values (one byte more is
 * let through, and matches nothing); 38; a damaged key block (10, 11). */
LQF_EXPORT int32_t LQF_CALL LQF_seek(int32_t handle, const void* key, int32_t keyLength,
                                     int32_t keyNumber);
/* The position as one number, for LQF_setpos: keyed files the address of the
 * current record (0 before any), key-only files a key block and entry,
 * indexed files the record number. Reads nothing; fails only with 2. */
LQF_EXPORT int32_t LQF_CALL LQF_getpos(int32_t handle);
/* Puts back a position LQF_getpos gave, in the current key's order:
 * READ_CURRENT then returns that record again. 0 on success. When no record
 * can be read at that address it returns the reason as a positive number
 * (3: no record there; 14-16 a short read; 23 its lock is refused) with the
 * position and the error number unchanged; -1 for other errors (2; 38; a
 * damaged block, 11). A value is good while its record stays where it is:
 * after other changes it may name no record (3) or another one. */
LQF_EXPORT int32_t LQF_CALL LQF_setpos(int32_t handle, int32_t position);

/* --- Changing records --------------------------------------------------- */

/* write: insert or replace; insert: new records only; update: existing only.
 * key/keyLength is the record's key area (at most its length, the rest
 * zero); a key length of -1 names the current record (key is not read): the
 * one a READ_CURRENT would return at that moment; where there is none
 * (nothing read or sought yet, the record just removed, a position beyond the
 * last record) the call fails with error 3. A null key for remove names the
 * current record as well (error 7 when there is none).
 * Key 0 and every alternate key are built from the key area and the data; a
 * blocked file stores data longer than its maximum in continuation pieces,
 * but builds keys from the record's first piece only. Afterwards the position is
 * on the record written, in key 0's order, whatever key the handle read
 * before: a walk in another key seeks back after an update. A record kept
 * locked with READ_LOCK is released by its write.
 * Errors: 3 update of a missing record (or write/update of the current
 * record when there is none); 26 insert of an existing key 0 value, or any
 * write that would give a unique key a value another record has; 7 a null
 * key or data with a length above 0, or an automatic-number field the number
 * cannot be written into; 4 the automatic numbers are used up; 12 a key
 * longer than the key area; 13 data longer than a fixed-format record (or a
 * negative length); 24 the file is full (its record limit, or its size limit
 * with no segment file left); 35 a read-only handle; 19 a write failed, or a
 * protected file opened without its password; 17 a view; 23, 38 busy; a
 * damaged file (9-16, 20-22). */
LQF_EXPORT int32_t LQF_CALL LQF_write(int32_t handle, const void* data, int32_t dataLength,
                                      const void* key, int32_t keyLength);
LQF_EXPORT int32_t LQF_CALL LQF_insert(int32_t handle, const void* data, int32_t dataLength,
                                       const void* key, int32_t keyLength);
LQF_EXPORT int32_t LQF_CALL LQF_update(int32_t handle, const void* data, int32_t dataLength,
                                       const void* key, int32_t keyLength);
/* Removes the record with this key 0 value, or (key null) the current
 * record. The position stays where the record was: READ_NEXT returns the one
 * after it. Errors: 3 no record with that value; 7 a negative length, a key
 * longer than key 0, or no current record; 18 an indexed file; 35 a read-only
 * handle; 17 a view; 19, 23, 38; a damaged file. */
LQF_EXPORT int32_t LQF_CALL LQF_remove(int32_t handle, const void* key, int32_t keyLength);

/* Reads dictionary record recordNumber (0 the first; n > 0 the n-th after it;
 * n < 0 the n-th before it) of a keyed file: the first `length` bytes of its
 * data into buffer, zero-filled after the data. Returns the data's whole
 * length (also when the buffer is shorter). Changes no position. Errors:
 * 3 no dictionary, or no record n; 18 an indexed file; 9, 11 a damaged
 * dictionary; 38. */
LQF_EXPORT int32_t LQF_CALL LQF_dict(int32_t handle, int32_t recordNumber, void* buffer,
                                     int32_t length);

/* --- Handles, errors and settings --------------------------------------- */

/* Returns handle when it names an open handle, otherwise -1 (error 2). */
LQF_EXPORT int32_t LQF_CALL LQF_deffh(int32_t handle);
/* The calling thread's last error number; 0 on a fresh thread. Kept until
 * the next failure: a successful call leaves it as it was. */
LQF_EXPORT int32_t LQF_CDECL LQF_geterrno(void);
/* The text of the calling thread's last error number (a static string). */
LQF_EXPORT const char* LQF_CDECL LQF_strerr(void);

/* Settings, for the whole process: each returns the previous value, or -1
 * with error 5 when the value is out of range (the setting is unchanged).
 * LQF_burst(1): burst mode. A background thread marks time about every
 * 300 ms; within one mark a handle's reads trust its cached view of the
 * file without reading the header again, so they may miss another
 * program's change of the last 300 ms. Starts with the next open; 0 ends it.
 * LQF_dirty(1): READ_NEXT and READ_PREVIOUS step from the cached key block
 * without searching the tree again (faster walks; right after a seek that
 * missed, READ_NEXT then returns the record after the first one above the
 * value, not that one).
 * LQF_CheckLock(1..12): the bits below. */
LQF_EXPORT int32_t LQF_CALL LQF_burst(int32_t value);
LQF_EXPORT int32_t LQF_CALL LQF_dirty(int32_t value);
LQF_EXPORT int32_t LQF_CALL LQF_CheckLock(int32_t value);
/* Bits of CheckLock's value. */
#define LQF_CHECK_LOCK_ONLY_LOCKING_CALLS 1 /* plain reads take no record lock */
#define LQF_CHECK_LOCK_RECORD_AT_ONCE 4     /* a busy record: error 23 at once */
#define LQF_CHECK_LOCK_HEADER_AT_ONCE 8     /* a busy header: error 38 after one retry */
/* Size limit of files opened afterwards, in megabytes, 0..2000 (0 means
 * 2000): returns 0 or -1 (error 5). A file that reaches it grows into
 * segment files (FILE.001 ...). */
LQF_EXPORT int32_t LQF_CALL LQF_set_max_mb(int32_t value);
LQF_EXPORT int32_t LQF_CDECL LQF_get_max_mb(void);

#ifdef __cplusplus
}
#endif

#endif /* LQFIO32_H */
