#include "server/file_work.hpp"

#include <algorithm>
#include <thread>

namespace server {

boost::asio::thread_pool& fileWorkPool() {
  // Mostly waiting on disks, so more threads than cores do no harm; enough that a
  // few long copies leave room for the short work of other requests.
  static boost::asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace server
