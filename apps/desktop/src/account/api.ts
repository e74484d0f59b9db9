// The account service client: the base address, the gate every request waits on, `apiRequest`
// and the 15 calls. The page is the service's only client; the back end keeps no account logic.
import { onApiBaseUrl } from "../bridge/apiBase";
import { texts } from "./texts";
import {
  isRecord,
  readAccount,
  readNodes,
  readPlans,
  readReferralStats,
  type Account,
  type AuthResult,
  type Plan,
  type ProxyNode,
  type ReferralStats,
} from "./types";

/** The service's built-in address: the same default the back end ships with. */
export const DEFAULT_API_BASE_URL = "http://127.0.0.1:4310";

const withoutTrailingSlashes = (url: string) => url.replace(/\/+$/u, "");

let baseAddress = withoutTrailingSlashes(DEFAULT_API_BASE_URL);
let openGate!: () => void;
let gateOpen = false;
/** Closed while the script loads; opened once, by the address bootstrap. */
export const apiBaseReady = new Promise<void>((resolve) => {
  openGate = resolve;
});

/**
 * Called once with the back end's answer to `get_api_base_url`, or an empty text when that failed
 * or there is no bridge. A non-empty answer replaces the default, without any trailing "/".
 */
export function applyApiBaseUrl(answer: string): void {
  if (gateOpen) return;
  if (answer !== "") baseAddress = withoutTrailingSlashes(answer);
  gateOpen = true;
  openGate();
}

onApiBaseUrl(applyApiBaseUrl);

export function apiBaseUrl(): string {
  return baseAddress;
}

/**
 * A failure answer of the service: `status` is the HTTP status, the message the service's own
 * text or the general fallback. A request that got no answer fails with the transport's error.
 */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

/** The service's contract: a token it no longer accepts is answered with 401. */
export function isTokenRefused(failure: unknown): boolean {
  return failure instanceof ApiError && failure.status === 401;
}

export type Answer = Record<string, unknown>;

/**
 * GET without a body, POST with one. `Content-Type` always; `Authorization` only with a
 * non-empty token. A body that is not a JSON object reads as `{}`. No time limit, no retry.
 */
export async function apiRequest(path: string, token: string | null, body?: Record<string, string>): Promise<Answer> {
  await apiBaseReady;
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  const response = await fetch(baseAddress + path, {
    method: body ? "POST" : "GET",
    headers,
    body: body ? JSON.stringify(body) : undefined,
  });
  const raw = await response.text();
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = {};
  }
  const answer: Answer = isRecord(parsed) ? parsed : {};
  if (!response.ok) {
    const message = typeof answer.message === "string" && answer.message !== "" ? answer.message : texts.requestFailed;
    throw new ApiError(message, response.status);
  }
  return answer;
}

// A 2xx answer without the keys a caller cannot do without is a failure of the service.
function authResult(answer: Answer): AuthResult {
  const account = readAccount(answer.account);
  if (typeof answer.token !== "string" || answer.token === "" || !account) throw new ApiError(texts.requestFailed, 200);
  return { token: answer.token, account };
}

function accountOf(answer: Answer): { account: Account } {
  const account = readAccount(answer.account);
  if (!account) throw new ApiError(texts.requestFailed, 200);
  return { account };
}

const messageOf = (answer: Answer) => ({ message: typeof answer.message === "string" ? answer.message : "" });

/** One operation per call; body keys in the order the service documents. Texts go as typed. */
export const apiClient = {
  createGuest: async (): Promise<AuthResult> => authResult(await apiRequest("/api/auth/guest", null, {})),
  register: async (username: string, password: string, email: string): Promise<AuthResult> =>
    authResult(await apiRequest("/api/auth/register", null, { username, password, email })),
  bindGuest: async (token: string, username: string, password: string, email: string): Promise<AuthResult> =>
    authResult(await apiRequest("/api/account/bind", token, { username, password, email })),
  login: async (account: string, password: string): Promise<AuthResult> =>
    authResult(await apiRequest("/api/auth/login", null, { account, password })),
  forgotPassword: async (email: string) => messageOf(await apiRequest("/api/auth/forgot-password", null, { email })),
  resetPassword: async (email: string, code: string, password: string) =>
    messageOf(await apiRequest("/api/auth/reset-password", null, { email, code, password })),
  account: async (token: string) => accountOf(await apiRequest("/api/account", token)),
  setRecoveryEmail: async (token: string, email: string) =>
    messageOf(await apiRequest("/api/account/recovery-email", token, { email })),
  verifyRecoveryEmail: async (token: string, email: string, code: string) =>
    accountOf(await apiRequest("/api/account/recovery-email/verify", token, { email, code })),
  /** Read and discarded: nothing on the page shows orders. */
  orders: (token: string) => apiRequest("/api/billing/orders", token),
  referrals: async (token: string): Promise<ReferralStats> =>
    readReferralStats(await apiRequest("/api/referrals", token)),
  bindReferralCode: async (token: string, code: string) =>
    messageOf(await apiRequest("/api/referrals/bind", token, { code })),
  plans: async (token: string | null): Promise<{ plans: Plan[] }> => ({
    plans: readPlans((await apiRequest("/api/billing/plans", token)).plans),
  }),
  checkout: async (token: string, planId: string): Promise<{ checkoutUrl: string }> => {
    const answer = await apiRequest("/api/billing/checkout", token, { planId });
    if (typeof answer.checkoutUrl !== "string") throw new ApiError(texts.requestFailed, 200);
    return { checkoutUrl: answer.checkoutUrl };
  },
  nodes: async (token: string): Promise<{ nodes: ProxyNode[] }> => ({
    nodes: readNodes((await apiRequest("/api/client/nodes", token)).nodes),
  }),
};

export type ApiClient = typeof apiClient;
