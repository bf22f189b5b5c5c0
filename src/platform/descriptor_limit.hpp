#pragma once
// The number of descriptors (connections) the process may hold.

// Raises the soft limit of open descriptors to the hard limit (to the kernel's per-process
// maximum when the hard limit is unlimited). Where the system refuses, the limit stays as it was.
void raiseDescriptorLimit();
