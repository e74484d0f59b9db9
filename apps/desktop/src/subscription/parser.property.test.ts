import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { decodeBase64Text, parseShareLink, parseSingBoxOutbounds, parseSubscriptionContent } from "./parser";
import { texts } from "./texts";

// Random and mutated subscriptions: whatever comes in, the parser either
// gives well-formed records or fails with one of its own texts.

const SEED = 0x5eed1108;
const RUNS = 3000;

/** mulberry32: small, fast and good enough to spread inputs around. */
function prng(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T>(items: readonly T[]): T => items[int(items.length)] as T;
  return { next, int, pick, chance: (p: number) => next() < p };
}
type Rng = ReturnType<typeof prng>;

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "fixtures");
const fixtures = [
  "clash.yaml",
  "singbox.json",
  "share-links.txt",
  "base64-links.txt",
  "ipv6-links.txt",
  "ss-plugins.yaml",
  "ss-plugin-links.txt",
  "hysteria2-obfs.yaml",
  "hysteria2-userpass-links.txt",
].map((name) => readFileSync(join(FIXTURES, name), "utf8"));

const ATOMS = [
  ..."abcXYZ0189:/@#%?&=-_+.,;!*~'\"[]{}<>|\\ \t\n\r",
  "://",
  "%2",
  "%E4%BD",
  "%ZZ",
  "%00",
  "é",
  "😀",
  "\ud800",
  "\u0000",
  "\ufeff",
  "\u2028",
  "null",
  "true",
  "~",
  "0x10",
  "1e3",
  "-",
  "- ",
  ": ",
  "&a ",
  "*a",
  "<<: ",
  "---\n",
  "!!str ",
];
const SCHEMES = ["vmess", "vless", "trojan", "hysteria2", "hy2", "tuic", "ss", "VLESS", "Ss", "socks", "x+y.z-"];
const PARAMS = [
  "security",
  "sni",
  "host",
  "peer",
  "alpn",
  "fp",
  "pbk",
  "publicKey",
  "sid",
  "flow",
  "type",
  "path",
  "serviceName",
  "service_name",
  "allowInsecure",
  "insecure",
  "obfs",
  "obfs-password",
  "congestion_control",
  "udp_relay_mode",
  "plugin",
];
const VALUES = [
  "",
  "1",
  "0",
  "tls",
  "reality",
  "xtls",
  "ws",
  "grpc",
  "http",
  "h2",
  "httpupgrade",
  "a,b",
  "%41",
  "+",
  "%",
  "x y",
  "obfs-local%3Bobfs%3Dhttp",
  "v2ray-plugin",
  "%3B",
  "salamander",
];

function token(rng: Rng, max = 8): string {
  let s = "";
  for (let i = rng.int(max); i > 0; i--) s += rng.pick(ATOMS);
  return s;
}

function mutate(rng: Rng, text: string): string {
  let s = text;
  for (let k = 1 + rng.int(4); k > 0; k--) {
    const at = rng.int(s.length + 1);
    switch (rng.int(5)) {
      case 0:
        s = s.slice(0, at) + token(rng, 4) + s.slice(at);
        break;
      case 1:
        s = s.slice(0, at) + s.slice(at + 1 + rng.int(20));
        break;
      case 2: {
        const lines = s.split("\n");
        const i = rng.int(lines.length);
        lines.splice(rng.int(lines.length), 0, lines[i] ?? "");
        s = lines.join("\n");
        break;
      }
      case 3:
        s = s.slice(0, at);
        break;
      default:
        s = s.slice(0, at) + s.charAt(at).toUpperCase() + s.slice(at + 1);
    }
  }
  return s;
}

function randomValue(rng: Rng, depth = 0): unknown {
  switch (rng.int(depth > 1 ? 6 : 8)) {
    case 0:
      return null;
    case 1:
      return rng.chance(0.5);
    case 2:
      return rng.pick([0, 1, 443, 65535, 65536, -1, 1.5, 1e21, NaN]);
    case 3:
      return rng.pick([
        "",
        "0",
        "443",
        "a.example",
        "tls",
        "ws",
        "grpc",
        "[::1]",
        "obfs",
        "v2ray-plugin",
        "salamander",
      ]);
    case 4:
      return token(rng);
    case 5:
      return rng.pick(["443", "aes-128-gcm", "auto", UUID]);
    case 6:
      return Array.from({ length: rng.int(3) }, () => randomValue(rng, depth + 1));
    default: {
      const o: Record<string, unknown> = {};
      for (let i = rng.int(3); i > 0; i--)
        o[rng.pick(["type", "path", "Host", "headers", "password", "public-key", "mode", "host", "tls", "x"])] =
          randomValue(rng, depth + 1);
      return o;
    }
  }
}
const UUID = "0b6f6c2e-7a0c-4f8e-9f3c-6c1d2b3a4e5f";
const KEYS = [
  "name",
  "type",
  "server",
  "port",
  "cipher",
  "method",
  "password",
  "username",
  "uuid",
  "alterId",
  "flow",
  "auth",
  "up",
  "down",
  "obfs",
  "congestion-controller",
  "udp-relay-mode",
  "tls",
  "sni",
  "servername",
  "alpn",
  "skip-cert-verify",
  "reality-opts",
  "client-fingerprint",
  "network",
  "ws-opts",
  "grpc-opts",
  "tag",
  "server_port",
  "add",
  "id",
  "aid",
  "scy",
  "net",
  "host",
  "path",
  "ps",
  "fp",
  "plugin",
  "plugin-opts",
  "obfs-password",
];
const TYPES = [
  "ss",
  "SS",
  "socks5",
  "http",
  "vmess",
  "vless",
  "trojan",
  "hysteria",
  "hysteria2",
  "tuic",
  "shadowsocks",
  "direct",
];

function randomEntry(rng: Rng): Record<string, unknown> {
  const entry: Record<string, unknown> = {
    type: rng.chance(0.9) ? rng.pick(TYPES) : randomValue(rng),
    server: rng.chance(0.8) ? "s.example" : randomValue(rng),
    port: rng.chance(0.7) ? 443 : randomValue(rng),
  };
  for (let i = rng.int(8); i > 0; i--) entry[rng.pick(KEYS)] = randomValue(rng);
  return entry;
}

function randomLink(rng: Rng): string {
  const scheme = rng.pick(SCHEMES);
  if (scheme === "vmess" && rng.chance(0.7)) {
    const v = randomEntry(rng);
    return "vmess://" + Buffer.from(JSON.stringify(v)).toString(rng.chance(0.5) ? "base64" : "base64url");
  }
  const user = rng.chance(0.8) ? rng.pick(["u", UUID, "a%40b", "%ZZ", "", "YWVzLTEyOC1nY206cHc"]) : token(rng);
  const pass = rng.chance(0.5) ? ":" + rng.pick(["p", "", "%E4", token(rng)]) : "";
  const host = rng.chance(0.8)
    ? rng.pick(["h.example", "[::1]", "[2001:DB8:0::1]", "[::ffff:1.2.3.4]", "1.2.3.4", "", "H.EXAMPLE"])
    : token(rng);
  const port = rng.chance(0.8) ? ":" + rng.pick(["443", "0", "65535", "65536", "", "x"]) : "";
  let query = "";
  for (let i = rng.int(5); i > 0; i--) query += (query ? "&" : "?") + rng.pick(PARAMS) + "=" + rng.pick(VALUES);
  const hash = rng.chance(0.5) ? "#" + rng.pick(["name", "%E4%BD%A0", "%", "", token(rng)]) : "";
  return `${scheme}://${user}${pass}${user || pass ? "@" : ""}${host}${port}${rng.chance(0.2) ? "/" : ""}${query}${hash}`;
}

function randomContent(rng: Rng): string {
  switch (rng.int(7)) {
    case 0:
      return mutate(rng, rng.pick(fixtures));
    case 1:
      return Array.from({ length: 1 + rng.int(6) }, () => randomLink(rng)).join(
        rng.pick(["\n", "\r\n", "\r", "\n\n  "]),
      );
    case 2: {
      const proxies = Array.from({ length: rng.int(4) }, () => randomEntry(rng));
      return rng.chance(0.5)
        ? JSON.stringify({ proxies })
        : "proxies:\n" + proxies.map((p) => "  - " + JSON.stringify(p)).join("\n");
    }
    case 3:
      return JSON.stringify({
        outbounds: Array.from({ length: rng.int(4) }, () => (rng.chance(0.8) ? randomEntry(rng) : randomValue(rng))),
      });
    case 4: {
      const inner = rng.chance(0.5) ? randomContent(rng) : mutate(rng, rng.pick(fixtures));
      let encoded = Buffer.from(inner).toString(rng.chance(0.5) ? "base64" : "base64url");
      if (rng.chance(0.3)) encoded = encoded.replace(/.{60}/g, "$&\n");
      return rng.chance(0.3) ? mutate(rng, encoded) : encoded;
    }
    case 5:
      return token(rng, 40);
    default:
      return mutate(rng, randomLink(rng));
  }
}

const ERROR_TEXTS = new Set<string>(Object.values(texts));
const isPort = (port: unknown) => Number.isInteger(port) && (port as number) >= 1 && (port as number) <= 65535;
const idOf = (outbounds: unknown) =>
  createHash("sha256").update(JSON.stringify(outbounds), "utf8").digest("hex").slice(0, 18);

describe("random and mutated subscriptions", () => {
  it(`never fail but with the parser's texts (seed ${SEED}, ${RUNS} runs)`, async () => {
    const rng = prng(SEED);
    const outcomes = { records: 0, errors: 0 };
    for (let run = 0; run < RUNS; run++) {
      const content = randomContent(rng);
      const where = `run ${run}, content ${JSON.stringify(content).slice(0, 400)}`;
      let nodes;
      try {
        nodes = await parseSubscriptionContent(content);
      } catch (error) {
        expect(error, where).toBeInstanceOf(Error);
        expect(ERROR_TEXTS.has((error as Error).message), `${where}: ${String(error)}`).toBe(true);
        outcomes.errors++;
        continue;
      }
      outcomes.records++;
      const trimmed = content.trim();
      const singBox =
        parseSingBoxOutbounds(trimmed) !== null || parseSingBoxOutbounds(decodeBase64Text(trimmed) ?? "") !== null;
      expect(nodes.length, where).toBeGreaterThanOrEqual(1);
      expect(nodes.length, where).toBeLessThanOrEqual(500);
      expect(new Set(nodes.map((n) => n.id)).size, where).toBe(nodes.length);
      for (const node of nodes) {
        expect(Object.keys(node), where).toEqual(["id", "name", "region", "proxyTag", "outbounds"]);
        expect(node.id, where).toBe(idOf(node.outbounds));
        expect(node.name.length, where).toBeLessThanOrEqual(100);
        expect(node.outbounds, where).toHaveLength(1);
        const outbound = node.outbounds[0] ?? {};
        expect(outbound["tag"], where).toBe("proxy");
        expect(outbound["server"], where).toBeTruthy();
        // A sing-box configuration's outbounds are copied as they are; every other port was read
        // as a usable one.
        if (!singBox) expect(isPort(outbound["server_port"]), where).toBe(true);
        else expect(outbound["server_port"], where).toBeTruthy();
      }
    }
    // Both outcomes must actually be exercised for the run to mean anything.
    expect(outcomes.records).toBeGreaterThan(RUNS / 10);
    expect(outcomes.errors).toBeGreaterThan(RUNS / 10);
  }, 60_000);

  it("decode Base64 exactly as the platform's forgiving decoder does", () => {
    // Reference: strip white space, map the URL-safe alphabet, refuse a
    // remainder of 1 or a stray "=", pad, and let atob judge the rest.
    const reference = (text: string): string | null => {
      const body = text.replace(/\s+/g, "").replace(/-/g, "+").replace(/_/g, "/");
      if (body.length % 4 === 1 || !/^[A-Za-z0-9+/]*=*$/.test(body)) return null;
      let binary: string;
      try {
        binary = atob(body + "=".repeat((4 - (body.length % 4)) % 4));
      } catch {
        return null;
      }
      return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0))).trim();
    };
    const rng = prng(SEED + 2);
    const alphabet = [..."AQgw/+-_9zZ=", " ", "\n", "\ufeff", "*", "é"];
    for (let run = 0; run < RUNS; run++) {
      let text = "";
      if (rng.chance(0.5)) text = Buffer.from(token(rng, 12)).toString(rng.chance(0.5) ? "base64" : "base64url");
      for (let i = rng.int(4); i > 0; i--) {
        const at = rng.int(text.length + 1);
        text = text.slice(0, at) + rng.pick(alphabet) + text.slice(at);
      }
      expect(decodeBase64Text(text), JSON.stringify(text)).toBe(reference(text));
    }
  });

  it("never throw from the synchronous helpers", () => {
    const rng = prng(SEED + 1);
    for (let run = 0; run < RUNS; run++) {
      const line = rng.chance(0.5) ? randomLink(rng) : mutate(rng, randomLink(rng));
      let node: ReturnType<typeof parseShareLink> = null;
      expect(() => (node = parseShareLink(line)), line).not.toThrow();
      // The core dials an IPv6 server as a bare address.
      const server = (node as ReturnType<typeof parseShareLink>)?.outbounds[0]?.["server"];
      if (!line.toLowerCase().startsWith("vmess")) expect(String(server ?? ""), line).not.toMatch(/[[\]]/);
      expect(() => decodeBase64Text(token(rng, 20)), line).not.toThrow();
    }
  }, 60_000);
});
