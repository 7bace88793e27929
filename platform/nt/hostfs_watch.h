// Tests watch the host file system's files change: the moments a machine
// death would leave a file as it stands on the host.
#pragma once

#include <functional>
#include <string>

namespace nt {

// Called with a host file's path after a create that made or emptied it,
// and before a rename replaces it or moves it away. Runs under the host
// file system's lock: it may read host files, never call the kernel. Empty
// to stop.
void HostFsWatchChanges(std::function<void(const std::string& hostPath)> watch);

}  // namespace nt
