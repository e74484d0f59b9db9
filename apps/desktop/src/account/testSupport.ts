/// <reference types="node" />
// Test harness of the account area (only tests import this): the real local account service on a
// free loopback port, restarted for every test, and the page's account modules loaded afresh.
import { afterEach, beforeEach, vi } from "vitest";
import { startAccountService, type RunningService } from "../../../../tools/account-service/src/server";
import { fakeBridge, memoryStorage } from "../connection/testSupport";
import { initialConnectionState } from "../connection/state";
import { createStore } from "../connection/store";

export interface LocalService {
  readonly url: string;
  readonly port: number;
  /** "GET /api/account", … in the order the service answered them. */
  readonly requests: string[];
  count(request: string): number;
  /** Calls a /__test/ control (POST with a body, else GET) and gives its JSON answer. */
  control(path: string, body?: unknown): Promise<any>;
  stop(): Promise<void>;
  /** Starts again on `port` with empty data. */
  restart(port: number): Promise<void>;
}

/** Registers the per-test service; use inside a test file's top level. */
export function useLocalService(): LocalService {
  let running: RunningService | undefined;
  const requests: string[] = [];
  const start = async (port: number) => {
    running = await startAccountService({
      port,
      passwordCost: 1024,
      // The tests grant membership, inject failures and read mailed codes through them.
      testEndpoints: true,
      log: (line) => {
        const match = /^account-service: (GET|POST) (\S+) \d+/.exec(line);
        if (match) requests.push(`${match[1]} ${match[2]}`);
      },
    });
  };
  const service: LocalService = {
    get url() {
      return running!.url;
    },
    get port() {
      return running!.port;
    },
    requests,
    count: (request) => requests.filter((r) => r === request).length,
    async control(path, body) {
      const response = await fetch(running!.url + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return response.json();
    },
    stop: async () => {
      await running?.close();
      running = undefined;
    },
    restart: (port) => start(port),
  };
  beforeEach(async () => {
    requests.length = 0;
    await start(0);
  });
  afterEach(async () => {
    vi.useRealTimers();
    await service.stop();
  });
  return service;
}

/** The account modules afresh (their module state is page-wide), pointed at `base`. */
export async function loadPage(base: string, options: { storedToken?: string | null } = {}) {
  vi.resetModules();
  const api = await import("./api");
  const session = await import("./session");
  const runtime = await import("./runtime");
  const flows = await import("./flows");
  api.applyApiBaseUrl(base);

  let stored: string | null = options.storedToken ?? null;
  const bridge = fakeBridge();
  bridge.getSession.mockImplementation(async () => stored);
  bridge.setSession.mockImplementation(async (token) => void (stored = token));
  bridge.clearSession.mockImplementation(async () => void (stored = null));

  const conn = createStore(initialConnectionState(memoryStorage()));
  const account = createStore(session.initialAccountState());
  const ctx = { conn, account, bridge, session: session.createSessionRuntime() };
  const signedIn = () => conn.get().sessionToken !== null && account.get().currentAccount !== null;
  return { api, session, runtime, flows, bridge, ctx, conn, account, stored: () => stored, signedIn };
}

export type Page = Awaited<ReturnType<typeof loadPage>>;
