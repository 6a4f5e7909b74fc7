// walk.h - visiting the handles of the open list one at a time, for work that
// must not run under the list lock (file work on each handle).
#pragma once

struct Environment;
struct FileHandle;

using WalkTest = bool (*)(FileHandle* handle);
using WalkAction = void (*)(FileHandle* handle);

// Holds the handle lock throughout (so no handle is closed and no other thread
// works on one) and, for every open handle for which `candidate` holds
// (checked under both locks), runs `action` with the list lock not held.
// Handles opened meanwhile are visited too. `action` runs with the handle as
// the thread's current handle; an error it raises ends the action on that
// handle only, which is then given back without further writes.
void Walk_OpenHandles(Environment* environment, WalkTest candidate, WalkAction action);
