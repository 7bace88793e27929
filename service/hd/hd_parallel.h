// The HD engine's work fan-out: numbered work items run on every processor
// at once, the calling thread working too.
#pragma once

#include "outside/pixosys/pixosys.h"

namespace hd {

// An item function: (image or none, argument, item index).
using WorkItem = void (*)(pixosys::Image* image, void* argument, int index);

// Runs item(image, argument, i) for every i in 0 ... count - 1 and returns
// when all have finished; with an image, its abort check stops the taking
// of new items. Workers run at the lowest priority with their floating-point
// unit truncating; the caller's priority and rounding mode are as before.
void RunParallel(WorkItem item, pixosys::Image* image, void* argument, int count);

// The processor count the engine works with: the system's, unless a
// program (a test, a benchmark) set another; 0 returns to the system's.
int ProcessorCount();
void SetProcessorCount(int count);

}  // namespace hd
