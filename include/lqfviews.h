/*
 * lqfviews.h - the interface between LQFIO32 and the application runtime's
 * interpreter library, for people who write such a library.
 *
 * A file name with "@" opened through LQF_open names a view. The records of a
 * view come from the interpreter library, which LQFIO32 loads on the first
 * view open of the process and keeps loaded until the process ends:
 *
 *   Windows: "\TZRWIN32.DLL" (the root directory of the current drive), then
 *            "TZRWIN32.DLL" through the loader's usual search;
 *   POSIX:   "/libtzrwin32.so" (the root directory), then "libtzrwin32.so"
 *            through the dynamic loader's search path (LD_LIBRARY_PATH, the
 *            loader's cache, the default directories).
 *
 * The second attempt is made only when the first one fails. The library must
 * export three functions under these undecorated names:
 *
 *   TzrInitializeViews  no arguments; called once, right after loading.
 *   TzrCommand          executes one request (a CommandBlock) and fills its
 *                       result; returns 1 on success (a member query, request
 *                       1: any non-zero value).
 *   TzrUnInitialize     must be present for the library to be accepted; it is
 *                       never called.
 *
 * LQFIO32 never enters the library from two threads at once: every call runs
 * under one process-wide lock.
 *
 * Layout of the blocks. On 32-bit Windows the structures are packed exactly as
 * below (CommandValue 20 bytes, CommandBlock 436 bytes, every field at the
 * offset given, little-endian). On 64-bit builds the fields are the same and in
 * the same order, pointers are 8 bytes and every field is naturally aligned:
 *
 *   CommandValue (24 bytes)         CommandBlock (528 bytes)
 *     0  type        int32            0  code            int32
 *     4  length      int32            4  object          int32
 *     8  reserved    int32            8  name            pointer
 *    12  (padding)   4 bytes         16  result          CommandValue
 *    16  data        8 bytes         40  argumentCount   int32
 *                                    44  (padding)       4 bytes
 *                                    48  arguments       20 x CommandValue
 *
 *   32-bit Windows, packed: CommandValue = type 0, length 4, reserved 8,
 *   data 12 (8 bytes); CommandBlock = code 0, object 4, name 8, result 12,
 *   argumentCount 32, arguments 36 (20 x 20 bytes).
 *
 * Text arguments point into LQFIO32's memory and carry their length; they are
 * not zero-terminated and are valid only during the call.
 *
 * Text results. A result of type TZR_TEXT points to memory that the
 * interpreter allocated and that LQFIO32 frees after copying the text (also
 * for results it does not use):
 *   Windows: allocated with the global-memory allocator (GlobalAlloc, then
 *            GlobalLock); LQFIO32 frees it with GlobalHandle of the pointer,
 *            GlobalUnlock and GlobalFree.
 *   POSIX:   allocated with malloc (or calloc or realloc) of the C library the
 *            process uses; LQFIO32 frees it with free. Other allocators (new,
 *            a private heap) must not be used for text results.
 * A result of any other type holds no memory of the interpreter's.
 */
#ifndef LQFVIEWS_H
#define LQFVIEWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of TzrCommand: on 32-bit Windows the callee removes its
 * argument. */
#if defined(_WIN32) && !defined(_WIN64)
#define TZR_CALL __stdcall
#else
#define TZR_CALL
#endif

/* File name of the interpreter library (see the search order above). */
#if defined(_WIN32)
#define TZR_LIBRARY_FILE "TZRWIN32.DLL"
#else
#define TZR_LIBRARY_FILE "libtzrwin32.so"
#endif

/* Request codes (CommandBlock.code). */
#define TZR_REQUEST_QUERY 1      /* query member `name` of `object`: integer or double */
#define TZR_REQUEST_METHOD 3     /* call method `name` of `object`: a text or none */
#define TZR_REQUEST_DROP 12      /* drop `object`: result ignored */
#define TZR_REQUEST_EXECUTE 1001 /* execute one command line, argument 1 (a text) */
#define TZR_REQUEST_CREATE 1013  /* create an object of class `name`: its handle (integer) */

/* Value types (CommandValue.type). In a result, types 2 and 3 are read as
 * integers too; 0 means no value. */
#define TZR_NONE 0
#define TZR_INTEGER 1
#define TZR_DOUBLE 4
#define TZR_TEXT 6

#define TZR_MAX_ARGUMENTS 20

#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(push, 1)
#endif

typedef struct CommandValue {
  int32_t type;     /* TZR_INTEGER, TZR_DOUBLE, TZR_TEXT (results: also 2, 3) */
  int32_t length;   /* length in bytes of a text */
  int32_t reserved; /* 0 */
  union {
    int32_t integer; /* in the first 4 bytes */
    double number;
    char* text; /* not zero-terminated; `length` bytes */
  } data;
} CommandValue;

typedef struct CommandBlock {
  int32_t code;        /* request code, TZR_REQUEST_... */
  int32_t object;      /* object handle, 0 when the request names none */
  const char* name;    /* zero-terminated class, member or method name, or null */
  CommandValue result; /* written by the interpreter */
  int32_t argumentCount;
  CommandValue arguments[TZR_MAX_ARGUMENTS]; /* the first argumentCount used */
} CommandBlock;

#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(pop)
#endif

/* The three entry points. */
typedef void (*TzrInitializeViewsFunction)(void);
typedef int32_t(TZR_CALL* TzrCommandFunction)(CommandBlock* block);
typedef void (*TzrUnInitializeFunction)(void);

#ifdef __cplusplus
}
#endif

/* The layouts above, checked by the compiler. */
#if defined(__cplusplus)
#define TZR_LAYOUT_CHECK(condition) static_assert(condition, #condition)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TZR_LAYOUT_CHECK(condition) _Static_assert(condition, #condition)
#endif
#ifdef TZR_LAYOUT_CHECK
#include <stddef.h>
#if defined(_WIN32) && !defined(_WIN64)
TZR_LAYOUT_CHECK(sizeof(CommandValue) == 20 && offsetof(CommandValue, data) == 12);
TZR_LAYOUT_CHECK(sizeof(CommandBlock) == 436 && offsetof(CommandBlock, result) == 12 &&
                 offsetof(CommandBlock, argumentCount) == 32 &&
                 offsetof(CommandBlock, arguments) == 36);
#elif UINTPTR_MAX > 0xFFFFFFFFu
TZR_LAYOUT_CHECK(sizeof(CommandValue) == 24 && offsetof(CommandValue, data) == 16);
TZR_LAYOUT_CHECK(sizeof(CommandBlock) == 528 && offsetof(CommandBlock, result) == 16 &&
                 offsetof(CommandBlock, argumentCount) == 40 &&
                 offsetof(CommandBlock, arguments) == 48);
#endif
#undef TZR_LAYOUT_CHECK
#endif

#endif /* LQFVIEWS_H */
