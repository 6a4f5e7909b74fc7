// platform.h - the one interface between the library and the operating system.
//
// Every OS service the library needs goes through these functions: files at
// the descriptor level, byte-range locks, thread-local slots, the library's
// start and end, threads, the current directory and names, sleeping, time,
// debugger output and library loading. os_posix.cpp implements them for Linux,
// os_windows.cpp for Windows; CMake builds the one that fits. No other folder
// calls the OS for these services.
//
// Descriptors are plain ints, as in the file format's world: 0 or less is
// never a valid descriptor value handed to the rest of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Name rules of the system: Windows names (drive letters, "\" separators,
// short forms) or POSIX names.
#if defined(_WIN32)
inline constexpr bool OS_WINDOWS_NAMES = true;
inline constexpr char OS_DIRECTORY_SEPARATOR = '\\';
#else
inline constexpr bool OS_WINDOWS_NAMES = false;
inline constexpr char OS_DIRECTORY_SEPARATOR = '/';
#endif

// How a file is opened.
enum class OsAccess { ReadWrite, ReadOnly };
// Share mode: DenyNone lets others open the file; DenyAll keeps every other
// open of the file by this library out while the descriptor is open.
enum class OsShare { DenyNone, DenyAll };

// Results of Os_OpenFile / Os_CreateFile below 0.
inline constexpr int OS_NOT_FOUND = -2;    // the file does not exist
inline constexpr int OS_OPEN_FAILED = -1;  // any other failure (access, sharing)

// Result of Os_ReadAt / Os_WriteAt when the position could not be reached
// (the "seek" of the file format's algorithms failed).
inline constexpr int64_t OS_SEEK_FAILED = -2;

// Opens an existing file; never creates one. Returns a descriptor above 0, or
// OS_NOT_FOUND / OS_OPEN_FAILED.
int Os_OpenFile(const char* name, OsAccess access, OsShare share);
// Opens an existing regular file of the library's own (a journal): no share
// mode, and never through a symbolic link or anything but a regular file
// (OS_OPEN_FAILED). Returns a descriptor above 0, or OS_NOT_FOUND /
// OS_OPEN_FAILED.
int Os_OpenOwnFile(const char* name, OsAccess access);
// Creates a new file for reading and writing, failing when it exists already.
// With `likeDescriptor` above 0 the new file takes the permissions of the
// file open on it (a segment file or journal those of its data file);
// otherwise the process's defaults.
int Os_CreateFile(const char* name, int likeDescriptor = 0);
void Os_Close(int descriptor);
// Why the last Os_OpenFile, Os_OpenOwnFile or Os_CreateFile of the calling
// thread that failed did fail, in the system's words ("Permission denied",
// or that another open keeps the file for its sole use); empty when none
// failed since the last call. Each call clears it: a caller takes it before
// an open whose failure it wants explained, and again after.
std::string Os_TakeOpenFailure();
// Removes a file by name (a segment file whose creation failed half-way).
void Os_RemoveFile(const char* name);
// Gives a file a new name, replacing a file of that name (atomically where
// the file system can). False on failure.
bool Os_Rename(const char* from, const char* to);
// Whether a name exists, as a file or anything else.
bool Os_Exists(const char* name);
// What a name is: nothing, a regular file, a symbolic link (never followed)
// or something else (a folder, a device).
enum class OsEntry { None, File, Link, Other };
OsEntry Os_EntryKind(const char* name);
// Whether a name is a folder (following symbolic links).
bool Os_IsDirectory(const char* name);
// The permission bits of the file open on `descriptor` (as chmod gives them),
// or -1 on a system that keeps no such bits.
int Os_Permissions(int descriptor);

// Whether the owner of the file open on `owned` may write the file open on
// `target`, as `target`'s permission bits say (its owner, its group, which
// the owner may belong to, or everyone; the superuser always). True on a
// system that keeps no such bits.
bool Os_OwnerMayWrite(int owned, int target);

// Positional I/O. Returns the bytes transferred (fewer at the end of the file
// or on a failure after some bytes), -1 on failure, OS_SEEK_FAILED when the
// offset cannot be reached.
int64_t Os_ReadAt(int descriptor, void* buffer, size_t length, int64_t offset);
int64_t Os_WriteAt(int descriptor, const void* buffer, size_t length, int64_t offset);
// Current length of the file, -1 on failure.
int64_t Os_Length(int descriptor);
// Cuts (or extends with zeros) the file to `length` bytes. False on failure.
bool Os_Truncate(int descriptor, int64_t length);
// Waits until what was written through the descriptor is on the storage
// device (survives a power loss). False on failure.
bool Os_Sync(int descriptor);
// Waits until the folder that holds the file `name` is on the storage device:
// a name made in it (or removed from it) survives a power loss. False on
// failure. Windows: nothing to do (true), the file's own sync keeps its name.
bool Os_SyncFolder(const char* name);

// A read-only view of a file's first `length` bytes that shows every write to
// them at once, from this process or another: a shared mapping, made only on
// local file systems, where mappings and writes share one page cache. Null
// where there is none (network file systems, other systems): the caller reads
// instead. Os_ReadView copies `length` bytes from `offset` of it; false when
// the copy must be a read after all (no view, the view is damaged, or the
// installed file calls say so: a test's wrapper with a read fault armed).
//
// A file cut short under a view never raises a signal in the program: a page
// of the view found wholly beyond the file's end reads as zeros instead, and
// the view is marked damaged (platform/mapguard.h says how, and what a
// program's own SIGBUS handler must do). Os_ViewIntact, asked after reads
// from a view (through Os_ReadView or a pointer), says whether all of them
// came from the file; when it is false the reader reads the file instead,
// and the view's owner unmaps it and maps the file anew once the file is
// long enough again: a damaged view stays damaged. A page that holds the
// file's end shows zeros after it without a fault, as the system defines
// mappings: a reader checks lengths it takes from a view.
const uint8_t* Os_MapView(int descriptor, size_t length);
void Os_UnmapView(const uint8_t* view, size_t length);
bool Os_ReadView(const uint8_t* view, size_t offset, void* buffer, size_t length);
bool Os_ViewIntact(const uint8_t* view);

// Byte-range locks. A lock belongs to the descriptor that took it (to one open
// file): two descriptors of one process on the same file exclude each other,
// and closing one descriptor leaves the other's locks alone. Offsets go above
// 2^31. Try-lock never waits. A descriptor opened for reading only takes a
// shared lock (excludes every exclusive lock, not other shared ones), because
// the OS refuses an exclusive lock through it.
bool Os_TryLock(int descriptor, uint64_t offset, uint64_t length);
void Os_Unlock(int descriptor, uint64_t offset, uint64_t length);

// The byte every open of a file locks for its share mode (POSIX, which has
// no deny-all open): shared for an open that lets others in, exclusive for an
// open for sole use.
inline constexpr uint64_t OS_SHARE_LOCK_OFFSET = 0x80000080ull;

// A byte-range lock a process holds on a file.
struct OsLockHolder {
  int64_t process = 0;  // the holder's process id
  std::string program;  // its name as the system gives it ("" when unknown)
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: up to the end of the file
  bool exclusive = false;
};
// Every byte-range lock on the file `name`, with its holder. Linux: each
// process's open file descriptions list their locks in /proc/PID/fdinfo/FD;
// processes whose lists cannot be read are left out. False (`locks` empty)
// where the system cannot tell (Windows), or when `name` cannot be looked at.
bool Os_LockHolders(const char* name, std::vector<OsLockHolder>& locks);

// The library's entry routine. It is defined above this layer (in
// frame/lifecycle.cpp); this layer calls it when the system reports the
// library's start and end and the start and end of threads:
//   Windows DLL: from DllMain, for all four events.
//   Windows program that links the library statically: process attach and
//     detach at the program's start and end (with its static objects), thread
//     attach and detach from a TLS callback of the program.
//   POSIX: process attach and detach from the shared object's constructor and
//     destructor (dlopen or program start; dlclose or exit); no thread attach
//     (a thread gets its context on its first call); thread detach from the
//     destructor of the thread-local slot, while the slot still holds the
//     thread's value.
// ProcessEnd is the process detach of a Windows DLL in a process that ends
// (ExitProcess): every other thread is gone already, perhaps in the middle of
// the library's work and holding its locks.
// Only a false result of the process attach means anything: the load is
// refused where the system allows it.
enum class OsLibraryEvent { ProcessAttach, ThreadAttach, ThreadDetach, ProcessDetach, ProcessEnd };
bool Library_Entry(OsLibraryEvent event);

// Thread-local slot for the library's per-thread context.
bool Os_TlsAlloc();
void Os_TlsFree();
void* Os_TlsGet();
void Os_TlsSet(void* value);

// A thread of the library's own (the flush thread). Os_StartThread returns
// null when no thread can be made. Os_JoinThread waits for the thread's end
// and frees it; called by the thread itself (Windows: the library's end can
// run on the thread that releases the library last), it only frees it.
// Os_DetachThread frees it without waiting. On Windows a running thread keeps
// the library loaded: its module is released only by the thread's end.
struct OsThread;
OsThread* Os_StartThread(void (*body)(void* argument), void* argument);
void Os_JoinThread(OsThread* thread);
void Os_DetachThread(OsThread* thread);

// Current directory, without a trailing separator unless it is the root.
// Returns false when it does not fit in `size` bytes with its zero.
bool Os_CurrentDirectory(char* buffer, size_t size);
// Canonical absolute name of an existing file (links and ".." resolved);
// empty when the file does not exist or the name cannot be resolved.
std::string Os_CanonicalPath(const char* name);
// Windows names: the system's short form of a full name (GetShortPathNameA),
// empty when it has none or it does not fit in `limit` bytes with its zero;
// and the name of the first directory entry that matches `pattern`
// (FindFirstFileA): its short (8.3) name, or its long name when it has no
// short one; empty when nothing matches. Both are empty on POSIX.
std::string Os_ShortPathName(const char* fullName, size_t limit);
std::string Os_FindEntryName(const char* pattern);
// Identity of a file (device and inode), to tell whether two names are one file.
struct OsFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const OsFileId&) const = default;
};
OsFileId Os_FileId(int descriptor);

// Makes a new directory with a unique name that starts with `stem` in the
// system's folder for temporary files; its full name, or "" on failure.
std::string Os_MakeTemporaryDirectory(const char* stem);

// The command-line tool's terminal: whether a standard stream is a terminal,
// and a line read from the terminal with echo off after showing `prompt`
// (false when there is no terminal to ask on).
enum class OsStream { Input, Output, Error };
bool Os_IsTerminal(OsStream stream);
bool Os_ReadHiddenLine(const std::string& prompt, std::string& line);

uint32_t Os_ThreadId();
void Os_Sleep(uint32_t milliseconds);
// Time of day in whole seconds.
int64_t Os_TimeSeconds();
// Text for a debugger to see (standard error on POSIX).
void Os_DebugOutput(const char* text);

// The value of an environment variable; empty when it is not set. Setting
// one (a null value removes it) changes what the process and the programs it
// starts see.
std::string Os_Environment(const char* name);
void Os_SetEnvironment(const char* name, const char* value);
// Reads up to `length` bytes of standard input: the bytes read, 0 at its end,
// -1 on failure.
int64_t Os_ReadInput(void* buffer, size_t length);
// Overwrites memory that held a secret, in a way the compiler keeps.
void Os_WipeMemory(void* memory, size_t length);
// Keeps the process from writing a core file (a password is in memory).
void Os_ForbidCoreDumps();

// Dynamic libraries.
void* Os_LoadLibrary(const char* name);
void* Os_LibrarySymbol(void* library, const char* name);
void Os_FreeLibrary(void* library);
// Frees a text result of the interpreter library (include/lqfviews.h): on
// Windows global memory (GlobalHandle, GlobalUnlock, GlobalFree), on POSIX
// memory of the C library's malloc.
void Os_FreeLibraryText(void* text);

// The file calls a test may wrap, to count them, to make them fail or to
// record them: every Os_ReadAt, Os_WriteAt, Os_Truncate, Os_Sync, Os_SyncFolder,
// Os_ReadView, Os_CreateFile, Os_RemoveFile and Os_Rename goes through the
// installed table, which is the system's own until a test installs another
// (tests/support/faults.h). A wrapper hands the calls it does not fail on to
// Os_SystemFileCalls().
struct OsFileCalls {
  int64_t (*readAt)(int descriptor, void* buffer, size_t length, int64_t offset);
  int64_t (*writeAt)(int descriptor, const void* buffer, size_t length, int64_t offset);
  bool (*truncate)(int descriptor, int64_t length);
  bool (*sync)(int descriptor);
  // Os_ReadView of a view that is not null.
  bool (*readView)(const uint8_t* view, size_t offset, void* buffer, size_t length);
  // Os_SyncFolder.
  bool (*syncFolder)(const char* name);
  // The calls that make, remove and rename files: their names.
  int (*createFile)(const char* name, int likeDescriptor);
  void (*removeFile)(const char* name);
  bool (*rename)(const char* from, const char* to);
};
const OsFileCalls& Os_SystemFileCalls();
// Installs `calls` (null: the system's own again); before other threads make
// file calls.
void Os_InstallFileCalls(const OsFileCalls* calls);
