#pragma once
// How many files and sockets the program may hold open at once.

namespace velmora::platform {

// Raises the soft limit on open descriptors to the hard one, so that the
// sockets of a busy control panel never crowd out the session's devices and
// streams. Does nothing where the system has no such limit, or when it
// cannot be raised.
void raise_descriptor_limit();

}  // namespace velmora::platform
