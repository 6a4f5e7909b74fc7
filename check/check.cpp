// check.cpp - the structural checker of keyed files: the order of the passes
// and what the check puts back. Each pass has a file of its own
// (check/checker.h lists them).
//
// The check runs in passes over the open file, each adding problems in words
// to the report:
//   1. the header and the files: end address against file lengths, segment
//      files, counts, hints, roots of undefined keys;
//   2. blocked format: every block of every segment, read once through the
//      cache: block types, own addresses, the layout of every data block (its
//      used slots are remembered), the space map images;
//   3. every key tree, depth first and in key order, remembering every leaf
//      entry by the record address it names;
//   4. the dictionary chain; fixed format: the free-block chain, blocks that
//      nothing reaches, the deleted-record chain, then every record slot of
//      the grid;
//   5. every stored record read with StoredRecord_Read and its key values built
//      with Key_Build, matched against the leaf entries remembered; leaf
//      entries matched by no record; continuation chains;
//   6. blocked format: the space map entries against the block types.
//
// Errors raised by the cache and the record reads end only the step that
// met them: the thread's current handle is cleared while the check runs, so
// that a raise does not end the caller's header-lock period, and every fetch
// and read is wrapped in its own catch.
#include "check/check.h"

#include "check/checker.h"

using namespace check_detail;

namespace {

void RunCheck(Checker& c) {
  FileHandle* handle = c.handle;
  const uint8_t* header = Header(c);
  c.blockSize = handle->blockSize;
  c.blocked = handle->kind == HandleKind::KeyedBlocked;
  c.keyAreaLength = handle->layout.keyAreaLength;
  c.maxDataLength = handle->maxDataLength;
  c.imageSize = handle->recordImageSize;
  c.endAddress = Bytes_Get32(header + HDR_END_ADDRESS);
  c.recordCount = Bytes_Get32(header + HDR_RECORD_COUNT);
  c.report->blocked = c.blocked;
  c.report->blockSize = c.blockSize;
  c.report->headerRecordCount = c.recordCount;
  if (c.blockSize < 1024 || c.blockSize % 1024 != 0 || c.imageSize < kStubSize) {
    Problem(
        c, Check_Words("header: a block size of %d bytes and records of %d bytes cannot be checked",
                       static_cast<int>(c.blockSize), static_cast<int>(c.imageSize)));
    return;
  }

  if (c.blocked) {
    CheckFilesBlocked(c);
  } else {
    CheckFilesFixed(c);
  }
  CheckHeader(c);
  if (c.blocked) WalkBlocks(c);
  WalkKeyTrees(c);
  if (c.blocked) {
    WalkDictionary(c);
    CheckLostBlocks(c);
  } else {
    WalkFreeBlockChain(c);
    WalkDictionary(c);
    FindLostBlocks(c);
    WalkDeletedChain(c);
    if (c.maxDataLength > 0) WalkFixedSlots(c);
  }
  CheckRecords(c);
  CheckChains(c);
  if (c.blocked) CheckSpaceMaps(c);
}

// What the check changes for its own reading and puts back at the end: the
// thread's context (current handle, last error) and the handle's record image
// with its piece fields and last automatic number. The check walks the trees
// with cursors of its own and leaves the handle's alone.
struct SavedState {
  ThreadContext* context;
  ThreadContext contextCopy;
  FileHandle* handle;
  std::vector<uint8_t> recordImage;
  uint8_t* pieceData;
  int32_t pieceLength;
  int32_t continuation;
  int32_t lastPieceAddress;
  uint32_t lastAutoNumber;

  SavedState(ThreadContext* savedContext, FileHandle* savedHandle)
      : context(savedContext),
        contextCopy(*savedContext),
        handle(savedHandle),
        pieceData(savedHandle->pieceData),
        pieceLength(savedHandle->pieceLength),
        continuation(savedHandle->continuation),
        lastPieceAddress(savedHandle->lastPieceAddress),
        lastAutoNumber(savedHandle->lastAutoNumber) {
    if (handle->recordImage != nullptr && handle->recordImageSize > 0)
      recordImage.assign(handle->recordImage, handle->recordImage + handle->recordImageSize);
    // A raise inside the check must not end the caller's header-lock period.
    context->currentHandle = nullptr;
  }
  ~SavedState() {
    *context = contextCopy;
    if (!recordImage.empty())
      std::copy(recordImage.begin(), recordImage.end(), handle->recordImage);
    handle->pieceData = pieceData;
    handle->pieceLength = pieceLength;
    handle->continuation = continuation;
    handle->lastPieceAddress = lastPieceAddress;
    handle->lastAutoNumber = lastAutoNumber;
  }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;
};

}  // namespace

CheckReport Check_File(FileHandle* handle) {
  CheckReport report;
  if (handle == nullptr || !Kind_IsKeyed(handle->kind)) {
    report.problems.push_back("not a keyed file: the handle is a view or an indexed file");
    return report;
  }
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) {
    report.problems.push_back("the check cannot run: no thread context (no memory)");
    return report;
  }
  Checker checker;
  checker.handle = handle;
  checker.report = &report;
  try {
    SavedState saved(context, handle);
    RunCheck(checker);
  } catch (const std::bad_alloc&) {
    Problem(checker, "the check stopped early: no memory left");
  } catch (const LqfError& error) {
    Problem(checker,
            Check_Words("the check stopped early: %s", Check_ErrorWords(error.number).c_str()));
  }
  if (checker.omitted > 0) {
    report.problems.push_back(Check_Words("%zu further problems are not listed", checker.omitted));
  }
  return report;
}

double Check_KeyFill(const CheckKeyStats& key) {
  if (key.blocks == 0 || key.maxEntries == 0) return 0.0;
  return 100.0 * static_cast<double>(key.entries) /
         (static_cast<double>(key.blocks) * static_cast<double>(key.maxEntries));
}

double Check_DataFill(const CheckReport& report) {
  if (report.dataBytesCapacity == 0) return 0.0;
  return 100.0 * static_cast<double>(report.dataBytesUsed) /
         static_cast<double>(report.dataBytesCapacity);
}
