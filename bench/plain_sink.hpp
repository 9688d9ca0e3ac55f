#pragma once

// The benchmarks' plain HTTP/1 sink, for a reference beside a guest link: on one
// connection every request's body is read into a scratch buffer and dropped and answered
// 204; a GET gets an empty page instead, from which a browser can upload to the sink.
// Returns when the connection ends.

#include <cstddef>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kivo::bench {

inline void serve_plain_sink(boost::asio::ip::tcp::socket socket) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  std::vector<char> scratch(std::size_t{1} << 20);
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      http::read(socket, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) return;
    }
    const bool keep_alive = parser.get().keep_alive();
    if (parser.get().method() == http::verb::get) {
      http::response<http::string_body> page{http::status::ok, 11, "<!doctype html><title>sink</title>"};
      page.set(http::field::content_type, "text/html");
      page.keep_alive(keep_alive);
      page.prepare_payload();
      http::write(socket, page, ec);
    } else {
      http::response<http::empty_body> res{http::status::no_content, 11};
      res.keep_alive(keep_alive);
      http::write(socket, res, ec);
    }
    if (ec || !keep_alive) return;
  }
}

}  // namespace kivo::bench
