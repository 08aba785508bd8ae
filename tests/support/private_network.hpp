// Puts a test process in a network namespace of its own when it may (as root),
// with only a loopback interface, so a server it starts on the fixed port 8181
// meets nobody else's. Scripts get the same through
// tests/support/in_private_network. Where that is refused, the tests take turns.
#pragma once

namespace testsupport {

// True when the calling thread (and what it forks) now has a private network
// with loopback up.
bool enterPrivateNetwork();

// The first call enters the private network, or says on standard error that it
// can't and waits for the machine's port: it takes kSharedPortLock for as long as
// the process lives. Later calls do nothing.
void enterPrivateNetworkOnce();

// The lock that tests without a network of their own take turns on
// (tests/support/in_private_network takes it too).
inline constexpr const char* kSharedPortLock = "/tmp/uploadserver-test-port-8181.lock";

}  // namespace testsupport
