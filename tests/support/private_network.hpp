// Puts a test process in a network namespace of its own when it may (as root),
// with only a loopback interface, so a server it starts on the fixed port 8181
// meets nobody else's. Scripts get the same through
// tests/support/in_private_network.
#pragma once

namespace testsupport {

// True when the calling thread (and what it forks) now has a private network
// with loopback up.
bool enterPrivateNetwork();

// The first call enters the private network, or says on standard error that it
// can't and the tests share the machine's port; later calls do nothing.
void enterPrivateNetworkOnce();

}  // namespace testsupport
