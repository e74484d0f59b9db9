// Answers of the back-end commands as the page reads them, and the shape of `window.kelo`.
import type { JsonValue, ProxyNode } from "../subscription/types";

/** Traffic figures of a subscription server; remaining traffic is total less upload and download. */
export interface SubscriptionTraffic {
  uploadBytes: number;
  downloadBytes: number;
  totalBytes: number;
}

/** One stored subscription line as the page sees it; `id` begins with "direct:". */
export interface NodeSummary {
  id: string;
  name: string;
  region: string;
}

/** The stored subscription; with nothing stored `configured` is false, `host` empty, `nodes` empty, the rest null. */
export interface SubscriptionSummary {
  configured: boolean;
  host: string;
  updatedAt: string | null;
  nodes: NodeSummary[];
  traffic: SubscriptionTraffic | null;
  expireAt: number | null;
}

/** A downloaded subscription; `url` is the address finally fetched, after redirects. */
export interface FetchedSubscription {
  url: string;
  content: string;
  traffic: SubscriptionTraffic | null;
  expireAt: number | null;
}

/** Answer of `connect`, and of `test_connection` with `latencyMs`. */
export interface ConnectResult {
  ok: true;
  message: string;
  latencyMs?: number;
}

export interface VpnStatus {
  connected: boolean;
}

export interface OkResult {
  ok: true;
}

/** `updatedAt` is the manifest's value as stored: a number, a text, any JSON value, or null. */
export interface RuleStatus {
  ready: boolean;
  updatedAt: JsonValue;
}

export interface RuleUpdateResult {
  reusedCache: boolean;
  updatedAt: JsonValue;
}

/**
 * The page's only way to the back end: one method per command. A method checks nothing and adds
 * no time limit; it completes with the command's answer or fails with its error text (a string).
 * `importSubscription` may also fail with the parser's Error.
 */
export interface KeloBridge {
  /** Empty until `get_api_base_url` has answered, then that answer. */
  apiBaseUrl: string;
  getSession(): Promise<string | null>;
  setSession(token: string): Promise<void>;
  clearSession(): Promise<void>;
  minimize(): Promise<void>;
  close(): Promise<void>;
  getStartupEnabled(): Promise<boolean>;
  setStartupEnabled(enabled: boolean): Promise<void>;
  exit(): Promise<void>;
  openCheckout(url: string): Promise<void>;
  getRuleStatus(): Promise<RuleStatus>;
  updateRules(): Promise<RuleUpdateResult>;
  getSubscription(): Promise<SubscriptionSummary>;
  importSubscription(url: string): Promise<SubscriptionSummary>;
  removeSubscription(): Promise<OkResult>;
  connect(nodeId: string, smartSplit: boolean, token: string | null, nodes?: ProxyNode[]): Promise<ConnectResult>;
  testConnection(
    nodeId: string,
    smartSplit: boolean,
    token: string | null,
    nodes?: ProxyNode[],
  ): Promise<ConnectResult>;
  disconnect(): Promise<OkResult>;
  getVpnStatus(): Promise<VpnStatus>;
}

/** The subscription parser as the bridge uses it: rejects with an Error whose message is shown. */
export type SubscriptionParser = (content: string) => Promise<ProxyNode[]>;

declare global {
  interface Window {
    kelo?: KeloBridge;
  }
}
