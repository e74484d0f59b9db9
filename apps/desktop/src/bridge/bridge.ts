import { hasChannel, invoke } from "./ipc";
import { settleApiBaseUrl } from "./apiBase";
import type { ProxyNode } from "../subscription/types";
import type {
  ConnectResult,
  FetchedSubscription,
  KeloBridge,
  OkResult,
  RuleStatus,
  RuleUpdateResult,
  SubscriptionParser,
  SubscriptionSummary,
  VpnStatus,
} from "./types";

/**
 * Builds the bridge over the command channel. Each method sends exactly its command's argument
 * keys; `parse` turns a downloaded subscription into lines between the two import commands.
 */
export function createBridge(parse: SubscriptionParser): KeloBridge {
  const lineArgs = (nodeId: string, smartSplit: boolean, token: string | null, nodes: ProxyNode[] = []) => ({
    nodeId,
    smartSplit,
    token,
    nodes,
  });

  return {
    apiBaseUrl: "",
    getSession: () => invoke<string | null>("get_session"),
    setSession: (token) => invoke<void>("set_session", { token }),
    clearSession: () => invoke<void>("clear_session"),
    minimize: () => invoke<void>("minimize"),
    close: () => invoke<void>("close"),
    getStartupEnabled: () => invoke<boolean>("get_startup_enabled"),
    setStartupEnabled: (enabled) => invoke<void>("set_startup_enabled", { enabled }),
    exit: () => invoke<void>("exit_app"),
    openCheckout: (url) => invoke<void>("open_checkout", { url }),
    getRuleStatus: () => invoke<RuleStatus>("get_rule_status"),
    updateRules: () => invoke<RuleUpdateResult>("update_rules"),
    getSubscription: () => invoke<SubscriptionSummary>("get_subscription"),
    // A failure of any step ends the chain, so a text the parser rejects never reaches the store.
    // The save uses the address finally fetched, not the one typed.
    async importSubscription(url) {
      const fetched = await invoke<FetchedSubscription>("fetch_subscription", { url });
      const nodes = await parse(fetched.content);
      return invoke<SubscriptionSummary>("save_subscription", {
        url: fetched.url,
        nodes,
        traffic: fetched.traffic,
        expireAt: fetched.expireAt,
      });
    },
    removeSubscription: () => invoke<OkResult>("remove_subscription"),
    connect: (nodeId, smartSplit, token, nodes) =>
      invoke<ConnectResult>("connect", lineArgs(nodeId, smartSplit, token, nodes)),
    testConnection: (nodeId, smartSplit, token, nodes) =>
      invoke<ConnectResult>("test_connection", lineArgs(nodeId, smartSplit, token, nodes)),
    disconnect: () => invoke<OkResult>("disconnect"),
    getVpnStatus: () => invoke<VpnStatus>("get_vpn_status"),
  };
}

/**
 * Installs `window.kelo` when the page runs inside the application and starts the address
 * bootstrap. Outside the application there is no bridge and the bootstrap settles empty at once,
 * so the account client falls back to its built-in address. Call once, while the script loads.
 */
export function installBridge(parse: SubscriptionParser): KeloBridge | undefined {
  if (!hasChannel()) {
    settleApiBaseUrl("");
    return undefined;
  }
  const bridge = createBridge(parse);
  window.kelo = bridge;
  // An answer that is not a text counts as a failed one: the built-in address stays, and the
  // gate every account request waits on still opens.
  invoke<unknown>("get_api_base_url", {}).then(
    (answer) => {
      if (typeof answer !== "string") return settleApiBaseUrl("");
      bridge.apiBaseUrl = answer;
      settleApiBaseUrl(answer);
    },
    () => settleApiBaseUrl(""),
  );
  return bridge;
}
