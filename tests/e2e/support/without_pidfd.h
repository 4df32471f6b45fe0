// A system without process descriptors, as the filter sees it: pidfd_open refused in a child
// before it runs the filter, so that the filter takes the way it has for such systems.
#pragma once

namespace e2e {

// Makes pidfd_open fail with ENOSYS for this process and every program it runs from then on
// (a seccomp filter, which exec keeps); false when the filter cannot be installed.
// Async-signal-safe: for launch::in_child.
bool refuse_process_descriptors();

}  // namespace e2e
