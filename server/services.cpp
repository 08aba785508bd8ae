#include "server/services.hpp"

#include <algorithm>
#include <thread>

namespace server {

// File work mostly waits on disks, so more threads than cores do no harm; enough that
// a few long copies leave room for the short work of other requests.
Services::Services() : fileWork_(std::max(8u, 2 * std::thread::hardware_concurrency())) {}

Services::~Services() { fileWork_.join(); }

}  // namespace server
