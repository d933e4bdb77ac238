#pragma once
// Under Wine every new thread starts with about 960 KiB of its stack resident (pages below its
// first frame that it never uses); Windows commits a new stack as it grows. A thread that calls
// this at the top of its entry gives those pages back and holds only what it goes on to use.

// The calling thread's stack pages below its current frame, but for a margin for the calls
// that follow, are given back to the system (their contents are dropped, they stay committed).
// Nothing to do where the stack below the frame is not committed.
void ReleaseUnusedStack();
