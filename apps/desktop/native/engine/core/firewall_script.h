#pragma once
// The PowerShell script that renews the core's inbound block rule: it deletes every rule with the
// display name, creates it anew for the program named in the environment variable
// KELO_FIREWALL_PROGRAM (the path never appears in the script text, so no path can change what
// the script does) and ends with status 0; any error ends it with status 1 after one line on
// the error stream. The firewall stand-in accepts exactly this text.
#include <array>
#include <string_view>

namespace pellix::engine::core {

inline constexpr std::string_view kFirewallRuleName = "Kelo-sing-box-inbound-block";
inline constexpr std::string_view kFirewallProgramVariable = "KELO_FIREWALL_PROGRAM";

inline constexpr std::string_view kFirewallScript =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$ruleName = 'Kelo-sing-box-inbound-block'\n"
    "try {\n"
    "    Get-NetFirewallRule -DisplayName $ruleName -ErrorAction SilentlyContinue |\n"
    "        Remove-NetFirewallRule -ErrorAction Stop\n"
    "    New-NetFirewallRule -DisplayName $ruleName -Direction Inbound -Action Block `\n"
    "        -Program $env:KELO_FIREWALL_PROGRAM -Profile Any -Enabled True | Out-Null\n"
    "    exit 0\n"
    "} catch {\n"
    "    [Console]::Error.WriteLine(\n"
    "        'Windows Firewall setup failed (' + $_.FullyQualifiedErrorId + ', HRESULT 0x' +\n"
    "        $_.Exception.HResult.ToString('X8') + ')'\n"
    "    )\n"
    "    exit 1\n"
    "}\n";

// The program that runs the script, as Windows names it; the process layer maps it to the
// firewall stand-in.
inline constexpr std::string_view kFirewallTool = "powershell.exe";

// The arguments before the script, in this order; the script follows as one argument.
inline constexpr std::array<std::string_view, 6> kFirewallToolArgs = {
    "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
};

}  // namespace pellix::engine::core
