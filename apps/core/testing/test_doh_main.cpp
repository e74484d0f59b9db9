// pellix-test-doh: the test network's DNS-over-HTTPS endpoint (HTTP/2 and HTTP/1.1), forwarding
// each query to a plain DNS server over UDP. For tests only; never installed.
//
//   pellix-test-doh --cert FILE --key FILE --listen ADDR --port N --upstream IP:PORT [--log FILE]
//
// The log gets one line per query: "<peer address> <name> <type>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "dns/message.h"
#include "testing/test_doh.h"

namespace {

std::string forward(const std::string& upstream_host, int upstream_port, const std::string& query) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval wait{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
  inet_pton(AF_INET, upstream_host.c_str(), &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string type_text(std::uint16_t t) {
  if (t == pellix::core::dns::type::kA) return "A";
  if (t == pellix::core::dns::type::kAaaa) return "AAAA";
  return std::to_string(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--cert", "--key", "--listen", "--port", "--upstream"}) {
    if (!args.contains(required)) {
      std::fprintf(stderr,
                   "usage: pellix-test-doh --cert FILE --key FILE --listen ADDR --port N --upstream IP:PORT "
                   "[--log FILE]\n");
      return 2;
    }
  }
  FILE* cert_file = std::fopen(args["--cert"].c_str(), "r");
  FILE* key_file = std::fopen(args["--key"].c_str(), "r");
  X509* certificate = cert_file != nullptr ? PEM_read_X509(cert_file, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_file != nullptr ? PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr) : nullptr;
  if (cert_file != nullptr) std::fclose(cert_file);
  if (key_file != nullptr) std::fclose(key_file);
  if (certificate == nullptr || key == nullptr) {
    std::fprintf(stderr, "pellix-test-doh: cannot read the certificate or key\n");
    return 1;
  }
  const std::string upstream = args["--upstream"];
  const std::size_t colon = upstream.rfind(':');
  const std::string upstream_host = upstream.substr(0, colon);
  const int upstream_port = colon == std::string::npos ? 53 : std::stoi(upstream.substr(colon + 1));

  // Blocks the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::ofstream log_file;
  if (args.contains("--log")) log_file.open(args["--log"], std::ios::app);
  std::mutex log_mutex;
  try {
    pellix::core::testing::DohTestServer server(
        certificate, key, [&](const std::string& query) { return forward(upstream_host, upstream_port, query); },
        {"h2", "http/1.1"}, args["--listen"], std::stoi(args["--port"]),
        [&](const pellix::core::testing::DohRequest& request) {
          const auto message = pellix::core::dns::parse(request.body);
          std::string line = request.peer;
          if (message && !message->questions.empty()) {
            line += " " + message->questions[0].name + " " + type_text(message->questions[0].type);
          } else {
            line += " - -";
          }
          std::lock_guard lock(log_mutex);
          std::ostream& out = log_file.is_open() ? static_cast<std::ostream&>(log_file) : std::cout;
          out << line << std::endl;
        });
    std::fprintf(stderr, "pellix-test-doh: listening on %s:%d\n", args["--listen"].c_str(), server.port());
    int signal_number = 0;
    sigwait(&stop, &signal_number);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellix-test-doh: %s\n", e.what());
    return 1;
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return 0;
}
