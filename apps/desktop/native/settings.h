#pragma once
// The program's outside endpoints and other built-in settings. The code takes them as this
// struct, so tests point them at local servers; the values here are what the program ships with.
#include <array>
#include <string>

// Every target sees the build's value through pellix_platform_base, so all agree on it.
#ifndef PELLIX_CORE_SHA256
#error "PELLIX_CORE_SHA256 is set by the build (pellix_platform_base)"
#endif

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

  // ---- Core acquisition and the public connectivity check.
  // The core's release download site: release <version> lives in the folder "v<version>" below it.
  std::string core_release_base = "https://github.com/SagerNet/sing-box/releases/download";
  // SHA-256 (64 lower-case hexadecimal digits) that a downloaded release archive must have before
  // anything in it is unpacked. Empty: no core is ever downloaded. Set by the build
  // (-DPELLIX_CORE_SHA256=...), since the program runs the core with administrator rights.
  std::string core_archive_sha256 = PELLIX_CORE_SHA256;
  // The public connectivity checks, tried in this order: "/generate_204" on the check services
  // of three different providers, each answering every request with an empty 204.
  std::array<std::string, 3> public_check_urls = {
      "https://www.gstatic.com/generate_204",
      "https://cp.cloudflare.com/generate_204",
      "https://www.v2ex.com/generate_204",
  };
};

// The values the program ships with, for the command bodies; tests pass their own struct.
inline const Settings& built_in_settings() {
  static const Settings settings;
  return settings;
}

}  // namespace pellix
