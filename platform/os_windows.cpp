// os_windows.cpp - the platform interface on Windows (32-bit and 64-bit).
//
// Files. Opens go through the C library's descriptor calls with a share mode:
// deny-none, or deny-read-write for an exclusive open, always in binary mode
// and never inherited by child processes. Reads and writes go to the
// descriptor's OS handle with the offset in the call, so that no file pointer
// is shared between threads.
//
// Byte-range locks are LockFile and UnlockFile on the descriptor's OS handle:
// they belong to that handle (two descriptors of one process on a file exclude
// each other; closing one leaves the other's locks alone), are always
// exclusive (also through a read-only descriptor), and the file format's
// offsets above 2^31 (0x80000100, 0x80000000 + an address) are the low half of
// the offset with a high half of 0. An unlock must name the range exactly as
// it was locked, which the library always does.
//
// The library's start and end. In LQFIO32.dll, DllMain is the entry routine
// for all four events. A program that links the library statically (the tests,
// lqf.exe) has no DllMain: its start and end come from a constructor and a
// destructor that run with the program's static objects, and thread attach
// and detach from a TLS callback of the program.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <time.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

HANDLE OsHandle(int descriptor) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// Descriptor 0 means "not open" to the rest of the library; a descriptor that
// came out as 0 is moved.
int AboveZero(int descriptor) {
  if (descriptor != 0) return descriptor;
  int moved = _dup(descriptor);
  _close(descriptor);
  return moved > 0 ? moved : OS_OPEN_FAILED;
}

// Whether this module is the program itself rather than a DLL.
bool InProgram() {
  return GetModuleHandleW(nullptr) == reinterpret_cast<HMODULE>(&__ImageBase);
}

DWORD g_tlsIndex = TLS_OUT_OF_INDEXES;

// Why the calling thread's last failed open failed: the C library's errno
// value and the system's error code, or a sentence of this layer's own.
thread_local int g_openErrno = 0;
thread_local DWORD g_openSystemError = 0;
thread_local const char* g_openWords = nullptr;

void NoteOpenFailure(int error, const char* words = nullptr) {
  g_openErrno = error;
  g_openSystemError = error != 0 ? GetLastError() : 0;
  g_openWords = words;
}

}  // namespace

// --- The library's start and end -------------------------------------------

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return Library_Entry(OsLibraryEvent::ProcessAttach) ? TRUE : FALSE;
    case DLL_THREAD_ATTACH:
      Library_Entry(OsLibraryEvent::ThreadAttach);
      break;
    case DLL_THREAD_DETACH:
      Library_Entry(OsLibraryEvent::ThreadDetach);
      break;
    case DLL_PROCESS_DETACH:
      // Not null: the process ends, and its other threads are gone.
      Library_Entry(reserved != nullptr ? OsLibraryEvent::ProcessEnd
                                        : OsLibraryEvent::ProcessDetach);
      break;
    default:
      break;
  }
  return TRUE;
}

namespace {

__attribute__((constructor)) void ProgramStarts() {
  if (InProgram()) Library_Entry(OsLibraryEvent::ProcessAttach);
}

__attribute__((destructor)) void ProgramEnds() {
  if (InProgram()) Library_Entry(OsLibraryEvent::ProcessDetach);
}

// The system calls the TLS callbacks of every module at thread attach and
// detach; in the DLL, DllMain has those events already.
void NTAPI ProgramThreadEvent(PVOID module, DWORD reason, PVOID) {
  if (module != GetModuleHandleW(nullptr)) return;
  if (reason == DLL_THREAD_ATTACH) Library_Entry(OsLibraryEvent::ThreadAttach);
  if (reason == DLL_THREAD_DETACH) Library_Entry(OsLibraryEvent::ThreadDetach);
}

}  // namespace

extern "C" {
// Between the C runtime's markers of the TLS callback table (.CRT$XLA and
// .CRT$XLZ).
extern const PIMAGE_TLS_CALLBACK lqf_thread_event;
__attribute__((section(".CRT$XLL"), used)) const PIMAGE_TLS_CALLBACK lqf_thread_event =
    ProgramThreadEvent;
}

// --- Files -------------------------------------------------------------------

int Os_OpenFile(const char* name, OsAccess access, OsShare share) {
  int flags = (access == OsAccess::ReadWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT;
  int shareFlag = share == OsShare::DenyNone ? _SH_DENYNO : _SH_DENYRW;
  int descriptor = -1;
  errno_t failure = _sopen_s(&descriptor, name, flags, shareFlag, _S_IREAD | _S_IWRITE);
  if (failure != 0 || descriptor < 0) {
    NoteOpenFailure(failure != 0 ? failure : EACCES);
    return failure == ENOENT ? OS_NOT_FOUND : OS_OPEN_FAILED;
  }
  return AboveZero(descriptor);
}

namespace {

int SystemCreateFile(const char* name, int) {
  // A new file takes the access rules of its folder, as the data file beside
  // it did; there are no permission bits to copy.
  int descriptor = -1;
  int flags = _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
  if (errno_t failure = _sopen_s(&descriptor, name, flags, _SH_DENYNO, _S_IREAD | _S_IWRITE)) {
    NoteOpenFailure(failure);
    return OS_OPEN_FAILED;
  }
  return AboveZero(descriptor);
}

}  // namespace

int Os_OpenOwnFile(const char* name, OsAccess access) {
  // Never through a link: a reparse point in its place is refused, as is a
  // folder.
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    NoteOpenFailure(missing ? ENOENT : EACCES);
    return missing ? OS_NOT_FOUND : OS_OPEN_FAILED;
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    NoteOpenFailure(0, "it is not a regular file");
    return OS_OPEN_FAILED;
  }
  int flags = (access == OsAccess::ReadWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT;
  int descriptor = -1;
  errno_t failure = _sopen_s(&descriptor, name, flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (failure != 0 || descriptor < 0) {
    NoteOpenFailure(failure != 0 ? failure : EACCES);
    return failure == ENOENT ? OS_NOT_FOUND : OS_OPEN_FAILED;
  }
  return AboveZero(descriptor);
}

std::string Os_TakeOpenFailure() {
  std::string words;
  if (g_openWords != nullptr) {
    words = g_openWords;
  } else if (g_openSystemError == ERROR_SHARING_VIOLATION ||
             g_openSystemError == ERROR_LOCK_VIOLATION) {
    words = "another open keeps it for its sole use, or it is open elsewhere";
  } else if (g_openErrno != 0) {
    words = std::strerror(g_openErrno);
  }
  g_openErrno = 0;
  g_openSystemError = 0;
  g_openWords = nullptr;
  return words;
}

void Os_Close(int descriptor) {
  if (descriptor > 0) _close(descriptor);
}

namespace {

void SystemRemoveFile(const char* name) {
  DeleteFileA(name);
}

bool SystemRename(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

bool Os_Exists(const char* name) {
  return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

OsEntry Os_EntryKind(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return OsEntry::None;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return OsEntry::Link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? OsEntry::Other : OsEntry::File;
}

bool Os_IsDirectory(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int Os_Permissions(int) {
  return -1;  // access is ruled by the folder's access lists
}

bool Os_OwnerMayWrite(int, int) {
  return true;  // no permission bits to judge by
}

namespace {
int64_t SystemReadAt(int descriptor, void* buffer, size_t length, int64_t offset) {
  if (offset < 0) return OS_SEEK_FAILED;
  HANDLE file = OsHandle(descriptor);
  if (file == INVALID_HANDLE_VALUE) return -1;
  size_t done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < length) {
    DWORD part = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
    DWORD read = 0;
    OVERLAPPED position = At(static_cast<uint64_t>(offset) + done);
    if (!ReadFile(file, bytes + done, part, &read, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (read == 0) break;
    done += read;
  }
  return static_cast<int64_t>(done);
}
}  // namespace

namespace {
int64_t SystemWriteAt(int descriptor, const void* buffer, size_t length, int64_t offset) {
  if (offset < 0) return OS_SEEK_FAILED;
  HANDLE file = OsHandle(descriptor);
  if (file == INVALID_HANDLE_VALUE) return -1;
  size_t done = 0;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  while (done < length) {
    DWORD part = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
    DWORD written = 0;
    OVERLAPPED position = At(static_cast<uint64_t>(offset) + done);
    if (!WriteFile(file, bytes + done, part, &written, &position) || written == 0)
      return done > 0 ? static_cast<int64_t>(done) : -1;
    done += written;
  }
  return static_cast<int64_t>(done);
}
}  // namespace

int64_t Os_Length(int descriptor) {
  LARGE_INTEGER size{};
  HANDLE file = OsHandle(descriptor);
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) return -1;
  return size.QuadPart;
}

// Views are not made here: every header is read.
const uint8_t* Os_MapView(int, size_t) {
  return nullptr;
}

void Os_UnmapView(const uint8_t*, size_t) {}

bool Os_ViewIntact(const uint8_t*) {
  return false;
}

namespace {
bool SystemReadView(const uint8_t*, size_t, void*, size_t) {
  return false;
}
}  // namespace

namespace {
bool SystemTruncate(int descriptor, int64_t length) {
  return length >= 0 && _chsize_s(descriptor, length) == 0;
}
}  // namespace

namespace {
bool SystemSync(int descriptor) {
  return _commit(descriptor) == 0;
}

bool SystemSyncFolder(const char*) {
  return true;  // a folder cannot be synced here; the file's own sync keeps its entry
}
}  // namespace

bool Os_TryLock(int descriptor, uint64_t offset, uint64_t length) {
  HANDLE file = OsHandle(descriptor);
  return file != INVALID_HANDLE_VALUE &&
         LockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                  static_cast<DWORD>(length), static_cast<DWORD>(length >> 32)) != 0;
}

void Os_Unlock(int descriptor, uint64_t offset, uint64_t length) {
  HANDLE file = OsHandle(descriptor);
  if (file == INVALID_HANDLE_VALUE) return;
  UnlockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
             static_cast<DWORD>(length), static_cast<DWORD>(length >> 32));
}

// --- Thread-local slot and threads -------------------------------------------

bool Os_TlsAlloc() {
  if (g_tlsIndex != TLS_OUT_OF_INDEXES) return true;
  g_tlsIndex = TlsAlloc();
  return g_tlsIndex != TLS_OUT_OF_INDEXES;
}

void Os_TlsFree() {
  if (g_tlsIndex == TLS_OUT_OF_INDEXES) return;
  TlsFree(g_tlsIndex);
  g_tlsIndex = TLS_OUT_OF_INDEXES;
}

void* Os_TlsGet() {
  return g_tlsIndex != TLS_OUT_OF_INDEXES ? TlsGetValue(g_tlsIndex) : nullptr;
}

void Os_TlsSet(void* value) {
  if (g_tlsIndex != TLS_OUT_OF_INDEXES) TlsSetValue(g_tlsIndex, value);
}

// A thread holds a reference to the module that runs it and gives it back as
// it ends (FreeLibraryAndExitThread): the DLL cannot be unloaded under a
// thread that still runs its code, and whichever of the program's
// FreeLibrary and the thread's end comes last runs the library's end.
struct OsThread {
  HANDLE handle = nullptr;
  DWORD id = 0;
  void (*body)(void*) = nullptr;
  void* argument = nullptr;
  HMODULE module = nullptr;
};

namespace {
DWORD WINAPI ThreadMain(void* start) {
  auto* thread = static_cast<OsThread*>(start);
  HMODULE module = thread->module;
  thread->body(thread->argument);
  // `thread` may be freed by now (joined by the library's end).
  FreeLibraryAndExitThread(module, 0);
}
}  // namespace

OsThread* Os_StartThread(void (*body)(void*), void* argument) {
  auto* thread = new (std::nothrow) OsThread;
  if (thread == nullptr) return nullptr;
  thread->body = body;
  thread->argument = argument;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&__ImageBase), &thread->module)) {
    delete thread;
    return nullptr;
  }
  thread->handle = CreateThread(nullptr, 0, &ThreadMain, thread, 0, &thread->id);
  if (thread->handle == nullptr) {
    FreeLibrary(thread->module);
    delete thread;
    return nullptr;
  }
  return thread;
}

void Os_JoinThread(OsThread* thread) {
  if (thread == nullptr) return;
  if (thread->id != GetCurrentThreadId()) WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

void Os_DetachThread(OsThread* thread) {
  if (thread == nullptr) return;
  CloseHandle(thread->handle);
  delete thread;
}

// --- Names, directories, time ------------------------------------------------

bool Os_CurrentDirectory(char* buffer, size_t size) {
  if (size == 0) return false;
  DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(size), buffer);
  return length > 0 && length < size;
}

std::string Os_CanonicalPath(const char* name) {
  char full[MAX_PATH * 4];
  DWORD length = GetFullPathNameA(name, sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full || !Os_Exists(full)) return {};
  return std::string(full, length);
}

std::string Os_ShortPathName(const char* fullName, size_t limit) {
  std::string result(limit, '\0');
  DWORD length = GetShortPathNameA(fullName, result.data(), static_cast<DWORD>(limit));
  // Above 0 and shorter than the buffer: what was written; otherwise the size
  // the name would need.
  if (length == 0 || length >= limit) return {};
  result.resize(length);
  return result;
}

std::string Os_FindEntryName(const char* pattern) {
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return {};
  FindClose(search);
  return found.cAlternateFileName[0] != '\0' ? found.cAlternateFileName : found.cFileName;
}

OsFileId Os_FileId(int descriptor) {
  BY_HANDLE_FILE_INFORMATION information{};
  HANDLE file = OsHandle(descriptor);
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &information)) return {};
  return {information.dwVolumeSerialNumber,
          (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

std::string Os_MakeTemporaryDirectory(const char* stem) {
  char folder[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder) return {};
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[MAX_PATH * 2];
    std::snprintf(name, sizeof name, "%s%s%lx-%llx-%lx", folder, stem, GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()),
                  static_cast<unsigned long>(InterlockedIncrement(&counter)));
    if (CreateDirectoryA(name, nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

bool Os_IsTerminal(OsStream stream) {
  FILE* file = stream == OsStream::Input ? stdin : stream == OsStream::Output ? stdout : stderr;
  return _isatty(_fileno(file)) != 0;
}

bool Os_ReadHiddenLine(const std::string& prompt, std::string& line) {
  HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return false;
  HANDLE output = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  bool restore = GetConsoleMode(input, &mode) != 0;
  if (restore) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD done = 0;
  if (output != INVALID_HANDLE_VALUE)
    WriteFile(output, prompt.data(), static_cast<DWORD>(prompt.size()), &done, nullptr);
  line.clear();
  char c = 0;
  while (ReadFile(input, &c, 1, &done, nullptr) && done == 1 && c != '\n') line += c;
  if (restore) SetConsoleMode(input, mode);
  if (output != INVALID_HANDLE_VALUE) {
    WriteFile(output, "\r\n", 2, &done, nullptr);  // the line the echo did not show
    CloseHandle(output);
  }
  CloseHandle(input);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

uint32_t Os_ThreadId() {
  return GetCurrentThreadId();
}

void Os_Sleep(uint32_t milliseconds) {
  Sleep(milliseconds);
}

int64_t Os_TimeSeconds() {
  return static_cast<int64_t>(_time64(nullptr));
}

void Os_DebugOutput(const char* text) {
  OutputDebugStringA(text);
}

std::string Os_Environment(const char* name) {
  char small[256];
  DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
  if (length == 0) return {};
  if (length < sizeof small) return std::string(small, length);
  std::string value(length, '\0');
  length = GetEnvironmentVariableA(name, value.data(), length);
  value.resize(length);
  return value;
}

void Os_SetEnvironment(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
  _putenv_s(name, value != nullptr ? value : "");
}

int64_t Os_ReadInput(void* buffer, size_t length) {
  return _read(0, buffer, static_cast<unsigned>(std::min<size_t>(length, 1u << 30)));
}

void Os_WipeMemory(void* memory, size_t length) {
  SecureZeroMemory(memory, length);
}

void Os_ForbidCoreDumps() {
  // No fault dialog, through which a dump of the process could be taken.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

// --- Libraries -----------------------------------------------------------------

void* Os_LoadLibrary(const char* name) {
  return reinterpret_cast<void*>(LoadLibraryA(name));
}

void* Os_LibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void Os_FreeLibrary(void* library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

void Os_FreeLibraryText(void* text) {
  if (HGLOBAL memory = GlobalHandle(text)) {
    GlobalUnlock(memory);
    GlobalFree(memory);
  }
}

const OsFileCalls& Os_SystemFileCalls() {
  static constexpr OsFileCalls kCalls{&SystemReadAt,     &SystemWriteAt,    &SystemTruncate,
                                      &SystemSync,       &SystemReadView,   &SystemSyncFolder,
                                      &SystemCreateFile, &SystemRemoveFile, &SystemRename};
  return kCalls;
}

bool Os_LockHolders(const char*, std::vector<OsLockHolder>& locks) {
  // Windows names no holder of a byte-range lock.
  locks.clear();
  return false;
}
