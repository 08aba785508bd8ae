#include "http/request.hpp"

#include <boost/beast/core/string.hpp>

namespace http {

std::optional<std::string_view> Request::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (boost::beast::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace http
