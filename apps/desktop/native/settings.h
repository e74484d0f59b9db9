#pragma once
// The program's outside endpoints and other built-in settings. The code takes them as this
// struct, so tests point them at local servers; the values here are what the program ships with.
#include <array>
#include <string>

namespace pellix {

struct Settings {
  // The account service when neither KELO_API_BASE_URL nor app-config.json names one.
  std::string default_api_base_url = "http://127.0.0.1:4310";

  // The payment providers' checkout hosts the account service sends its checkout links to; only
  // https addresses on exactly these hosts are opened. Lower-case ASCII, as a parsed URL's host.
  std::array<std::string, 3> allowed_checkout_hosts = {
      "checkout.paynura.com",
      "pay.kestrelpay.net",
      "secure.lumacheckout.io",
  };
};

// The values the program ships with, for the command bodies; tests pass their own struct.
inline const Settings& built_in_settings() {
  static const Settings settings;
  return settings;
}

}  // namespace pellix
