// A plain HTTP/1 sink for the guest page benchmark's reference: Beast on the given
// address (port chosen by the system, printed as the first line), every request's body
// read and dropped, answered 204; a GET gets an empty page instead, from which a browser
// can upload to it. Runs until its standard input closes.
//
//   kivo_bench_guest_sink <ipv4>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

void serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  std::vector<char> sink(1 << 20);
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    while (!parser.is_done()) {
      parser.get().body().data = sink.data();
      parser.get().body().size = sink.size();
      http::read(socket, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) return;
    }
    bool keep_alive = parser.get().keep_alive();
    if (parser.get().method() == http::verb::get) {
      // An empty page, from which the bench's browser uploads to this sink.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ipv4>\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4(argv[1]), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::exit(0);
  }).detach();
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread(serve, std::move(socket)).detach();
  }
}
