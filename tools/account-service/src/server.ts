// The HTTP side: CORS for the page's origin, the 15 calls, and the test controls under /__test/.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { AccountModel, ServiceError, type AccountRecord, type ServiceData } from "./model.js";
import type { LineEndpoint } from "./plans.js";
import { texts } from "./texts.js";

export const DEFAULT_PORT = 4310;
/** The page is served from the program's own scheme. */
export const PAGE_ORIGIN = "app://localhost";

const MAX_BODY_BYTES = 64 * 1024;

export interface ServiceOptions {
  host?: string;
  /** 0 picks a free port. */
  port?: number;
  /** Origins allowed to call; the page's origin is always among them. */
  extraOrigins?: readonly string[];
  /**
   * The /__test/ controls. They hand out mailed codes and membership and wipe the data, to any
   * local process, so they are off unless a test suite asks for them.
   */
  testEndpoints?: boolean;
  /**
   * With the test controls open: every new account is a member for this many days from its
   * start, as if the grant control had been called for it. Ignored while they are closed.
   */
  newMemberDays?: number;
  data?: ServiceData;
  /** Called after every change, e.g. to save the data file. */
  onChange?: (data: ServiceData) => void;
  lines?: readonly LineEndpoint[];
  checkoutHost?: string;
  now?: () => number;
  log?: (line: string) => void;
  /** scrypt's cost for new password hashes; tests lower it to keep runs quick. */
  passwordCost?: number;
}

export interface RunningService {
  url: string;
  port: number;
  model: AccountModel;
  server: Server;
  close(): Promise<void>;
}

type Body = Record<string, unknown>;

interface Call {
  token: string | undefined;
  body: Body;
  query: URLSearchParams;
}

interface Route {
  method: "GET" | "POST";
  /** Needs a valid bearer token; the handler then gets its account. */
  auth: boolean;
  handle(call: Call, account: AccountRecord | undefined): unknown | Promise<unknown>;
}

/** A failure the next matching call answers with, instead of doing its work. */
interface InjectedFailure {
  status: number;
  path?: string;
  /** Answer `{ message }`; without it the answer is `{}`. */
  message?: string;
  /** Answer exactly this text (not JSON), instead of a JSON body. */
  raw?: string;
}

/** A text field of the body; absent counts as empty, any other type is a malformed request. */
function field(body: Body, key: string): string {
  const value = body[key];
  if (value === undefined) return "";
  if (typeof value !== "string") throw new ServiceError(400, texts.badJson);
  return value;
}

function bearer(header: string | undefined): string | undefined {
  const match = /^Bearer (.+)$/.exec(header ?? "");
  return match?.[1];
}

function apiRoutes(model: AccountModel): Map<string, Route> {
  const signedIn = (
    handle: (call: Call, account: AccountRecord) => unknown,
    method: Route["method"] = "POST",
  ): Route => ({
    method,
    auth: true,
    handle: (call, account) => handle(call, account!),
  });
  return new Map<string, Route>([
    ["/api/auth/guest", { method: "POST", auth: false, handle: () => model.createGuest() }],
    [
      "/api/auth/register",
      {
        method: "POST",
        auth: false,
        handle: ({ body }) => model.register(field(body, "username"), field(body, "password"), field(body, "email")),
      },
    ],
    [
      "/api/auth/login",
      {
        method: "POST",
        auth: false,
        handle: ({ body }) => model.login(field(body, "account"), field(body, "password")),
      },
    ],
    [
      "/api/auth/forgot-password",
      { method: "POST", auth: false, handle: ({ body }) => model.forgotPassword(field(body, "email")) },
    ],
    [
      "/api/auth/reset-password",
      {
        method: "POST",
        auth: false,
        handle: ({ body }) => model.resetPassword(field(body, "email"), field(body, "code"), field(body, "password")),
      },
    ],
    [
      "/api/account/bind",
      signedIn(({ body }, account) =>
        model.bindGuest(account, field(body, "username"), field(body, "password"), field(body, "email")),
      ),
    ],
    ["/api/account", signedIn((_, account) => ({ account: model.publicAccount(account) }), "GET")],
    [
      "/api/account/recovery-email",
      signedIn(({ body }, account) => model.setRecoveryEmail(account, field(body, "email"))),
    ],
    [
      "/api/account/recovery-email/verify",
      signedIn(({ body }, account) => model.verifyRecoveryEmail(account, field(body, "email"), field(body, "code"))),
    ],
    ["/api/billing/orders", signedIn((_, account) => model.orders(account), "GET")],
    // Plans are public: a token, valid or not, changes nothing.
    ["/api/billing/plans", { method: "GET", auth: false, handle: () => ({ plans: model.plans() }) }],
    [
      "/api/billing/checkout",
      signedIn(({ body }, account) => {
        const { checkoutUrl } = model.checkout(account, field(body, "planId"));
        return { checkoutUrl };
      }),
    ],
    ["/api/client/nodes", signedIn((_, account) => model.nodes(account), "GET")],
    ["/api/referrals", signedIn((_, account) => model.referrals(account), "GET")],
    ["/api/referrals/bind", signedIn(({ body }, account) => model.bindReferralCode(account, field(body, "code")))],
  ]);
}

function testRoutes(model: AccountModel, failures: InjectedFailure[]): Map<string, Route> {
  const target = (body: Body): AccountRecord => {
    const account = model.find({
      accountId: field(body, "accountId"),
      username: field(body, "username"),
      token: field(body, "token"),
    });
    if (!account) throw new ServiceError(404, "account not found");
    return account;
  };
  const open = (method: Route["method"], handle: Route["handle"]): Route => ({ method, auth: false, handle });
  return new Map<string, Route>([
    [
      "/__test/grant",
      open("POST", ({ body }) => {
        const days = body.days;
        if (typeof days !== "number" || !Number.isInteger(days)) throw new ServiceError(400, "days must be an integer");
        const account = target(body);
        model.grantDays(account, days);
        return { account: model.publicAccount(account) };
      }),
    ],
    [
      "/__test/pay",
      open("POST", ({ body }) => {
        let orderId = field(body, "orderId");
        if (!orderId) orderId = model.latestPendingOrder(target(body))?.id ?? "";
        const account = model.payOrder(orderId);
        return { account: model.publicAccount(account) };
      }),
    ],
    [
      "/__test/fail",
      open("POST", ({ body }) => {
        const status = body.status;
        if (typeof status !== "number" || !Number.isInteger(status) || status < 200 || status > 599) {
          throw new ServiceError(400, "status must be an HTTP status code");
        }
        const failure: InjectedFailure = { status };
        if (body.path !== undefined) failure.path = field(body, "path");
        if (body.message !== undefined) failure.message = field(body, "message");
        if (body.raw !== undefined) failure.raw = field(body, "raw");
        failures.push(failure);
        return { ok: true };
      }),
    ],
    [
      "/__test/email-code",
      open("GET", ({ query }) => {
        const code = model.pendingCode(query.get("email") ?? "");
        if (!code) throw new ServiceError(404, "no code pending for this address");
        return { code };
      }),
    ],
    [
      "/__test/reset",
      open("POST", () => {
        model.reset();
        failures.length = 0;
        return { ok: true };
      }),
    ],
  ]);
}

function isJsonType(header: string | undefined): boolean {
  return (header ?? "").split(";")[0]!.trim().toLowerCase() === "application/json";
}

async function readBody(request: IncomingMessage): Promise<string> {
  const declared = Number(request.headers["content-length"] ?? 0);
  if (declared > MAX_BODY_BYTES) throw new ServiceError(413, texts.tooLarge);
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of request) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY_BYTES) throw new ServiceError(413, texts.tooLarge);
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks).toString("utf8");
}

function parseBody(text: string): Body {
  if (text.trim() === "") return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ServiceError(400, texts.badJson);
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new ServiceError(400, texts.badJson);
  return value as Body;
}

export async function startAccountService(options: ServiceOptions = {}): Promise<RunningService> {
  const host = options.host ?? "127.0.0.1";
  const log = options.log ?? ((line: string) => console.log(line));
  const origins = new Set([PAGE_ORIGIN, ...(options.extraOrigins ?? [])]);
  const model = new AccountModel({
    data: options.data,
    lines: options.lines,
    checkoutHost: options.checkoutHost,
    now: options.now,
    passwordCost: options.passwordCost,
    newMemberDays: options.testEndpoints === true ? options.newMemberDays : undefined,
    onChange: options.onChange,
    sendMail: (to, code, purpose) =>
      log(
        `account-service: e-mail to ${to}: ${purpose === "reset" ? "password reset" : "recovery address"} code ${code}`,
      ),
  });
  const failures: InjectedFailure[] = [];
  const routes = apiRoutes(model);
  const controls = options.testEndpoints === true ? testRoutes(model, failures) : new Map<string, Route>();
  let port = 0;

  const send = (response: ServerResponse, status: number, body: unknown, raw?: string) => {
    const text = raw ?? JSON.stringify(body);
    response.writeHead(status, {
      "Content-Type": raw === undefined ? "application/json; charset=utf-8" : "text/plain; charset=utf-8",
      "Content-Length": Buffer.byteLength(text),
      "Cache-Control": "no-store",
    });
    response.end(text);
  };

  // Only the loopback names: a page elsewhere that points its own host name at 127.0.0.1 (DNS
  // rebinding) is refused.
  const hostAllowed = (header: string | undefined) => {
    const names = new Set(["127.0.0.1", "localhost", "[::1]", host.includes(":") ? `[${host}]` : host]);
    return [...names].some((name) => header === `${name}:${port}`);
  };

  const handle = async (request: IncomingMessage, response: ServerResponse) => {
    const started = Date.now();
    const method = request.method ?? "GET";
    const url = new URL(request.url ?? "/", "http://service.invalid");
    const origin = request.headers.origin;
    response.on("finish", () =>
      log(`account-service: ${method} ${url.pathname} ${response.statusCode} ${Date.now() - started}ms`),
    );

    if (!hostAllowed(request.headers.host)) return send(response, 403, { message: texts.hostRefused });
    if (origin !== undefined) {
      if (!origins.has(origin)) return send(response, 403, { message: texts.originRefused });
      response.setHeader("Access-Control-Allow-Origin", origin);
    }
    response.setHeader("Vary", "Origin");
    if (method === "OPTIONS") {
      response.writeHead(204, {
        "Access-Control-Allow-Methods": "GET, POST",
        "Access-Control-Allow-Headers": "Content-Type, Authorization",
        "Access-Control-Max-Age": "600",
      });
      return response.end();
    }

    const isControl = url.pathname.startsWith("/__test/");
    const route = (isControl ? controls : routes).get(url.pathname);
    if (!route) return send(response, 404, { message: texts.notFound });
    if (route.method !== method) return send(response, 405, { message: texts.badMethod });

    try {
      let body: Body = {};
      if (method === "POST") {
        // Requiring JSON also means no other site can post here without a preflight it fails.
        if (!isJsonType(request.headers["content-type"])) throw new ServiceError(415, texts.notJson);
        body = parseBody(await readBody(request));
      }
      if (!isControl) {
        const at = failures.findIndex((f) => f.path === undefined || f.path === url.pathname);
        if (at >= 0) {
          const [failure] = failures.splice(at, 1);
          return send(
            response,
            failure!.status,
            failure!.message === undefined ? {} : { message: failure!.message },
            failure!.raw,
          );
        }
      }
      const token = bearer(request.headers.authorization);
      const account = route.auth ? model.authenticate(token) : undefined;
      const answer = await route.handle({ token, body, query: url.searchParams }, account);
      send(response, 200, answer);
    } catch (error) {
      if (error instanceof ServiceError) return send(response, error.status, { message: error.message });
      log(`account-service: ${method} ${url.pathname} failed: ${error instanceof Error ? error.stack : String(error)}`);
      send(response, 500, { message: texts.internal });
    }
  };

  const server = createServer((request, response) => {
    handle(request, response).catch(() => response.destroy());
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? DEFAULT_PORT, host, () => {
      server.off("error", reject);
      resolve();
    });
  });
  port = (server.address() as AddressInfo).port;
  const shownHost = host.includes(":") ? `[${host}]` : host;
  return {
    url: `http://${shownHost}:${port}`,
    port,
    model,
    server,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
