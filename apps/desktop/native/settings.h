#pragma once
// The program's outside endpoints and other built-in settings. The code takes them as this
// struct, so tests point them at local servers; the values here are what the program ships with.
#include <array>
#include <string>
#include <vector>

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

  // Route-rule downloads: a public CDN mirror first, the repository host's raw-file service as
  // the fallback. Each address ends in "/" and the file's name. The rule set is the domestic
  // domain list of a community geosite collection; the route list is a published list of
  // mainland-China IPv4 networks, one CIDR per line.
  std::string geosite_primary_url = "https://cdn.jsdelivr.net/gh/SagerNet/sing-geosite@rule-set/geosite-cn.srs";
  std::string geosite_fallback_url = "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs";
  std::string chnroutes_primary_url = "https://cdn.jsdelivr.net/gh/misakaio/chnroutes2@master/chnroutes.txt";
  std::string chnroutes_fallback_url = "https://raw.githubusercontent.com/misakaio/chnroutes2/master/chnroutes.txt";
  // PEM roots the route-rule downloads trust besides the built-in public list. Empty in the
  // shipped program; tests put the root of their local HTTPS servers here.
  std::vector<std::string> rules_extra_root_certificates;

  // DNS-over-HTTPS resolvers of the core's configuration: a domestic one by host name (resolved
  // by the system's resolver), and a foreign one by address, reached through the tunnel, with
  // the name on its certificate.
  std::string domestic_doh_server = "dns.alidns.com";
  std::string foreign_doh_server = "1.1.1.1";
  std::string foreign_doh_tls_name = "cloudflare-dns.com";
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

}  // namespace pellix

// A build may replace some of the values above from a settings file chosen when it is
// configured (-DPELLIX_SETTINGS_FILE=FILE.json, e.g. the test network's build): the build
// generates this header from it, defining pellix::apply_build_settings(Settings&).
#ifdef PELLIX_SETTINGS_HEADER
#include PELLIX_SETTINGS_HEADER
#endif

namespace pellix {

// The values the program ships with, for the command bodies; tests pass their own struct.
inline const Settings& built_in_settings() {
  static const Settings settings = [] {
    Settings built;
#ifdef PELLIX_SETTINGS_HEADER
    apply_build_settings(built);
#endif
    return built;
  }();
  return settings;
}

}  // namespace pellix
