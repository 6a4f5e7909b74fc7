// os_posix.cpp - the platform interface on Linux (POSIX plus open-file-
// description locks).
//
// Byte-range locks. The file format's locks belong to one open file: two
// handles of one process on the same file must exclude each other, and closing
// one handle must not drop the other's locks. Classic fcntl record locks do
// neither (they belong to the process, and any close drops them all);
// open-file-description locks (F_OFD_SETLK) do both, so every lock here is an
// OFD lock.
//
// Share modes. POSIX has no deny-read-write open. Every open by this library
// therefore holds a lock on one byte of the unused lock range below the header
// lock: a shared lock for a deny-none open, an exclusive one for a deny-all
// (exclusive) open. An exclusive open fails while any other open holds the
// byte, and any other open fails while an exclusive one does.
//
// Read-only opens. The OS refuses an exclusive lock through a descriptor opened
// for reading only, yet a read-only handle must still take the header lock and
// lock records to stay consistent with writers. A read-only open therefore asks
// for a read-write descriptor when the file's permissions allow it, and this
// layer refuses every write through such a descriptor; where the file cannot be
// opened for writing, the descriptor is read-only and its locks are shared
// locks (they still exclude every writer's exclusive lock).
//
// The library's start and end. The shared object's constructor and destructor
// are process attach and detach; the destructor of the thread-local slot is
// thread detach.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>

#include "platform/mapguard.h"
#include "platform/platform.h"

namespace {

// The share-mode byte: inside the range above 0x80000000 that holds only
// locks, below the header lock byte (0x80000100) and below every record lock
// (0x80000000 + a record address, which is at least 512).
constexpr uint64_t kShareLockOffset = OS_SHARE_LOCK_OFFSET;

// Descriptors that were opened read-write only to be able to lock, on behalf
// of a read-only open: writes through them are refused.
constexpr int kTrackedDescriptors = 1 << 16;
std::array<std::atomic<uint64_t>, kTrackedDescriptors / 64> g_writeRefused{};

void SetWriteRefused(int descriptor, bool refused) {
  if (descriptor < 0 || descriptor >= kTrackedDescriptors) return;
  uint64_t bit = uint64_t{1} << (descriptor % 64);
  if (refused)
    g_writeRefused[descriptor / 64].fetch_or(bit);
  else
    g_writeRefused[descriptor / 64].fetch_and(~bit);
}

bool WriteRefused(int descriptor) {
  if (descriptor < 0 || descriptor >= kTrackedDescriptors) return false;
  return (g_writeRefused[descriptor / 64].load() >> (descriptor % 64)) & 1;
}

bool LockRange(int descriptor, short type, uint64_t offset, uint64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  while (fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool TryLockBest(int descriptor, uint64_t offset, uint64_t length) {
  if (LockRange(descriptor, F_WRLCK, offset, length)) return true;
  // A descriptor opened for reading only cannot hold an exclusive lock.
  return errno == EBADF && LockRange(descriptor, F_RDLCK, offset, length);
}

// Why the calling thread's last failed open failed: an errno value, or a
// sentence of this layer's own.
thread_local int g_openErrno = 0;
thread_local const char* g_openWords = nullptr;

void NoteOpenFailure(int error, const char* words = nullptr) {
  g_openErrno = error;
  g_openWords = words;
}

constexpr const char* kHeldForSoleUse = "another open keeps it for its sole use";
constexpr const char* kOpenElsewhere =
    "it is open elsewhere (an open for sole use needs it closed everywhere else)";

pthread_key_t g_tlsKey;
bool g_tlsReady = false;

// Runs when a thread that has a value in the slot ends. The slot already
// reads null then; it is given the value back for the detach, which clears it.
void ThreadEnds(void* value) {
  pthread_setspecific(g_tlsKey, value);
  Library_Entry(OsLibraryEvent::ThreadDetach);
  pthread_setspecific(g_tlsKey, nullptr);
}

__attribute__((constructor)) void LibraryStarts() {
  Library_Entry(OsLibraryEvent::ProcessAttach);
}

__attribute__((destructor)) void LibraryEnds() {
  Library_Entry(OsLibraryEvent::ProcessDetach);
  MapGuard_End();
}

}  // namespace

int Os_OpenFile(const char* name, OsAccess access, OsShare share) {
  int descriptor = -1;
  bool refuseWrites = false;
  if (access == OsAccess::ReadWrite) {
    descriptor = open(name, O_RDWR | O_CLOEXEC);
  } else {
    descriptor = open(name, O_RDWR | O_CLOEXEC);
    refuseWrites = descriptor >= 0;
    if (descriptor < 0 && errno != ENOENT) descriptor = open(name, O_RDONLY | O_CLOEXEC);
  }
  if (descriptor < 0) {
    NoteOpenFailure(errno);
    return errno == ENOENT ? OS_NOT_FOUND : OS_OPEN_FAILED;
  }
  if (descriptor == 0) {
    // Descriptor 0 means "not open" to the rest of the library; move it.
    int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 1);
    NoteOpenFailure(errno);
    close(descriptor);
    if (moved < 0) return OS_OPEN_FAILED;
    descriptor = moved;
  }
  bool shared = share == OsShare::DenyNone;
  bool locked = shared ? LockRange(descriptor, F_RDLCK, kShareLockOffset, 1)
                       : TryLockBest(descriptor, kShareLockOffset, 1);
  if (!locked) {
    NoteOpenFailure(errno, shared ? kHeldForSoleUse : kOpenElsewhere);
    close(descriptor);
    return OS_OPEN_FAILED;
  }
  SetWriteRefused(descriptor, refuseWrites);
  return descriptor;
}

int Os_OpenOwnFile(const char* name, OsAccess access) {
  const int mode = access == OsAccess::ReadWrite ? O_RDWR : O_RDONLY;
  // Without blocking: a FIFO in the file's place would wait for a writer.
  int descriptor = open(name, mode | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) {
    const int failure = errno;
    NoteOpenFailure(failure, failure == ELOOP ? "it is a symbolic link" : nullptr);
    return failure == ENOENT ? OS_NOT_FOUND : OS_OPEN_FAILED;
  }
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || descriptor == 0) {
    NoteOpenFailure(0, "it is not a regular file");
    close(descriptor);
    return OS_OPEN_FAILED;
  }
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  SetWriteRefused(descriptor, false);
  return descriptor;
}

namespace {

int SystemCreateFile(const char* name, int likeDescriptor) {
  mode_t mode = 0666;
  struct stat like {};
  if (likeDescriptor > 0 && fstat(likeDescriptor, &like) == 0) mode = like.st_mode & 07777;
  int descriptor = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (descriptor < 0) {
    NoteOpenFailure(errno);
    return OS_OPEN_FAILED;
  }
  // The umask may have taken bits away that the data file has.
  if (likeDescriptor > 0) fchmod(descriptor, mode);
  if (!LockRange(descriptor, F_RDLCK, kShareLockOffset, 1)) {
    NoteOpenFailure(errno);
    close(descriptor);
    return OS_OPEN_FAILED;
  }
  SetWriteRefused(descriptor, false);
  return descriptor;
}

}  // namespace

std::string Os_TakeOpenFailure() {
  std::string words = g_openWords != nullptr ? g_openWords
                      : g_openErrno != 0     ? std::strerror(g_openErrno)
                                             : "";
  NoteOpenFailure(0);
  return words;
}

void Os_Close(int descriptor) {
  if (descriptor <= 0) return;
  SetWriteRefused(descriptor, false);
  close(descriptor);
}

namespace {

void SystemRemoveFile(const char* name) {
  unlink(name);
}

bool SystemRename(const char* from, const char* to) {
  return rename(from, to) == 0;
}

}  // namespace

bool Os_Exists(const char* name) {
  struct stat info {};
  return lstat(name, &info) == 0;
}

OsEntry Os_EntryKind(const char* name) {
  struct stat info {};
  if (lstat(name, &info) != 0) return OsEntry::None;
  if (S_ISLNK(info.st_mode)) return OsEntry::Link;
  return S_ISREG(info.st_mode) ? OsEntry::File : OsEntry::Other;
}

bool Os_IsDirectory(const char* name) {
  struct stat info {};
  return stat(name, &info) == 0 && S_ISDIR(info.st_mode);
}

int Os_Permissions(int descriptor) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

namespace {
int64_t SystemReadAt(int descriptor, void* buffer, size_t length, int64_t offset) {
  if (offset < 0) return OS_SEEK_FAILED;
  size_t done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < length) {
    ssize_t n = pread(descriptor, bytes + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}
}  // namespace

namespace {
int64_t SystemWriteAt(int descriptor, const void* buffer, size_t length, int64_t offset) {
  if (offset < 0) return OS_SEEK_FAILED;
  if (WriteRefused(descriptor)) return -1;
  size_t done = 0;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  while (done < length) {
    ssize_t n =
        pwrite(descriptor, bytes + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}
}  // namespace

int64_t Os_Length(int descriptor) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return -1;
  return info.st_size;
}

const uint8_t* Os_MapView(int descriptor, size_t length) {
  // File systems whose files' pages are one page cache for reads, writes and
  // mappings (not network ones, whose writes by other machines a mapping
  // would not see).
  constexpr long kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0x01021994,  // tmpfs
      0xF2F52010,  // F2FS
      0x2FC12FC1,  // ZFS
      0x794C7630,  // overlayfs
  };
  struct statfs system {};
  if (fstatfs(descriptor, &system) != 0) return nullptr;
  if (std::find(std::begin(kLocal), std::end(kLocal), static_cast<long>(system.f_type)) ==
      std::end(kLocal))
    return nullptr;
  void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, 0);
  if (view == MAP_FAILED) return nullptr;
  // Only under the guard: a file cut short under the view must not end the
  // program (mapguard.h).
  if (!MapGuard_Register(static_cast<const uint8_t*>(view), length)) {
    munmap(view, length);
    return nullptr;
  }
  return static_cast<const uint8_t*>(view);
}

void Os_UnmapView(const uint8_t* view, size_t length) {
  if (view == nullptr) return;
  MapGuard_Unregister(view);
  munmap(const_cast<uint8_t*>(view), length);
}

bool Os_ViewIntact(const uint8_t* view) {
  return view != nullptr && MapGuard_Intact(view);
}

namespace {
bool SystemReadView(const uint8_t* view, size_t offset, void* buffer, size_t length) {
  // Another process may be writing these bytes: read each once, as they are.
  auto* into = static_cast<uint8_t*>(buffer);
  const volatile uint8_t* from = view + offset;
  for (size_t i = 0; i < length; ++i) into[i] = from[i];
  // Zeros that stand for a file cut short are not the file's bytes.
  return MapGuard_Intact(view);
}
}  // namespace

namespace {
bool SystemTruncate(int descriptor, int64_t length) {
  if (WriteRefused(descriptor)) return false;
  while (ftruncate(descriptor, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
}  // namespace

namespace {
bool SystemSync(int descriptor) {
  return fdatasync(descriptor) == 0;
}

bool SystemSyncFolder(const char* name) {
  const std::string folder = std::filesystem::path(name).parent_path().string();
  const int descriptor =
      open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = fsync(descriptor) == 0;
  close(descriptor);
  return synced;
}
}  // namespace

bool Os_TryLock(int descriptor, uint64_t offset, uint64_t length) {
  return TryLockBest(descriptor, offset, length);
}

void Os_Unlock(int descriptor, uint64_t offset, uint64_t length) {
  LockRange(descriptor, F_UNLCK, offset, length);
}

bool Os_TlsAlloc() {
  if (g_tlsReady) return true;
  g_tlsReady = pthread_key_create(&g_tlsKey, &ThreadEnds) == 0;
  return g_tlsReady;
}

void Os_TlsFree() {
  if (!g_tlsReady) return;
  pthread_key_delete(g_tlsKey);
  g_tlsReady = false;
}

void* Os_TlsGet() {
  return g_tlsReady ? pthread_getspecific(g_tlsKey) : nullptr;
}

void Os_TlsSet(void* value) {
  if (g_tlsReady) pthread_setspecific(g_tlsKey, value);
}

struct OsThread {
  pthread_t thread;
  void (*body)(void*);
  void* argument;
};

namespace {
void* ThreadMain(void* start) {
  auto* thread = static_cast<OsThread*>(start);
  thread->body(thread->argument);
  return nullptr;
}
}  // namespace

OsThread* Os_StartThread(void (*body)(void*), void* argument) {
  auto* thread = new (std::nothrow) OsThread{{}, body, argument};
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->thread, nullptr, &ThreadMain, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

void Os_JoinThread(OsThread* thread) {
  if (thread == nullptr) return;
  if (pthread_equal(thread->thread, pthread_self()))
    pthread_detach(thread->thread);
  else
    pthread_join(thread->thread, nullptr);
  delete thread;
}

void Os_DetachThread(OsThread* thread) {
  if (thread == nullptr) return;
  pthread_detach(thread->thread);
  delete thread;
}

bool Os_CurrentDirectory(char* buffer, size_t size) {
  return size > 0 && getcwd(buffer, size) != nullptr;
}

std::string Os_CanonicalPath(const char* name) {
  char* resolved = realpath(name, nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  free(resolved);
  return result;
}

std::string Os_ShortPathName(const char*, size_t) {
  return {};
}

std::string Os_FindEntryName(const char*) {
  return {};
}

bool Os_OwnerMayWrite(int owned, int target) {
  struct stat owner {};
  struct stat file {};
  if (fstat(owned, &owner) != 0 || fstat(target, &file) != 0) return false;
  if (owner.st_uid == 0) return true;
  if (owner.st_uid == file.st_uid) return (file.st_mode & S_IWUSR) != 0;
  if (file.st_mode & S_IWOTH) return true;
  if (!(file.st_mode & S_IWGRP)) return false;
  if (owner.st_gid == file.st_gid) return true;
  // The groups the owner belongs to, as the user database has them.
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> text{};
  if (getpwuid_r(owner.st_uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr)
    return false;
  std::array<gid_t, 256> groups{};
  int count = static_cast<int>(groups.size());
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  return std::find(groups.begin(), groups.begin() + count, file.st_gid) != groups.begin() + count;
}

OsFileId Os_FileId(int descriptor) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::string Os_MakeTemporaryDirectory(const char* stem) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  std::string pattern = (folder / (std::string(stem) + "XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool Os_IsTerminal(OsStream stream) {
  int descriptor = stream == OsStream::Input    ? STDIN_FILENO
                   : stream == OsStream::Output ? STDOUT_FILENO
                                                : STDERR_FILENO;
  return isatty(descriptor) == 1;
}

bool Os_ReadHiddenLine(const std::string& prompt, std::string& line) {
  int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  termios saved{};
  bool restore = tcgetattr(terminal, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(terminal, TCSAFLUSH, &quiet);
  }
  if (write(terminal, prompt.data(), prompt.size()) < 0) {
    // The question is asked all the same.
  }
  line.clear();
  char c = 0;
  while (read(terminal, &c, 1) == 1 && c != '\n') line += c;
  if (restore) tcsetattr(terminal, TCSAFLUSH, &saved);
  close(terminal);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

uint32_t Os_ThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

void Os_Sleep(uint32_t milliseconds) {
  struct timespec wait {};
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int64_t Os_TimeSeconds() {
  return static_cast<int64_t>(time(nullptr));
}

void Os_DebugOutput(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

std::string Os_Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void Os_SetEnvironment(const char* name, const char* value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

int64_t Os_ReadInput(void* buffer, size_t length) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void Os_WipeMemory(void* memory, size_t length) {
  explicit_bzero(memory, length);
}

void Os_ForbidCoreDumps() {
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void* Os_LoadLibrary(const char* name) {
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* Os_LibrarySymbol(void* library, const char* name) {
  return dlsym(library, name);
}

void Os_FreeLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

void Os_FreeLibraryText(void* text) {
  free(text);
}

const OsFileCalls& Os_SystemFileCalls() {
  static constexpr OsFileCalls kCalls{&SystemReadAt,     &SystemWriteAt,    &SystemTruncate,
                                      &SystemSync,       &SystemReadView,   &SystemSyncFolder,
                                      &SystemCreateFile, &SystemRemoveFile, &SystemRename};
  return kCalls;
}

namespace {

// One "lock:" line of /proc/PID/fdinfo/FD, as /proc/locks writes it:
// "lock:\t1: OFDLCK  ADVISORY  WRITE -1 08:01:1234 2147483904 2147483904".
// The lock when it is on the file of device `major`:`minor`, inode `inode`.
bool ParseLockLine(const std::string& line, unsigned major, unsigned minor, uint64_t inode,
                   OsLockHolder& lock) {
  char type[16] = {}, mode[16] = {}, access[16] = {}, end[32] = {};
  long pid = 0;
  unsigned lineMajor = 0, lineMinor = 0;
  unsigned long long lineInode = 0, start = 0;
  if (std::sscanf(line.c_str(), "lock: %*d: %15s %15s %15s %ld %x:%x:%llu %llu %31s", type, mode,
                  access, &pid, &lineMajor, &lineMinor, &lineInode, &start, end) != 9)
    return false;
  if (lineMajor != major || lineMinor != minor || lineInode != inode) return false;
  lock.offset = start;
  lock.length = std::strcmp(end, "EOF") == 0 ? 0 : std::strtoull(end, nullptr, 10) - start + 1;
  lock.exclusive = std::strcmp(access, "WRITE") == 0;
  return true;
}

std::string ProgramOf(const std::string& process) {
  std::string name;
  if (FILE* comm = std::fopen(("/proc/" + process + "/comm").c_str(), "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
    std::fclose(comm);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

bool Os_LockHolders(const char* name, std::vector<OsLockHolder>& locks) {
  locks.clear();
  struct stat file {};
  if (stat(name, &file) != 0) return false;
  const unsigned major = ::major(file.st_dev), minor = ::minor(file.st_dev);
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  while (const dirent* entry = readdir(processes)) {
    const std::string process = entry->d_name;
    if (process.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string folder = "/proc/" + process + "/fdinfo";
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr) continue;
    while (const dirent* descriptor = readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      FILE* info = std::fopen((folder + "/" + descriptor->d_name).c_str(), "r");
      if (info == nullptr) continue;
      char line[256];
      while (std::fgets(line, sizeof line, info) != nullptr) {
        OsLockHolder lock;
        if (std::strncmp(line, "lock:", 5) != 0 ||
            !ParseLockLine(line, major, minor, static_cast<uint64_t>(file.st_ino), lock))
          continue;
        lock.process = std::strtoll(process.c_str(), nullptr, 10);
        lock.program = ProgramOf(process);
        locks.push_back(std::move(lock));
      }
      std::fclose(info);
    }
    closedir(descriptors);
  }
  closedir(processes);
  return true;
}
