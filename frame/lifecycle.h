// lifecycle.h - the library's start and end, and the end of a thread.
#pragma once

// Unregisters and frees the calling thread's context at once (a thread of the
// library's own that is about to end).
void Frame_EndThread();
