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

#include "plain_sink.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
    std::thread(kivo::bench::serve_plain_sink, std::move(socket)).detach();
  }
}
