#pragma once
// Test scaffolding: a name-lookup table in place of the system resolver, an address policy that
// also admits the local test servers, and a gate that holds a server handler back.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "store/subscriptions/download.h"

namespace pellix::subscriptions::testing {

// Names resolve through `names` only (a name mapped to an empty list resolves to nothing; a
// name not in it fails). Addresses are allowed when public, and 127.0.0.1 too, where the test
// servers listen. Every lookup is recorded as "host:port".
class TestNet {
 public:
  void add(const std::string& host, std::vector<std::string> addresses) {
    std::vector<IpAddress> parsed;
    for (const std::string& text : addresses) parsed.push_back(*platform::net::parse_ip(text));
    std::lock_guard guard(mutex_);
    names_[host] = std::move(parsed);
  }

  std::vector<std::string> lookups() const {
    std::lock_guard guard(mutex_);
    return lookups_;
  }

  // `local` false: only public addresses pass, as in the program.
  NetPolicy policy(bool local = true) {
    NetPolicy policy;
    policy.lookup = [this](std::string_view host, std::uint16_t port) -> Result<std::vector<IpAddress>> {
      std::lock_guard guard(mutex_);
      lookups_.push_back(std::string(host) + ":" + std::to_string(port));
      auto found = names_.find(std::string(host));
      if (found == names_.end()) return fail("Name or service not known");
      return found->second;
    };
    policy.allowed = [local](const IpAddress& address) {
      return is_public_ip(address) || (local && address == IpAddress::v4(127, 0, 0, 1));
    };
    return policy;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<IpAddress>> names_;
  std::vector<std::string> lookups_;
};

// Blocks whoever waits until opened. It must outlive the server whose handlers wait on it (hold
// it by shared_ptr in the handlers): a handler may reach its wait after the test has finished.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace pellix::subscriptions::testing
