#include "tests/support/handler_call.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/string_source.hpp"

namespace testsupport {

std::string callHandler(const http::Handler& handler, HandlerRequest spec) {
  StringSource body(std::move(spec.body), spec.piece);
  http::Request request;
  request.method = std::move(spec.method);
  request.target = std::move(spec.target);
  request.versionMinor = spec.versionMinor;
  request.fields = std::move(spec.fields);
  request.body = &body;
  EXPECT_TRUE(http::splitTarget(request)) << request.target;
  http::ResponseWriter writer(request.versionMinor, request.method == "HEAD");
  runAwaitable(handler(writer, request));
  writer.finish();
  return writer.head({}, std::time(nullptr)) + writer.body();
}

}  // namespace testsupport
