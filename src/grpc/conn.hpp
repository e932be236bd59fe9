#pragma once
// Internal to the server: the two connection kinds, started by the listener once it has seen
// whether the client opens with the HTTP/2 preface.
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "grpc/service.hpp"

namespace rpc {

// `initial` holds the bytes the listener already read.
void start_http2(boost::asio::ip::tcp::socket sock, std::string initial, std::shared_ptr<const Service> svc);
void start_http1(boost::asio::ip::tcp::socket sock, std::string initial, std::shared_ptr<const Service> svc);

}  // namespace rpc
