// library.h - loading a shared library as a program would (dlopen on POSIX,
// LoadLibrary on Windows), for tests of the library's start and end and of
// the interpreter library's test double.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

struct SharedLibrary {
  void* handle = nullptr;

  explicit SharedLibrary(const std::string& path) {
#if defined(_WIN32)
    handle = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() {
    if (handle != nullptr) Unload();
  }

  bool Loaded() const {
    return handle != nullptr;
  }
  // An exported function, or null.
  template <class Function>
  Function Symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
    return reinterpret_cast<Function>(dlsym(handle, name));
#endif
  }
  // Gives the library back; true when the system took it.
  bool Unload() {
    void* library = handle;
    handle = nullptr;
#if defined(_WIN32)
    return FreeLibrary(static_cast<HMODULE>(library)) != 0;
#else
    return dlclose(library) == 0;
#endif
  }

  // Why the last load failed.
  static std::string Error() {
#if defined(_WIN32)
    return "system error " + std::to_string(GetLastError());
#else
    const char* text = dlerror();
    return text != nullptr ? text : "";
#endif
  }
  // The library at `path` when this process has it loaded already (nothing is
  // loaded by asking); null when it has not.
  static void* IfLoaded(const std::string& path) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetModuleHandleA(path.c_str()));
#else
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) dlclose(library);  // the count NOLOAD added
    return library;
#endif
  }
};
