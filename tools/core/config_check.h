#pragma once
// The configuration check of the core stand-in: the schema the program writes (log, dns,
// inbounds, outbounds, route with its rule sets, experimental), with the types of every member
// it knows, the references between sections (outbound, DNS server and rule-set tags), and the
// rule-set files a local rule set names, which must be readable and of the binary rule-set form
// when they say so. Members it does not know are left alone, as protocol settings of a line's
// outbounds are.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellix::standin {

using Json = nlohmann::json;

struct CheckedConfig {
  Json config;
  // Every problem found, one line each, in document order; empty when the configuration is valid.
  std::vector<std::string> problems;
};

// Reads and checks the configuration file.
CheckedConfig check_config(const std::filesystem::path& path);

// The outbound that carries proxied traffic: route.final, else the first outbound. nullptr when
// there is none.
const Json* selected_outbound(const Json& config);

}  // namespace pellix::standin
