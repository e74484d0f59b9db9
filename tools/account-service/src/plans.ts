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

/** Where a member line leads: a server the member's client connects to. */
export interface LineEndpoint {
  id: string;
  name: string;
  region: string;
  server: string;
  port: number;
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
