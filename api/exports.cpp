// exports.cpp - the LQF_ entry points. Each export fetches the calling
// thread's context, arms its return point (Frame_Entry), validates its handle
// and hands the call to the area that owns the operation. No exception leaves
// an export.
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "records/dict.h"
#include "records/records.h"
#include "views/view.h"

namespace {

// Entry pattern of every handle-taking export: context, return point, handle
// check, then the operation on the validated handle.
template <class Operation>
int32_t OnHandle(int32_t value, Operation&& operation) {
  // The context holds the return point and the last error, so without one nothing can be armed or
  // recorded and the call ends with -1.
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) return -1;
  return Frame_Entry(context, [&]() -> int32_t {
    // The handle is checked inside the armed call, so that a raise for a bad value ends at this
    // export's return point and the operation never runs.
    FileHandle* handle = Frame_CheckHandle(value);
    return operation(handle);
  });
}

}  // namespace

extern "C" {

LQF_EXPORT int32_t LQF_CALL LQF_openEx(const char* name, const void* password,
                                       int32_t passwordLength, int32_t flags) {
  // An open has no handle to validate yet, so this export arms its return point itself instead of
  // going through OnHandle.
  Environment* environment = Env_Current();
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) {
    Os_DebugOutput("TLS has returned a NULL pointer. BREAK!!!");
    return 0;
  }
  // Stored before Frame_Entry, so that the open already runs with its context tied to the current
  // environment.
  context->environment = environment;
  return Frame_Entry(
      context, [&]() -> int32_t { return Records_Open(name, password, passwordLength, flags); });
}

LQF_EXPORT int32_t LQF_CALL LQF_open(const char* name) {
  return LQF_openEx(name, nullptr, 0, 0);
}

LQF_EXPORT int32_t LQF_CALL LQF_close(int32_t handle) {
  // Reaching the return means that Records_Close raised nothing, hence the plain 0. Teardown in
  // api/lifecycle.cpp relies on a failure ending only this one close.
  return OnHandle(handle, [](FileHandle* validated) -> int32_t {
    Records_Close(validated);
    return 0;
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_read(int32_t handle, void* buffer, int32_t length, int32_t flags) {
  // The result is a byte count that takes in the key area: the read benchmark expects 108 for an
  // 8-byte key area with 100 data bytes.
  return OnHandle(handle, [&](FileHandle* validated) {
    return Records_Read(validated, buffer, length, flags);
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_seek(int32_t handle, const void* key, int32_t keyLength,
                                     int32_t keyNumber) {
  // A result of 0 means an equal key was found. The benchmarks pass keyNumber 1 to search the key
  // their fixture defines as key 0, so numbers here are one higher than in the layout.
  return OnHandle(handle, [&](FileHandle* validated) {
    return Records_Seek(validated, key, keyLength, keyNumber);
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_getpos(int32_t handle) {
  return OnHandle(handle, [](FileHandle* validated) { return Records_GetPos(validated); });
}

LQF_EXPORT int32_t LQF_CALL LQF_setpos(int32_t handle, int32_t position) {
  return OnHandle(handle,
                  [&](FileHandle* validated) { return Records_SetPos(validated, position); });
}

LQF_EXPORT int32_t LQF_CALL LQF_write(int32_t handle, const void* data, int32_t dataLength,
                                      const void* key, int32_t keyLength) {
  // Write, insert and update share Records_Write and differ only in the mode passed, so a change
  // there reaches all three. Data comes before key in the arguments.
  return OnHandle(handle, [&](FileHandle* validated) {
    return Records_Write(validated, WRITE_ANY, data, dataLength, key, keyLength);
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_insert(int32_t handle, const void* data, int32_t dataLength,
                                       const void* key, int32_t keyLength) {
  // The benchmarks take 0 as success and read the reason for anything else from LQF_strerr.
  return OnHandle(handle, [&](FileHandle* validated) {
    return Records_Write(validated, WRITE_INSERT, data, dataLength, key, keyLength);
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_update(int32_t handle, const void* data, int32_t dataLength,
                                       const void* key, int32_t keyLength) {
  return OnHandle(handle, [&](FileHandle* validated) {
    return Records_Write(validated, WRITE_UPDATE, data, dataLength, key, keyLength);
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_remove(int32_t handle, const void* key, int32_t keyLength) {
  // Only the key is needed to name the record; no earlier seek is made by the benchmark that calls
  // this.
  return OnHandle(handle,
                  [&](FileHandle* validated) { return Records_Remove(validated, key, keyLength); });
}

LQF_EXPORT int32_t LQF_CALL LQF_dict(int32_t handle, int32_t recordNumber, void* buffer,
                                     int32_t length) {
  return OnHandle(handle, [&](FileHandle* validated) -> int32_t {
    // The kind picks the source of the dictionary. Views must branch off first, as Dict_Read is
    // meant for neither views nor indexed files.
    if (validated->kind == HandleKind::View)
      return View_ReadDict(validated, recordNumber, buffer, length);
    // An indexed file has no dictionary.
    if (validated->kind == HandleKind::Indexed) Frame_Raise(LQF_ERR_INDEXED);
    // Frame_Raise does not come back, so an indexed handle never gets this far.
    return Dict_Read(validated, recordNumber, buffer, length);
  });
}

LQF_EXPORT int32_t LQF_CALL LQF_deffh(int32_t handle) {
  // Gives back the caller's own value, but only once the handle check has passed.
  return OnHandle(handle, [&](FileHandle*) { return handle; });
}

LQF_EXPORT int32_t LQF_CDECL LQF_geterrno(void) {
  // Reads the calling thread's own error without arming a return point. With no context there is
  // nowhere an error could have been kept, so the memory error is reported instead.
  ThreadContext* context = Frame_GetContext();
  return context != nullptr ? context->lastError : LQF_ERR_MEMORY;
}

LQF_EXPORT const char* LQF_CDECL LQF_strerr(void) {
  // Must be called on the thread whose call failed, since the number comes from that thread's
  // context.
  return Error_Text(LQF_geterrno());
}

LQF_EXPORT int32_t LQF_CALL LQF_burst(int32_t value) {
  // The settings exports take no handle and arm no return point; they go straight to the
  // environment's settings.
  return Env_Setting(nullptr, SETTING_BURST, value);
}

LQF_EXPORT int32_t LQF_CALL LQF_dirty(int32_t value) {
  // The scan benchmark turns this on to have sequential reads served from the cached key block,
  // and sets it back to 0 afterwards.
  return Env_Setting(nullptr, SETTING_DIRTY, value);
}

LQF_EXPORT int32_t LQF_CALL LQF_CheckLock(int32_t value) {
  return Env_Setting(nullptr, SETTING_CHECK_LOCK, value);
}

LQF_EXPORT int32_t LQF_CALL LQF_set_max_mb(int32_t value) {
  // Unlike the other setters, this hides what Env_Setting returns: -1 stays -1 and any other
  // result becomes 0. The value itself is read with LQF_get_max_mb.
  return Env_Setting(nullptr, SETTING_MAX_MEGABYTES, value) == -1 ? -1 : 0;
}

LQF_EXPORT int32_t LQF_CDECL LQF_get_max_mb(void) {
  return Env_GetSetting(nullptr, SETTING_MAX_MEGABYTES);
}

}  // extern "C"
