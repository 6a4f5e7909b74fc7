// walk.h - visiting the handles of the open list one at a time, for work that
// must not run under the list lock (it takes each handle, and lock order puts
// the handle lock before the list lock).
#pragma once

struct Environment;
struct FileHandle;

using WalkTest = bool (*)(FileHandle* handle);
using WalkAction = void (*)(FileHandle* handle);

// For every open handle for which `candidate` holds (checked under the list
// lock, and again once the handle lock is held), runs `action` with the
// handle lock held and the list lock not held. A handle closed meanwhile is
// passed over: after each action the walk starts again from the head of the
// list and skips the handles it has dealt with. `action` runs with the handle
// as the thread's current handle; an error it raises ends the action on that
// handle only, which is then given back without further writes.
void Walk_OpenHandles(Environment* environment, WalkTest candidate, WalkAction action);
