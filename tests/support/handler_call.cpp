/*
 * Turns a HandlerRequest into a request, runs the handler on it to its end and joins the head and
 * body its writer collected.
 */
#include "tests/support/handler_call.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/string_source.hpp"

namespace testsupport {

std::string callHandler(const http::Handler& handler, HandlerRequest call) {
  StringSource body(std::move(call.body), call.piece);
  http::Request request;
  request.method = std::move(call.method);
  request.target = std::move(call.target);
  request.versionMinor = call.versionMinor;
  request.fields = std::move(call.fields);
  // The request only points at body, which therefore has to outlive the handler's run.
  request.body = &body;
  // Needs the target set above.
  EXPECT_TRUE(http::splitTarget(request)) << request.target;
  http::ResponseWriter writer(request.versionMinor, request.method == "HEAD");
  runAwaitable(handler(writer, request));
  writer.finish();
  return writer.head({}, std::time(nullptr)) + writer.body();
}

}  // namespace testsupport
