// powerloss.cpp - the power-loss simulator: the recorder of file calls and
// the crash states built from its record (see powerloss.h).
#include "support/powerloss.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "support/faults.h"

namespace {

namespace fs = std::filesystem;

// The unit in which a torn write is kept or lost: a sector's part of the write lands whole or not
// at all.
constexpr int64_t kSector = 512;

// Guards the three variables below; file calls may come from several threads, and the order in
// which they take this mutex is the order of the events.
std::mutex g_mutex;
bool g_recording = false;
FileCallRecord g_record;
// Looked up by identity rather than name, so calls on an open descriptor are still recognised
// after its file is renamed or removed.
std::set<std::pair<uint64_t, uint64_t>> g_files;  // identities of the folder's files

std::pair<uint64_t, uint64_t> Key(const OsFileId& id) {
  return {id.device, id.inode};
}

OsFileId IdOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The file's name within the recorded folder, or "" for a file elsewhere
// (g_mutex held).
std::string NameInFolder(const char* name) {
  // The comparison is of text only, so it also works for a name that is already gone from disk.
  // With the folder /tmp/b, the name /tmp/a/../b/x gives "x", but a relative name never matches a
  // folder recorded as an absolute path.
  const fs::path path = fs::path(name).lexically_normal();
  return path.parent_path() == fs::path(g_record.folder).lexically_normal()
             ? path.filename().string()
             : std::string();
}

// Notes a call on the open file `descriptor` when it is one of the folder's:
// `offset` and `bytes` as FileCallEvent has them.
void NoteOnFile(int descriptor, FileCallEvent::Kind kind, int64_t offset = 0,
                const uint8_t* bytes = nullptr, int64_t length = 0) {
  // A descriptor carries no name, so the file is recognised by the device and inode that fstat
  // reports.
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return;
  std::lock_guard guard(g_mutex);
  if (!g_recording || !g_files.contains(Key(IdOf(info)))) return;
  FileCallEvent& event = g_record.events.emplace_back();
  event.kind = kind;
  event.file = IdOf(info);
  event.offset = offset;
  // The bytes are copied because the caller may reuse its buffer as soon as the call returns.
  if (length > 0) event.bytes.assign(bytes, bytes + length);
}

// Notes a call on the name `name` (and `to`, a rename's new name) when it
// is one of the folder's.
void NoteName(FileCallEvent::Kind kind, const char* name, const char* to = nullptr,
              OsFileId file = {}) {
  std::lock_guard guard(g_mutex);
  // A rename is judged by its old name; a new name outside the folder is recorded as an empty
  // `to`.
  if (!g_recording || NameInFolder(name).empty()) return;
  // From here on NoteOnFile recognises the new file; without this its writes would be missing from
  // the record.
  if (kind == FileCallEvent::Create) g_files.insert(Key(file));
  FileCallEvent& event = g_record.events.emplace_back();
  event.kind = kind;
  event.file = file;
  event.name = NameInFolder(name);
  if (to != nullptr) event.to = NameInFolder(to);
}

int64_t ReadAt(int descriptor, void* buffer, size_t length, int64_t offset) {
  return Fault_FileCalls().readAt(descriptor, buffer, length, offset);
}

int64_t WriteAt(int descriptor, const void* buffer, size_t length, int64_t offset) {
  const int64_t written = Fault_FileCalls().writeAt(descriptor, buffer, length, offset);
  // Records the count actually transferred, not the one asked for: a write of 100 bytes cut to 50
  // by an injected fault enters the record as 50, and a failed one leaves no event.
  if (written > 0)
    NoteOnFile(descriptor, FileCallEvent::Write, offset, static_cast<const uint8_t*>(buffer),
               written);
  return written;
}

bool Truncate(int descriptor, int64_t length) {
  const bool done = Fault_FileCalls().truncate(descriptor, length);
  if (done) NoteOnFile(descriptor, FileCallEvent::Truncate, length);
  return done;
}

bool Sync(int descriptor) {
  // Only the event is made: the call is not handed on, so injected sync faults and the sync
  // counters do not see it. PowerLoss_CrashState gives the event its meaning.
  NoteOnFile(descriptor, FileCallEvent::Sync);
  return true;
}

// The folder of the file `name`: its names made durable.
bool SyncFolder(const char* name) {
  NoteName(FileCallEvent::SyncFolder, name);
  return true;
}

bool ReadView(const uint8_t* view, size_t offset, void* buffer, size_t length) {
  return Fault_FileCalls().readView(view, offset, buffer, length);
}

int CreateFile(const char* name, int likeDescriptor) {
  const int descriptor = Fault_FileCalls().createFile(name, likeDescriptor);
  struct stat info {};
  if (descriptor > 0 && fstat(descriptor, &info) == 0)
    NoteName(FileCallEvent::Create, name, nullptr, IdOf(info));
  return descriptor;
}

void RemoveFile(const char* name) {
  struct stat info {};
  // removeFile returns nothing, so a removal is inferred from the name being there before and gone
  // after. lstat looks at the name itself and does not follow a symbolic link.
  const bool existed = lstat(name, &info) == 0;
  Fault_FileCalls().removeFile(name);
  if (existed && lstat(name, &info) != 0) NoteName(FileCallEvent::Remove, name);
}

bool Rename(const char* from, const char* to) {
  const bool done = Fault_FileCalls().rename(from, to);
  if (done) NoteName(FileCallEvent::Rename, from, to);
  return done;
}

constexpr OsFileCalls kRecorder{&ReadAt,     &WriteAt,    &Truncate,   &Sync,  &ReadView,
                                &SyncFolder, &CreateFile, &RemoveFile, &Rename};

// The choices of one crash state: seed 0 keeps all, seed 1 loses all, other
// seeds draw (splitmix64, the same on every system).
struct Chooser {
  uint64_t seed;
  // Advanced by each draw, so the outcome depends on the order of the draws; the same record, cut
  // and seed give the same state again.
  uint64_t state;

  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Whether something that may be lost is kept.
  bool Keep() { return seed == 0 || (seed != 1 && (Next() & 1) != 0); }
  // A write that may be lost: 0 whole, 1 lost, 2 torn.
  int WriteFate() { return seed == 0 ? 0 : seed == 1 ? 1 : static_cast<int>(Next() % 3); }
};

void Put(std::vector<uint8_t>& file, int64_t offset, const uint8_t* bytes, int64_t length) {
  const auto end = static_cast<size_t>(offset + length);
  // Growing fills with zeros, so a write kept past the end after an earlier one was lost leaves a
  // zero gap between them.
  if (file.size() < end) file.resize(end);
  std::copy_n(bytes, length, file.begin() + offset);
}

// Applies a write that may be torn: each sector it touches kept or lost.
void PutTorn(std::vector<uint8_t>& file, const FileCallEvent& write, Chooser& chooser) {
  const auto length = static_cast<int64_t>(write.bytes.size());
  for (int64_t at = 0; at < length;) {
    // Sectors are counted from the start of the file, not of the write. A write of 100 bytes at
    // 1000 has its first boundary at 1024, so it splits into pieces of 24 and 76 bytes, each with
    // its own draw.
    const int64_t sectorEnd = (write.offset + at) / kSector * kSector + kSector;
    const int64_t piece = std::min(length - at, sectorEnd - (write.offset + at));
    if (chooser.Next() & 1) Put(file, write.offset + at, write.bytes.data() + at, piece);
    at += piece;
  }
}

}  // namespace

void PowerLoss_Install() {
  // The recorder passes transfers on through the fault wrapper, so injected read and write faults
  // still strike while it is installed.
  Os_InstallFileCalls(&kRecorder);
}

void PowerLoss_Uninstall() {
  // Puts back the fault wrapper, not the system's bare calls.
  Os_InstallFileCalls(&Fault_FileCalls());
}

void PowerLoss_Start(const std::string& folder) {
  FileCallRecord record;
  record.folder = fs::path(folder).lexically_normal().string();
  // The folder must stay unchanged from here until recording is on: a change in between may be in
  // neither the base nor the events.
  record.base = PowerLoss_ReadFolder(folder);
  std::set<std::pair<uint64_t, uint64_t>> files;
  for (const auto& [name, bytes] : record.base) {
    struct stat info {};
    // A file without an identity is left out of `baseIds`, and so out of every crash state.
    if (stat((fs::path(folder) / name).c_str(), &info) != 0) continue;
    record.baseIds[name] = IdOf(info);
    files.insert(Key(IdOf(info)));
  }
  std::lock_guard guard(g_mutex);
  g_record = std::move(record);
  g_files = std::move(files);
  g_recording = true;
}

FileCallRecord PowerLoss_Stop() {
  // The record is moved out, so positions for cuts have to be taken before this call.
  std::lock_guard guard(g_mutex);
  g_recording = false;
  return std::move(g_record);
}

size_t PowerLoss_Position() {
  std::lock_guard guard(g_mutex);
  // Usable as a `cut`: the events noted so far are exactly those with a smaller index.
  return g_record.events.size();
}

FolderImage PowerLoss_CrashState(const FileCallRecord& record, size_t cut, uint64_t seed) {
  cut = std::min(cut, record.events.size());
  // What a sync before the cut made durable: the events before the last sync
  // of each file, and before the last sync of the folder.
  std::map<std::pair<uint64_t, uint64_t>, size_t> durableBefore;
  // Zero means no folder sync was seen, as no index is below it.
  size_t namesDurableBefore = 0;
  for (size_t i = 0; i < cut; ++i) {
    const FileCallEvent& event = record.events[i];
    // A later sync overwrites an earlier one, leaving the last. With a write at 0, a sync at 1 and
    // a write at 2, the first write is durable and the second is left to the chooser.
    if (event.kind == FileCallEvent::Sync) durableBefore[Key(event.file)] = i;
    if (event.kind == FileCallEvent::SyncFolder) namesDurableBefore = i;
  }
  // Contents hang on the identity and names point to it, as in a file system: a name can be lost
  // while the data survives, and a rename moves no bytes.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> contents;
  std::map<std::string, std::pair<uint64_t, uint64_t>> names;
  for (const auto& [name, id] : record.baseIds) {
    contents[Key(id)] = record.base.at(name);
    names[name] = Key(id);
  }
  // Mixing in the cut gives the same seed different draws at different cuts.
  Chooser chooser{seed, seed * 0x2545F4914F6CDD1Dull + cut};
  for (size_t i = 0; i < cut; ++i) {
    const FileCallEvent& event = record.events[i];
    const auto file = Key(event.file);
    const auto synced = durableBefore.find(file);
    const bool durable = synced != durableBefore.end() && i < synced->second;
    const bool nameDurable = i < namesDurableBefore;
    switch (event.kind) {
      case FileCallEvent::Write: {
        std::vector<uint8_t>& bytes = contents[file];
        const int fate = durable ? 0 : chooser.WriteFate();
        if (fate == 0) Put(bytes, event.offset, event.bytes.data(), std::ssize(event.bytes));
        if (fate == 2) PutTorn(bytes, event, chooser);
        break;
      }
      case FileCallEvent::Truncate:
        if (durable || chooser.Keep()) contents[file].resize(static_cast<size_t>(event.offset));
        break;
      case FileCallEvent::Create:
        // An inode number can be reused after a removal, so bytes of an earlier file with this
        // identity must not show through.
        contents[file].clear();
        if (nameDurable || chooser.Keep()) names[event.name] = file;
        break;
      case FileCallEvent::Remove:
        if (nameDurable || chooser.Keep()) names.erase(event.name);
        break;
      case FileCallEvent::Rename:
        // The old name may be absent because its creation was lost; the rename then has no effect.
        if (auto from = names.find(event.name);
            from != names.end() && !event.to.empty() && (nameDurable || chooser.Keep())) {
          // An existing target is replaced. Inserting into a map leaves `from` valid for the
          // erase.
          names[event.to] = from->second;
          names.erase(from);
        }
        break;
      case FileCallEvent::Sync:
      case FileCallEvent::SyncFolder:
        break;
    }
  }
  FolderImage state;
  // Contents that no surviving name points to drop out here.
  for (const auto& [name, file] : names) state[name] = contents[file];
  return state;
}

FolderImage PowerLoss_ReadFolder(const std::string& folder) {
  FolderImage image;
  // Subfolders are not entered.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    image[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return image;
}

void PowerLoss_WriteFolder(const std::string& folder, const FolderImage& image) {
  // Files the image lacks go first, so that the folder ends up with exactly the image's regular
  // files. Ordinary streams and removals are used here, which the recorder does not see.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && !image.contains(entry.path().filename().string()))
      fs::remove(entry.path());
  for (const auto& [name, bytes] : image) {
    std::ofstream out(fs::path(folder) / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
  }
}
