/*
 * lqfadmin.h - the administration library of LQFIO32 (liblqfadmin.so,
 * lqfadmin.dll): what the access library (lqfio32.h) leaves out because a
 * running application never needs it. It creates keyed and indexed files,
 * describes a file's layout, checks, recovers, salvages, repairs and backs up
 * files, and writes dictionary records and the protection of a file. The
 * command-line tool lqf is built on it.
 *
 * Every function takes a file's name: the library opens the file itself, with
 * its own handles (a handle of lqfio32.h means nothing here). A file that a
 * program keeps open for its sole use (LQF_OPEN_EXCLUSIVE) cannot be used
 * meanwhile.
 *
 * Results: 0 or more on success, -1 on failure. After a failure the calling
 * thread's error number and a sentence that says what failed and why are read
 * with lqfadmin_errno and lqfadmin_strerror. The numbers are those of
 * lqfio32.h (LQF_ERR_*, 1 to 40) when the access library refused, or the
 * LQFADMIN_ERR_ numbers below.
 *
 * Passwords: a protected file is opened with `password` (`password_length`
 * bytes, 1 to 8); null and 0 for a file without one.
 */
#ifndef LQFADMIN_H
#define LQFADMIN_H

#include <stdint.h>

#include "lqfio32.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(LQFADMIN_BUILDING)
#define LQFADMIN_API __declspec(dllexport)
#else
#define LQFADMIN_API __declspec(dllimport)
#endif
#else
#define LQFADMIN_API __attribute__((visibility("default")))
#endif

/* --- Errors -------------------------------------------------------------- */

#define LQFADMIN_ERR_ARGUMENT 100 /* a wrong argument: the sentence says which and why */
#define LQFADMIN_ERR_SYSTEM 101   /* the operating system refused (its reason is in the sentence) */
#define LQFADMIN_ERR_EXISTS 102   /* the file to make exists already */
#define LQFADMIN_ERR_DAMAGED \
  103 /* a file that cannot be worked on as it is (a live journal, a repair that failed) */

/* The calling thread's last error number (0 before any failure). */
LQFADMIN_API int32_t lqfadmin_errno(void);
/* The sentence of the calling thread's last failure ("" before any); valid
 * until the thread's next call. */
LQFADMIN_API const char* lqfadmin_strerror(void);
/* The version of the library, "MAJOR.MINOR.PATCH". */
LQFADMIN_API const char* lqfadmin_version(void);
/* The static, zero-terminated words for an error number: the access
 * library's (LQF_ERR_*: 26 "Duplicate key not allowed") or one of the
 * LQFADMIN_ERR_ numbers above; "Unknown error" for a number that has none. */
LQFADMIN_API const char* lqfadmin_error_text(int32_t number);

/* --- Creating files -------------------------------------------------------- */

/* What a new file looks like. Fill it with lqfadmin_create_defaults first; the
 * keys are texts in the syntax of `lqf create --key` (segments joined by '+',
 * each a comma-separated list such as "field=3,length=40,upper,unique"). */
typedef struct lqfadmin_create_options {
  int32_t indexed;          /* 1: an indexed file of record_length-byte records */
  int32_t record_length;    /* indexed files: 1 to 32767 */
  int32_t fixed;            /* 1: the fixed format (default: blocked) */
  int32_t block_size;       /* 1024 to 8192, a multiple of 1024 (4096) */
  int32_t key_area;         /* bytes of key area before every record's data, 0..127 (16) */
  int32_t max_data;         /* most data bytes of a stored record; -1: what fits (-1) */
  uint32_t max_records;     /* 0: no limit */
  int32_t fill_percent;     /* a data block takes no new records below this free room (10) */
  int32_t separator;        /* the field separator byte; -1: the default 0x8A */
  int32_t length_coded;     /* 1: length-coded fields instead of separated ones */
  int32_t fixed_width_keys; /* 1: every key segment padded to its full length */
  int32_t compress;         /* 1: record data stored compressed (blocked format) */
  int32_t check_bytes;      /* 1: the header's check bytes are maintained */
  int32_t always_lock;      /* 1: reads always take the header lock */
  uint32_t last_auto_number;
  int32_t force;           /* 1: replace an existing file (see lqf create --force) */
  const char* magic;       /* null: "[Tzrkey]" ("[Tzrind]" for indexed files) */
  const char* const* keys; /* key_count key texts, key 0 first; none: key 0 is the key area */
  int32_t key_count;
} lqfadmin_create_options;

LQFADMIN_API void lqfadmin_create_defaults(lqfadmin_create_options* options);
/* Makes a new, empty file. 0, or -1 (LQFADMIN_ERR_ARGUMENT with the reason
 * for a layout the format cannot hold; LQFADMIN_ERR_EXISTS). */
LQFADMIN_API int32_t lqfadmin_create(const char* path, const lqfadmin_create_options* options);

/* --- A file's layout ----------------------------------------------------------- */

#define LQFADMIN_MAX_KEYS 16
#define LQFADMIN_MAX_SEGMENTS 96

/* Segment flags (lqfadmin_segment.flags), as `lqf create --key` names them. */
#define LQFADMIN_SEG_UNIQUE 0x0001
#define LQFADMIN_SEG_UPPER 0x0002
#define LQFADMIN_SEG_LOWER 0x0004
#define LQFADMIN_SEG_ACCENT 0x0008
#define LQFADMIN_SEG_REVERSE 0x0010
#define LQFADMIN_SEG_DUPS 0x0020
#define LQFADMIN_SEG_NULL_EMPTY 0x0040
#define LQFADMIN_SEG_NULL_SINGLE 0x0100
#define LQFADMIN_SEG_AUTONUMBER_INT 0x0200
#define LQFADMIN_SEG_ZERO_ENDS 0x0400
#define LQFADMIN_SEG_AUTONUMBER_ZERO 0x0800
#define LQFADMIN_SEG_AUTONUMBER_BLANK 0x1000
#define LQFADMIN_SEG_SIGNED 0x2000

/* Fields of a segment: 0 the whole data, 1..254 that field, 255 the key area. */
#define LQFADMIN_FIELD_DATA 0
#define LQFADMIN_FIELD_KEY_AREA 255

typedef struct lqfadmin_segment {
  int32_t key;        /* the key the segment belongs to */
  int32_t field;      /* LQFADMIN_FIELD_DATA, 1..254, LQFADMIN_FIELD_KEY_AREA */
  int32_t offset;     /* bytes skipped at the start of the field */
  int32_t length;     /* 1..127 */
  int32_t descending; /* 1: descending order */
  uint32_t flags;     /* LQFADMIN_SEG_* */
  int32_t null_byte;  /* the byte a null segment consists of */
} lqfadmin_segment;

typedef struct lqfadmin_key {
  int32_t length;        /* bytes of a stored key value, with its 4-byte suffix if any */
  int32_t unique;        /* 1: no two records share a value of this key */
  int32_t duplicates;    /* key 0: 1 when duplicates are allowed */
  int32_t first_segment; /* its segments in lqfadmin_layout.segments */
  int32_t segment_count;
} lqfadmin_key;

#define LQFADMIN_KEYED 0
#define LQFADMIN_INDEXED 1

typedef struct lqfadmin_layout {
  int32_t kind;          /* LQFADMIN_KEYED or LQFADMIN_INDEXED */
  char magic[9];         /* "[Tzrkey]", zero-terminated */
  int32_t blocked;       /* keyed files: 1 blocked format, 0 fixed */
  int32_t block_size;    /* keyed files */
  int32_t key_area;      /* keyed files: bytes of key area; indexed files: 8 (the number) */
  int32_t max_data;      /* keyed files: most data bytes of a stored record */
  int32_t record_length; /* indexed files */
  uint32_t max_records;  /* 0: no limit */
  uint32_t record_count;
  int32_t fill_percent;
  int32_t separator;     /* the field separator byte; -1: length-coded fields;
                            256: none (an indexed file's record is one field) */
  int32_t own_separator; /* 1: a separator of the file's own (not 0x8A) */
  int32_t fixed_width_keys;
  int32_t compressed;
  int32_t check_bytes;
  int32_t always_lock;
  uint32_t last_auto_number;
  int32_t segment_files; /* segment files in use (FILE.001 ...) */
  int32_t dictionary;    /* 1: the file has dictionary records */
  int32_t key_count;     /* keys 0 .. key_count - 1 */
  lqfadmin_key keys[LQFADMIN_MAX_KEYS];
  int32_t segment_count;
  lqfadmin_segment segments[LQFADMIN_MAX_SEGMENTS];
} lqfadmin_layout;

/* Reads the layout of a keyed or indexed file. 0 or -1. */
LQFADMIN_API int32_t lqfadmin_describe(const char* path, const void* password,
                                       int32_t password_length, lqfadmin_layout* layout);

/* What a keyed file's header holds besides its layout, and its journal. */
#define LQFADMIN_JOURNAL_NONE 0       /* no journal file yet */
#define LQFADMIN_JOURNAL_EMPTY 1      /* no change under way */
#define LQFADMIN_JOURNAL_LIVE 2       /* a writer stopped in the middle of a change */
#define LQFADMIN_JOURNAL_UNREADABLE 3 /* the journal file cannot be read */

typedef struct lqfadmin_state {
  uint32_t change_counter;   /* counts the file's changes (keyed files) */
  uint32_t end_address;      /* the file's end: where it grows next */
  uint32_t dictionary_start; /* the first dictionary record's address; 0: none */
  int32_t fill_threshold;    /* blocked format: a data block takes no new records
                                once its free room is below these bytes */
  int32_t slot_size;         /* fixed format: the bytes of every record's slot */
  int32_t check_bytes_match; /* with check bytes (lqfadmin_layout.check_bytes): 1 when
                                they match the header (else cleared at the next write) */
  int32_t key_descriptors;   /* 0: the header describes no keys (key 0 is the key area) */
  int32_t journal;           /* LQFADMIN_JOURNAL_* */
  int32_t journal_enabled;   /* the environment's settings: journal on (LQF_JOURNAL) */
  int32_t journal_sync;      /* and synced to disk (LQF_SYNC=1) */
} lqfadmin_state;

/* Reads the state of a keyed or indexed file (an indexed file has the
 * journal fields only, the others 0). A file whose journal is live is not
 * opened: -1 with LQFADMIN_ERR_DAMAGED. 0 or -1. */
LQFADMIN_API int32_t lqfadmin_describe_state(const char* path, const void* password,
                                             int32_t password_length, lqfadmin_state* state);
/* The name of the journal file of the data file `path`, zero-terminated in
 * `text` (`size` bytes). Returns the name's length (without its zero; the
 * name is cut when it does not fit), or -1. */
LQFADMIN_API int32_t lqfadmin_journal_path(const char* path, char* text, int32_t size);
/* Folds `length` bytes in place as a key segment with these flags
 * (LQFADMIN_SEG_*) compares them: accented letters of code page 1252 to
 * their plain letters (LQFADMIN_SEG_ACCENT), then to upper case
 * (LQFADMIN_SEG_UPPER) or else lower case (LQFADMIN_SEG_LOWER); other flags
 * change nothing here. 0 or -1. */
LQFADMIN_API int32_t lqfadmin_fold(uint32_t flags, void* bytes, int32_t length);
/* Key `key` of a layout in the syntax of `lqf create --key`, zero-terminated
 * in `text` (`size` bytes). Returns the text's length (without its zero; the
 * text is cut when it does not fit), or -1 for a key the layout has not. */
LQFADMIN_API int32_t lqfadmin_key_text(const lqfadmin_layout* layout, int32_t key, char* text,
                                       int32_t size);
/* Makes a new, empty file with the layout of another (as lqfadmin_describe
 * read it): the same format, sizes, fields and keys, no records, the last
 * automatic number kept. force as in lqfadmin_create_options. 0 or -1. */
LQFADMIN_API int32_t lqfadmin_create_like(const char* path, const lqfadmin_layout* layout,
                                          int32_t force);

/* --- Checking, recovering, repairing ------------------------------------------ */

/* Receives one line of a report: its kind ("problem", "skipped", "changed",
 * "dropped") and the sentence. */
typedef void (*lqfadmin_report_fn)(void* context, const char* kind, const char* text);

/* The structural check of a keyed file: every problem found goes to `report`
 * (may be null). Returns the number of problems (0: the file is sound), or -1
 * when the file cannot be checked. A file left half changed by a writer that
 * stopped (a live journal) is one problem, and is not put back. */
LQFADMIN_API int32_t lqfadmin_check(const char* path, const void* password, int32_t password_length,
                                    lqfadmin_report_fn report, void* context);
/* Puts back a change a writer left half done (as any writer's open does).
 * 1 when there was one, 0 when not, -1 on failure. */
LQFADMIN_API int32_t lqfadmin_recover(const char* path);

/* Receives one record: its key (the key area's bytes it was written with) and
 * its data. */
typedef void (*lqfadmin_record_fn)(void* context, const void* key, int32_t key_length,
                                   const void* data, int32_t data_length);
/* Reads every record of a keyed file that can still be read, in storage
 * order and without the key trees (lqf salvage). Each record goes to
 * `record`; what could not be read goes to `report` as "skipped". Returns the
 * number of records, or -1. */
LQFADMIN_API int32_t lqfadmin_salvage(const char* path, const void* password,
                                      int32_t password_length, lqfadmin_record_fn record,
                                      lqfadmin_report_fn report, void* context);
/* Rebuilds a keyed file from its stored records on a copy that replaces it
 * only when it checks clean (lqf repair); every change and every record
 * dropped goes to `report`. 0 repaired (the original is kept as FILE.bak...),
 * -1 not (the file is as it was; the sentence says why). */
LQFADMIN_API int32_t lqfadmin_repair(const char* path, const void* password,
                                     int32_t password_length, lqfadmin_report_fn report,
                                     void* context);
/* What a salvage or a repair brought back, beside the header's record count. */
typedef struct lqfadmin_recovery {
  uint32_t expected; /* the records the header counts */
  uint32_t found;    /* the records read whole */
  uint32_t kept;     /* repair: the records the repaired file holds; salvage: = found */
  uint32_t lost;     /* expected - kept when that is more than 0: records known to be lost */
} lqfadmin_recovery;
/* lqfadmin_salvage and lqfadmin_repair that also fill `counts` (may be null)
 * when they succeed; `counts->lost` above 0 means records are gone (the
 * tool's exit code 3). Results as theirs. */
LQFADMIN_API int32_t lqfadmin_salvage_counted(const char* path, const void* password,
                                              int32_t password_length, lqfadmin_record_fn record,
                                              lqfadmin_report_fn report, void* context,
                                              lqfadmin_recovery* counts);
LQFADMIN_API int32_t lqfadmin_repair_counted(const char* path, const void* password,
                                             int32_t password_length, lqfadmin_report_fn report,
                                             void* context, lqfadmin_recovery* counts);
/* Copies a keyed or indexed file and its segment files to `copy` (which must
 * not exist) as they are between two changes: under the file's header lock,
 * so that other programs go on reading meanwhile and their writes wait for the
 * copy's end. The copy has no journal and needs none. 0 or -1. */
LQFADMIN_API int32_t lqfadmin_backup(const char* path, const char* copy, const void* password,
                                     int32_t password_length);

/* What a compaction did. */
typedef struct lqfadmin_compaction {
  int64_t size_before; /* bytes of the file and its segment files before */
  int64_t size_after;  /* and after */
  uint32_t records;    /* the records carried over: every one the file held */
} lqfadmin_compaction;
/* Gives back the space of removed records (lqf compact): the keyed file is
 * held for its sole use (a file another open uses is refused), rebuilt record
 * by record into a new file of its layout beside it (FILE.compact, with its
 * dictionary records), which must check clean and hold every record, and
 * which then takes the file's name; the old file is removed. `result` (may be
 * null) is filled on success. 0, or -1 with the file as it was. Indexed and
 * protected files are refused (LQFADMIN_ERR_ARGUMENT). */
LQFADMIN_API int32_t lqfadmin_compact(const char* path, lqfadmin_compaction* result);

/* --- Records that clash ---------------------------------------------------------- */

/* Which unique key a record would clash on (after LQF_ERR_DUPLICATE): the key
 * number, the value of that key the record has (its source bytes, before case
 * folding), and the key area of the record that holds it already. */
typedef struct lqfadmin_clash {
  int32_t key;
  int32_t value_length;
  uint8_t value[256];
  int32_t holder_length;
  uint8_t holder[128];
} lqfadmin_clash;
/* 1 with `clash` filled when a record with this key area and data would
 * clash with a record of the file on a unique key (key 0 without duplicates,
 * or a unique alternate key); 0 when it would not; -1 on failure. A record
 * whose key 0 value exists clashes on key 0 (as LQF_insert sees it). */
LQFADMIN_API int32_t lqfadmin_find_clash(const char* path, const void* key, int32_t key_length,
                                         const void* data, int32_t data_length,
                                         lqfadmin_clash* clash);

/* --- Keys past a record's first piece ------------------------------------------ */

/* A blocked file stores at most layout->max_data bytes of a record's data in
 * the record itself and the rest in continuation pieces; every key value is
 * built from the record itself. The keys (bit k for key k) whose segments
 * would take data past those bytes for a record with this data, and so get a
 * value cut short or empty; 0 when there are none (always for fixed-format
 * and indexed files); -1 on failure (a wrong argument). */
LQFADMIN_API int32_t lqfadmin_keys_past_first_piece(const lqfadmin_layout* layout, const void* data,
                                                    int32_t data_length);

/* --- Dictionary records and protection ---------------------------------------- */

/* The most bytes a password has. */
#define LQFADMIN_MAX_PASSWORD 8

/* Appends a record to a keyed file's dictionary chain; returns its number. */
LQFADMIN_API int32_t lqfadmin_dict_append(const char* path, const void* password,
                                          int32_t password_length, const void* data,
                                          int32_t length);
/* Gives a keyed file a password: kind 0 refuses a wrong password, 1 opens
 * read-only without it, 2 and 3 as 0 and 1 with the blocks enciphered.
 * `old_password` opens a file that is protected already. Returns the number
 * of the protection entry's dictionary record. */
LQFADMIN_API int32_t lqfadmin_protect(const char* path, const void* old_password,
                                      int32_t old_password_length, int32_t kind,
                                      const void* password, int32_t password_length);
/* Removes a keyed file's password and deciphers its blocks; returns the
 * number of protection entries removed. */
LQFADMIN_API int32_t lqfadmin_unprotect(const char* path, const void* password,
                                        int32_t password_length);

#ifdef __cplusplus
}
#endif

#endif /* LQFADMIN_H */
