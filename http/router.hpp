// The path router: exact paths bound to handlers, with the router's own replies
// for everything else (a redirect to the cleaned path, or not found).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

class Router {
 public:
  void handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

  // What to do with a request, decided from its method, decoded path and query.
  struct Decision {
    enum class Kind { Handle, Redirect, NotFound } kind;
    const Handler* handler = nullptr;  // Kind::Handle
    std::string location;              // Kind::Redirect: relative, escaped, with the query
  };
  Decision decide(std::string_view method, std::string_view path, std::string_view rawQuery) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// The router's replies, written into w.
void writeNotFound(ResponseWriter& w);
void writeRedirect(ResponseWriter& w, std::string_view method, std::string_view location);

}  // namespace http
