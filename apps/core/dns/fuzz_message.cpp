// libFuzzer harness for the DNS codec: any input either fails to parse or parses into a message
// that writes out and parses back to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellix::core::dns;
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  const auto message = parse(wire);
  if (!message) return 0;
  const std::string again = serialize(*message);
  const auto reparsed = parse(again);
  if (!reparsed || !(*reparsed == *message)) std::abort();
  for (const Record& record : message->answers) {
    (void)record.address();
    (void)record.target();
  }
  return 0;
}
