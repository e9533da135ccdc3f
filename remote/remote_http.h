// HTTP and WebSocket on Boost.Beast: the page's files, the JSON API and the
// event socket, plain or over TLS, with the token checked on every API
// request. Everything runs on the io_context's one thread.
#pragma once

#include "remote/remote_control.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace remote {

struct HttpOptions {
    std::string token;
    boost::asio::ssl::context *tls = nullptr;  // null: plain HTTP
    bool verbose = false;                      // a line per request
    std::FILE *log = nullptr;
    size_t max_connections = 100;
};

class HttpServer {
public:
    HttpServer(boost::asio::io_context &io, Control &control, HttpOptions options);
    ~HttpServer();

    bool listen(const boost::asio::ip::tcp::endpoint &at, std::string *error);
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Each message to every WebSocket client (a client too far behind is
    // closed instead).
    void broadcast(const std::vector<Message> &messages);
    // Stops accepting and closes every connection.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace remote
