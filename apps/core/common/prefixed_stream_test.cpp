#include "common/prefixed_stream.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace pellix::core {
namespace {

using Scripted = testing::ScriptedStream;

// Reads the stream to its end in reads of at most `chunk` bytes.
std::string drain(Stream& stream, std::size_t chunk) {
  asio::io_context io;
  std::string all;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        std::vector<char> buffer(chunk);
        for (;;) {
          const std::size_t n = co_await stream.read_some(asio::buffer(buffer));
          if (n == 0) break;
          all.append(buffer.data(), n);
        }
      },
      asio::detached);
  io.run();
  return all;
}

TEST(PrefixedStream, ReturnsTheSniffedBytesThenReadsOn) {
  auto under = std::make_unique<Scripted>(" world");
  auto* raw = under.get();
  PrefixedStream stream(std::move(under), "hello", false);
  EXPECT_EQ(drain(stream, 3), "hello world");
  EXPECT_GE(raw->reads, 1);
}

TEST(PrefixedStream, AnEndMetWhileSniffingIsNotReadAgain) {
  for (const std::string prefix : {"", "GET / HTTP/1.1\r\n\r\n"}) {
    auto under = std::make_unique<Scripted>("");
    auto* raw = under.get();
    PrefixedStream stream(std::move(under), prefix, true);
    EXPECT_EQ(drain(stream, 4), prefix);
    EXPECT_EQ(raw->reads, 0);
  }
}

}  // namespace
}  // namespace pellix::core
