// Fakes shared by the connection tests (not part of the page bundle: only tests import this).
import { vi, type Mocked } from "vitest";
import type { KeloBridge, NodeSummary } from "../bridge/types";
import type { SettingsStorage } from "../storage";
import type { ProxyNode } from "../subscription/types";
import { createConnectionStore, initialConnectionState, emptySubscription, type ConnectionState } from "./state";
import type { Store } from "./store";

export type FakeBridge = Mocked<KeloBridge>;

/** Every method answers like a healthy back end with nothing stored and no core running. */
export function fakeBridge(): FakeBridge {
  return {
    apiBaseUrl: "",
    getSession: vi.fn(async () => null),
    setSession: vi.fn(async () => {}),
    clearSession: vi.fn(async () => {}),
    minimize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    getStartupEnabled: vi.fn(async () => false),
    setStartupEnabled: vi.fn(async () => {}),
    exit: vi.fn(async () => {}),
    openCheckout: vi.fn(async () => {}),
    getRuleStatus: vi.fn(async () => ({ ready: true, updatedAt: null })),
    updateRules: vi.fn(async () => ({ reusedCache: true, updatedAt: null })),
    getSubscription: vi.fn(async () => emptySubscription()),
    importSubscription: vi.fn(async () => emptySubscription()),
    removeSubscription: vi.fn(async () => ({ ok: true as const })),
    connect: vi.fn(async () => ({ ok: true as const, message: "VPN 已连接。" })),
    testConnection: vi.fn(async () => ({ ok: true as const, message: "线路可用，延迟 42 ms。", latencyMs: 42 })),
    disconnect: vi.fn(async () => ({ ok: true as const })),
    getVpnStatus: vi.fn(async () => ({ connected: false })),
  };
}

/** The commands the fake has seen, in order, by bridge method name. */
export function calledMethods(bridge: FakeBridge): string[] {
  const calls: Array<[number, string]> = [];
  for (const [name, value] of Object.entries(bridge)) {
    if (typeof value !== "function") continue;
    const mock = value as unknown as { mock: { invocationCallOrder: number[] } };
    for (const order of mock.mock.invocationCallOrder) calls.push([order, name]);
  }
  return calls.sort((a, b) => a[0] - b[0]).map(([, name]) => name);
}

export function memoryStorage(initial: Record<string, string> = {}): SettingsStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
  };
}

/** A promise with its settle functions, to hold a command open while a test looks at the state. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const subLine = (key: string, name = "订阅线路 " + key): NodeSummary => ({
  id: "direct:" + key,
  name,
  region: "",
});

export const accountLine = (id: string, name = "账户线路 " + id): ProxyNode => ({
  id,
  name,
  region: "",
  proxyTag: "proxy",
  outbounds: [{ type: "vless", tag: "proxy", server: "example.net", server_port: 443 }],
});

export interface Harness {
  state: Store<ConnectionState>;
  bridge: FakeBridge;
  storage: ReturnType<typeof memoryStorage>;
}

export function harness(patch: Partial<ConnectionState> = {}, stored: Record<string, string> = {}): Harness {
  const storage = memoryStorage(stored);
  const state = createConnectionStore({ ...initialConnectionState(storage), ...patch });
  return { state, bridge: fakeBridge(), storage };
}
