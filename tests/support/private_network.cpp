/*
 * Moves the calling thread into a new network namespace and brings its loopback up, or falls back
 * to a machine-wide file lock.
 */
#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace testsupport {

bool enterPrivateNetwork() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // A new namespace starts with loopback down; the flags read first are kept and these added.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

void enterPrivateNetworkOnce() {
  // The static's initialiser runs once, even with several threads calling.
  [[maybe_unused]] static const bool entered = [] {
    const bool ok = enterPrivateNetwork();
    if (!ok) {
      std::fprintf(stderr, "note: no private network namespace; waiting for port 8181\n");
      // Held until the process exits; the descriptor is left open on purpose.
      const int lock = ::open(kSharedPortLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      // Blocks while another process holds the lock. O_CLOEXEC keeps programs executed later from
      // holding it too.
      if (lock < 0 || ::flock(lock, LOCK_EX) != 0) std::perror(kSharedPortLock);
    }
    return ok;
  }();
}

}  // namespace testsupport
