// The connection loop: reads one request after another from a socket, answers
// the ones the server refuses itself, routes the rest and sends each response.
//
// Choices stated here once: the head limit is the head reader's; the body has
// no size limit; one read buffer for the life of the connection, given back
// while it idles; no time-outs (TCP keep-alive probes every 180 s instead); the
// method keeps its exact bytes; "100 Continue" goes out at the first body read.
// A request is served by a coroutine that ends when the connection goes idle: an
// idle connection is its socket, an empty buffer and one pending wait.
// An exception out of a request ends its connection alone, with a log line.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace http {

// Serves the connection on its socket's executor until it closes; returns at once.
// While idle between requests it holds only its socket and one pending wait.
void serveConnection(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace http
