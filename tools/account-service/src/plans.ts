// The plans on sale, and the member lines handed to members.

export interface Plan {
  id: string;
  label: string;
  /** Minor currency units: 690 is 6.90. */
  amount: number;
  currency: string;
  interval: string;
  /** Days of membership a paid order adds. */
  days: number;
}

export const PLANS: readonly Plan[] = [
  { id: "weekly", label: "周卡", amount: 690, currency: "cny", interval: "7 天", days: 7 },
  { id: "monthly", label: "月卡", amount: 1500, currency: "cny", interval: "30 天", days: 30 },
  { id: "quarterly", label: "季卡", amount: 3900, currency: "cny", interval: "90 天", days: 90 },
  { id: "yearly", label: "年卡", amount: 14900, currency: "cny", interval: "365 天", days: 365 },
];

export function findPlan(id: string): Plan | undefined {
  return PLANS.find((plan) => plan.id === id);
}

/** The plan as the page reads it (the days stay inside the service). */
export function publicPlan(plan: Plan) {
  return {
    id: plan.id,
    label: plan.label,
    amount: plan.amount,
    currency: plan.currency,
    interval: plan.interval,
    available: true,
  };
}

/**
 * Where a member line leads: a server the member's client connects to. Without `outbound` the
 * line is VLESS to `server`:`port`; with it, the line is that sing-box outbound (any type the
 * client carries), tagged "proxy", with the member's user id as `uuid` when its type takes one
 * and it names none.
 */
export interface LineEndpoint {
  id: string;
  name: string;
  region: string;
  server: string;
  port: number;
  outbound?: Readonly<Record<string, unknown>>;
}

export const DEFAULT_LINES: readonly LineEndpoint[] = [
  { id: "hk-01", name: "香港 01", region: "HK", server: "127.0.0.1", port: 8443 },
  { id: "jp-01", name: "日本 01", region: "JP", server: "127.0.0.1", port: 8444 },
  { id: "sg-01", name: "新加坡 01", region: "SG", server: "127.0.0.1", port: 8445 },
];

/**
 * One member line as a sing-box VLESS outbound tagged "proxy". The user id is the member's own,
 * so a line handed to one account does not serve another.
 */
export function memberLine(endpoint: LineEndpoint, userId: string) {
  if (endpoint.outbound) {
    const outbound: Record<string, unknown> = { ...endpoint.outbound, tag: "proxy" };
    if (USER_ID_TYPES.has(String(outbound.type)) && outbound.uuid === undefined) outbound.uuid = userId;
    return { id: endpoint.id, name: endpoint.name, region: endpoint.region, proxyTag: "proxy", outbounds: [outbound] };
  }
  return {
    id: endpoint.id,
    name: endpoint.name,
    region: endpoint.region,
    proxyTag: "proxy",
    outbounds: [
      {
        type: "vless",
        tag: "proxy",
        server: endpoint.server,
        server_port: endpoint.port,
        uuid: userId,
        flow: "",
        packet_encoding: "xudp",
      },
    ],
  };
}

/** Outbound types whose user is named by a UUID. */
const USER_ID_TYPES = new Set(["vless", "vmess"]);

/**
 * The member lines of a lines file: a JSON array of {id, name, region} with either `server` and
 * `port` (a VLESS line) or `outbound` (a sing-box outbound with `type`, `server` and
 * `server_port`). Throws an Error naming the first entry that is wrong.
 */
export function parseLines(text: string): LineEndpoint[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error(`lines: not JSON: ${(error as Error).message}`, { cause: error });
  }
  if (!Array.isArray(value) || value.length === 0) throw new Error("lines: expected a non-empty array of lines");
  const ids = new Set<string>();
  return value.map((entry: unknown, index): LineEndpoint => {
    const where = `lines[${index}]`;
    if (typeof entry !== "object" || entry === null || Array.isArray(entry))
      throw new Error(`${where}: expected an object`);
    const record = entry as Record<string, unknown>;
    const text = (key: string): string => {
      const field = record[key];
      if (typeof field !== "string" || field === "") throw new Error(`${where}.${key}: expected a non-empty string`);
      return field;
    };
    const port = (key: string, from: Record<string, unknown>, path: string): number => {
      const field = from[key];
      if (typeof field !== "number" || !Number.isInteger(field) || field < 1 || field > 65535) {
        throw new Error(`${path}.${key}: expected a port number`);
      }
      return field;
    };
    const id = text("id");
    if (ids.has(id)) throw new Error(`${where}.id: "${id}" appears twice`);
    ids.add(id);
    const line = { id, name: text("name"), region: text("region") };
    if (record.outbound === undefined) return { ...line, server: text("server"), port: port("port", record, where) };
    const outbound = record.outbound;
    if (typeof outbound !== "object" || outbound === null || Array.isArray(outbound)) {
      throw new Error(`${where}.outbound: expected an object`);
    }
    const fields = outbound as Record<string, unknown>;
    for (const key of ["type", "server"]) {
      if (typeof fields[key] !== "string" || fields[key] === "")
        throw new Error(`${where}.outbound.${key}: expected a non-empty string`);
    }
    return {
      ...line,
      server: fields.server as string,
      port: port("server_port", fields, `${where}.outbound`),
      outbound: fields,
    };
  });
}
