// The CPUs the process may run on.
#pragma once

namespace hzbase {

// The CPUs in the process's affinity mask (which taskset or a render farm's
// cgroup cpuset narrows); the machine's hardware threads without a mask, 0
// when even that is unknown.
unsigned cpusAllowed();

}  // namespace hzbase
