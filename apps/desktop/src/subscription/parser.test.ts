import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  decodeBase64Text,
  parseClashProxies,
  parseShareLink,
  parseSingBoxOutbounds,
  parseSubscriptionContent,
  transportFromParams,
} from "./parser";
import { texts } from "./texts";
import type { ProxyNode, SingBoxOutbound } from "./types";

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "fixtures");
const fixture = (name: string) => readFileSync(join(FIXTURES, name), "utf8");

/** The id, computed here with Node's own SHA-256. */
const idOf = (outbound: SingBoxOutbound) =>
  createHash("sha256")
    .update(JSON.stringify([outbound]), "utf8")
    .digest("hex")
    .slice(0, 18);

const record = (name: string, outbound: SingBoxOutbound): ProxyNode => ({
  id: idOf(outbound),
  name,
  region: "",
  proxyTag: "proxy",
  outbounds: [outbound],
});

/** Compares JSON texts, so member order counts as much as the values. */
function expectRecords(actual: ProxyNode[], expected: ProxyNode[]) {
  expect(JSON.stringify(actual, null, 1)).toBe(JSON.stringify(expected, null, 1));
}

const b64 = (text: string) => Buffer.from(text, "utf8").toString("base64");
const vmessLink = (v: object) => "vmess://" + b64(JSON.stringify(v));

const UUID = "0b6f6c2e-7a0c-4f8e-9f3c-6c1d2b3a4e5f";
const ss = (server: string, port: number, method = "aes-128-gcm", password = "pw") => ({
  type: "shadowsocks",
  tag: "proxy",
  server,
  server_port: port,
  method,
  password,
});
const withPlugin = (outbound: SingBoxOutbound, plugin: string, opts?: string): SingBoxOutbound => {
  const result: SingBoxOutbound = { ...outbound, plugin };
  if (opts !== undefined) result["plugin_opts"] = opts;
  return result;
};
const ssLink = (server: string, port: number, name = "n") => `ss://aes-128-gcm:pw@${server}:${port}#${name}`;

describe("fixtures of real-world shapes", () => {
  it("reads every proxy kind of a Clash configuration and skips unusable ones", async () => {
    expectRecords(await parseSubscriptionContent(fixture("clash.yaml")), [
      record(
        "🇭🇰 Hong Kong 01",
        withPlugin(ss("hk1.example.net", 8388, "chacha20-ietf-poly1305", "p@ss:word"), "obfs-local", "obfs=http"),
      ),
      record("JP vmess ws", {
        type: "vmess",
        tag: "proxy",
        server: "jp.example.net",
        server_port: 443,
        uuid: UUID,
        security: "auto",
        alter_id: 0,
        tls: { enabled: true, server_name: "cdn.example.org", insecure: true },
        transport: { type: "ws", path: "/ray?ed=2048", headers: { Host: "cdn.example.org" } },
      }),
      record("SG reality", {
        type: "vless",
        tag: "proxy",
        server: "203.0.113.7",
        server_port: 8443,
        uuid: "5f2c1e0a-1111-4222-8333-944455566677",
        flow: "xtls-rprx-vision",
        tls: {
          enabled: true,
          server_name: "www.example.com",
          reality: {
            enabled: true,
            public_key: "Zx9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd",
            short_id: "6ba85179e30d4fc2",
          },
          utls: { enabled: true, fingerprint: "chrome" },
        },
        transport: { type: "grpc", service_name: "grpc-svc" },
      }),
      record("US trojan", {
        type: "trojan",
        tag: "proxy",
        server: "us.example.net",
        server_port: 443,
        password: "trojan-secret",
        tls: { enabled: true, server_name: "us.example.net", alpn: ["h2", "http/1.1"] },
      }),
      record("KR hysteria", {
        type: "hysteria",
        tag: "proxy",
        server: "kr.example.net",
        server_port: 36712,
        auth_str: "hy-auth",
        up_mbps: 30,
        down_mbps: 200,
        tls: { enabled: true, server_name: "kr.example.net", alpn: ["h3"] },
      }),
      record("TW hysteria2", {
        type: "hysteria2",
        tag: "proxy",
        server: "tw.example.net",
        server_port: 443,
        password: "hy2-pass",
        obfs: { type: "salamander", password: "obfs-pass" },
        tls: { enabled: true, server_name: "tw.example.net", insecure: true },
      }),
      record("DE tuic", {
        type: "tuic",
        tag: "proxy",
        server: "de.example.net",
        server_port: 10443,
        uuid: "7d3c2b1a-0000-4111-8222-933344455566",
        password: "tuic-pass",
        congestion_control: "cubic",
        udp_relay_mode: "quic",
        tls: { enabled: true, server_name: "de.example.net", alpn: ["h3"] },
      }),
      record("Office SOCKS", {
        type: "socks",
        tag: "proxy",
        server: "192.0.2.10",
        server_port: 1080,
        username: "alice",
        password: "12345",
      }),
    ]);
  });

  it("copies sing-box proxy outbounds with their own members and order", async () => {
    const doc = JSON.parse(fixture("singbox.json")) as { outbounds: SingBoxOutbound[] };
    const [, , vmess, shadowsocks, vless, hysteria2, tuic] = doc.outbounds as [
      unknown,
      unknown,
      SingBoxOutbound,
      SingBoxOutbound,
      SingBoxOutbound,
      SingBoxOutbound,
      SingBoxOutbound,
    ];
    const tagged = (o: SingBoxOutbound) => ({ ...o, tag: "proxy" });
    expectRecords(await parseSubscriptionContent(fixture("singbox.json")), [
      record("hk-vmess", tagged(vmess)),
      // No tag of its own: named after the server, tag appended last.
      record("jp.example.net", { ...shadowsocks, tag: "proxy" }),
      record("sg-reality", tagged(vless)),
      record("tw-hy2", tagged(hysteria2)),
      // An empty tag does not count for the name; a text port passes here.
      record("de.example.net", tagged(tuic)),
    ]);
    const text = JSON.stringify((await parseSubscriptionContent(fixture("singbox.json")))[1]);
    expect(text).toContain('"multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4},"tag":"proxy"}');
  });

  const shareLinkRecords = [
    record("香港 VMess", {
      type: "vmess",
      tag: "proxy",
      server: "hk.example.net",
      server_port: 443,
      uuid: UUID,
      security: "aes-128-gcm",
      alter_id: 2,
      tls: {
        enabled: true,
        server_name: "sni.example.org",
        utls: { enabled: true, fingerprint: "chrome" },
      },
      transport: { type: "ws", path: "/ray?ed=2048", headers: { Host: "cdn.example.org" } },
    }),
    record("SG Reality", {
      type: "vless",
      tag: "proxy",
      server: "sg.example.net",
      server_port: 8443,
      uuid: "5f2c1e0a-1111-4222-8333-944455566677",
      flow: "xtls-rprx-vision",
      tls: {
        enabled: true,
        server_name: "www.example.com",
        alpn: ["h2", "http/1.1"],
        insecure: true,
        utls: { enabled: true, fingerprint: "chrome" },
        reality: {
          enabled: true,
          public_key: "Zx9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd",
          short_id: "6ba85179e30d4fc2",
        },
      },
      transport: { type: "grpc", service_name: "grpc-svc" },
    }),
    record("US Trojan", {
      type: "trojan",
      tag: "proxy",
      server: "us.example.net",
      server_port: 443,
      password: "trojan-secret",
      tls: {
        enabled: true,
        server_name: "us.example.net",
        utls: { enabled: true, fingerprint: "firefox" },
      },
      transport: { type: "ws", path: "/ws", headers: { Host: "cdn.example.net" } },
    }),
    record("TW Hy2", {
      type: "hysteria2",
      tag: "proxy",
      server: "tw.example.net",
      server_port: 443,
      password: "hy2-pass",
      tls: { enabled: true, server_name: "tw.example.net", insecure: true, alpn: ["h3"] },
      obfs: { type: "salamander", password: "obfs-pass" },
    }),
    record("TW2", {
      type: "hysteria2",
      tag: "proxy",
      server: "tw2.example.net",
      server_port: 8443,
      password: "hy2-pass",
      tls: { enabled: true, server_name: "peer.example.net" },
      obfs: { type: "salamander", password: "" },
    }),
    record("DE TUIC", {
      type: "tuic",
      tag: "proxy",
      server: "de.example.net",
      server_port: 10443,
      uuid: "7d3c2b1a-0000-4111-8222-933344455566",
      password: "tuic-pass",
      congestion_control: "cubic",
      udp_relay_mode: "quic",
      tls: {
        enabled: true,
        server_name: "de.example.net",
        insecure: true,
        alpn: ["h3", "spdy/3.1"],
      },
    }),
    // User part in Base64 of "method:password".
    record(
      "HK SS",
      withPlugin(ss("hk1.example.net", 8388, "chacha20-ietf-poly1305", "p@ss:word"), "obfs-local", "obfs=http"),
    ),
    record("HK2", ss("hk2.example.net", 8389, "aes-256-gcm", "plain-pass")),
    // The older form: the whole body is Base64.
    record("Old form", ss("old.example.net", 8390, "aes-128-gcm", "old-pass")),
  ];

  it("reads one share link of every scheme with every optional parameter", async () => {
    expectRecords(await parseSubscriptionContent(fixture("share-links.txt")), shareLinkRecords);
  });

  it("gives the same outbound from a Clash proxy and a share link the same id", async () => {
    const clash = await parseSubscriptionContent(fixture("clash.yaml"));
    const links = await parseSubscriptionContent(fixture("share-links.txt"));
    expect(clash[0]?.id).toBe(links[6]?.id);
  });

  it("reads a Base64 list in the URL-safe alphabet, wrapped and unpadded", async () => {
    const encoded = fixture("base64-links.txt");
    expect(encoded).toMatch(/-/);
    expect(encoded).toMatch(/_/);
    expect(encoded).toMatch(/\n\w/);
    expect(encoded.trim()).not.toMatch(/=$/);
    const nodes = await parseSubscriptionContent(encoded);
    expect(nodes).toEqual(await parseSubscriptionContent(fixture("base64-links.plain.txt")));
    expect(nodes.map((n) => n.name)).toEqual(["SG Reality", "US Trojan~?", "TW Hy2"]);
    expect(nodes[1]?.id).toBe(shareLinkRecords[2]?.id);
  });
});

describe("real subscriptions with IPv6 servers, plugins and hysteria2 authentication", () => {
  it("gives an IPv6 server of a share link without brackets, also as the TLS server name", async () => {
    const tls = (server_name: string) => ({ enabled: true, server_name });
    expectRecords(await parseSubscriptionContent(fixture("ipv6-links.txt")), [
      record("🇺🇸 US IPv6 VLESS", {
        type: "vless",
        tag: "proxy",
        server: "2001:db8:85a3::8a2e:370:7334",
        server_port: 443,
        uuid: "5f2c1e0a-1111-4222-8333-944455566677",
        tls: { ...tls("2001:db8:85a3::8a2e:370:7334"), utls: { enabled: true, fingerprint: "chrome" } },
        transport: { type: "ws", path: "/vless" },
      }),
      // Written out in full and in capitals: the parser's own compressed form.
      record("US IPv6 Trojan", {
        type: "trojan",
        tag: "proxy",
        server: "2001:db8::10",
        server_port: 443,
        password: "trojan-v6",
        tls: tls("2001:db8::10"),
      }),
      // A server name of its own stays as written.
      record("US IPv6 Hy2", {
        type: "hysteria2",
        tag: "proxy",
        server: "2001:db8::20",
        server_port: 8443,
        password: "hy2-v6",
        tls: { ...tls("hy.example.net"), insecure: true },
      }),
      record("US IPv6 TUIC", {
        type: "tuic",
        tag: "proxy",
        server: "2001:db8::30",
        server_port: 443,
        uuid: "7d3c2b1a-0000-4111-8222-933344455566",
        password: "tuic-v6",
        congestion_control: "bbr",
        udp_relay_mode: "native",
        tls: { ...tls("2001:db8::30"), alpn: ["h3"] },
      }),
      record("US IPv6 SS", ss("2001:db8::40", 8388, "aes-128-gcm", "v6-pass")),
      record("US IPv6 SS old", ss("2001:db8::50", 8390, "chacha20-ietf-poly1305", "old-v6")),
    ]);
  });

  it("carries Shadowsocks plugins, so lines that differ only in theirs stay apart", async () => {
    const jp = ss("jp1.example.net", 8388, "aes-256-gcm", "ss-pass");
    const us = ss("us2.example.net", 443, "chacha20-ietf-poly1305", "ss-pass");
    const expected = [
      record("🇯🇵 JP 01 | obfs http", withPlugin(jp, "obfs-local", "obfs=http;obfs-host=download.windowsupdate.com")),
      record("🇯🇵 JP 01 | obfs tls", withPlugin(jp, "obfs-local", "obfs=tls;obfs-host=download.windowsupdate.com")),
      record("🇯🇵 JP 01", jp),
      record(
        "🇺🇸 US 02 | v2ray-plugin",
        withPlugin(us, "v2ray-plugin", "mode=websocket;tls;host=cdn.example.org;path=/ss-ws"),
      ),
    ];
    // The Clash spelling and the link spelling of one line are one line.
    expectRecords(await parseSubscriptionContent(fixture("ss-plugins.yaml")), expected);
    expectRecords(await parseSubscriptionContent(fixture("ss-plugin-links.txt")), expected);
  });

  it("reads Clash's flat hysteria2 obfuscation as the mapping form", async () => {
    const base = { type: "hysteria2", tag: "proxy", server: "sg.example.net", server_port: 443, password: "hy2-pass" };
    const tls = { enabled: true, server_name: "sg.example.net", alpn: ["h3"] };
    // The mapping form repeats the first line and merges into it.
    expectRecords(await parseSubscriptionContent(fixture("hysteria2-obfs.yaml")), [
      record("🇸🇬 SG Hy2", { ...base, obfs: { type: "salamander", password: "obfs-secret" }, tls }),
      record("🇸🇬 SG Hy2 plain", { ...base, tls }),
    ]);
  });

  it("keeps a hysteria2 link's whole user:pass authentication", async () => {
    const hy2 = (password: string): SingBoxOutbound => ({
      type: "hysteria2",
      tag: "proxy",
      server: "hy.example.net",
      server_port: 443,
      password,
      tls: { enabled: true, server_name: "hy.example.net", alpn: ["h3"] },
    });
    expectRecords(await parseSubscriptionContent(fixture("hysteria2-userpass-links.txt")), [
      record("香港 Hy2 userpass", hy2("alice:s3cr@t")),
      record("香港 Hy2", hy2("alice")),
    ]);
  });
});

describe("Shadowsocks plugins and hysteria2 obfuscation, case by case", () => {
  const members = (outbound: SingBoxOutbound | undefined, names: string[]) =>
    outbound && Object.fromEntries(names.filter((n) => n in outbound).map((n) => [n, outbound[n]]));
  const pluginOf = (outbound: SingBoxOutbound | undefined) => members(outbound, ["plugin", "plugin_opts"]);
  const clash = (proxy: string) => parseClashProxies(`proxies:\n  - ${proxy}\n`)?.[0]?.outbounds[0];
  const ssClash = (rest: string) =>
    clash(`{type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: pw, ${rest}}`);
  const hy2Clash = (rest: string) => clash(`{type: hysteria2, server: h.example, port: 1, password: pw, ${rest}}`);
  const ssUrl = (query: string) => parseShareLink(`ss://aes-128-gcm:pw@s.example:1/?${query}#n`)?.outbounds[0];

  const plugins: Array<[string, SingBoxOutbound | undefined, object]> = [
    ["a link plugin without options", ssUrl("plugin=v2ray-plugin"), { plugin: "v2ray-plugin" }],
    [
      'a link plugin split at its first ";" only',
      ssUrl("plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da%5C%3Bb"),
      { plugin: "obfs-local", plugin_opts: "obfs=http;obfs-host=a\\;b" },
    ],
    ["an empty link plugin", ssUrl("plugin="), {}],
    ["a link plugin without a name", ssUrl("plugin=%3Bobfs%3Dhttp"), {}],
    ["Clash obfs without options", ssClash("plugin: obfs"), { plugin: "obfs-local" }],
    [
      "Clash obfs without a host",
      ssClash("plugin: obfs, plugin-opts: {mode: tls}"),
      { plugin: "obfs-local", plugin_opts: "obfs=tls" },
    ],
    [
      "Clash v2ray-plugin values escaped for the option text",
      ssClash('plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: false, host: "a;b", path: "/p?ed=2048\\\\x"}'),
      { plugin: "v2ray-plugin", plugin_opts: "mode=websocket;host=a\\;b;path=/p?ed\\=2048\\\\x" },
    ],
    [
      "Clash plugins the core has no plugin for",
      ssClash("plugin: shadow-tls, plugin-opts: {host: a.example, password: x}"),
      {},
    ],
    ["Clash plugin names are exact", ssClash("plugin: OBFS, plugin-opts: {mode: http}"), {}],
  ];
  it.each(plugins)("%s", (_, outbound, expected) => {
    expect(pluginOf(outbound)).toEqual(expected);
    // Plugins sit right after the password.
    expect(Object.keys(outbound ?? {}).slice(0, 8)).toEqual([
      "type",
      "tag",
      "server",
      "server_port",
      "method",
      "password",
      ...Object.keys(expected),
    ]);
  });

  const obfs: Array<[string, SingBoxOutbound | undefined, unknown]> = [
    ["flat form without a password", hy2Clash("obfs: salamander"), { type: "salamander", password: "" }],
    [
      "flat form, password beside the mapping form ignored",
      hy2Clash("obfs: {type: salamander}, obfs-password: x"),
      { type: "salamander", password: "" },
    ],
    ["an empty flat form", hy2Clash('obfs: "", obfs-password: x'), undefined],
    ["a list is no obfuscation", hy2Clash("obfs: [salamander], obfs-password: x"), undefined],
  ];
  it.each(obfs)("hysteria2 %s", (_, outbound, expected) => {
    expect(outbound?.["obfs"]).toEqual(expected);
  });

  const hy2Auth: Array<[string, string, string | null]> = [
    ["user and password", "hy2://u%3Aser:p%40ss@h.example:1", "u:ser:p@ss"],
    ["an empty user", "hy2://:pass@h.example:1", ":pass"],
    ["an empty password", "hy2://user:@h.example:1", "user"],
    ["a malformed escape in the password", "hy2://user:%ZZ@h.example:1", null],
  ];
  it.each(hy2Auth)("a hysteria2 link with %s", (_, line, password) => {
    expect(parseShareLink(line)?.outbounds[0]?.["password"] ?? null).toBe(password);
  });
});

type Row = {
  case: string;
  content: string | null | undefined;
  /** Expected records as [name, outbound], or the error text. */
  expect: Array<[string, SingBoxOutbound]> | string;
};

const links501 = Array.from({ length: 500 }, (_, i) => ssLink("h" + i + ".example", 1000 + i));
const singbox = (...outbounds: object[]) => JSON.stringify({ outbounds });
const sbVmess = { type: "vmess", tag: "a", server: "s.example", server_port: 443, uuid: UUID };
const longName = "名".repeat(99) + "😀" + "tail";

const rows: Row[] = [
  { case: "empty content", content: "", expect: texts.unrecognizedContent },
  { case: "white space only", content: " \r\n\t \n", expect: texts.unrecognizedContent },
  { case: "no content at all", content: null, expect: texts.unrecognizedContent },
  {
    case: "sing-box with only other outbound types",
    content: singbox(
      { type: "direct", tag: "d" },
      { type: "selector", outbounds: [] },
      { type: "VMESS", server: "x", server_port: 1 },
    ),
    expect: texts.unrecognizedContent,
  },
  {
    case: "a recognised Clash document with no usable proxy is not read as links",
    content: "proxies: []\nvless://u@h.example:443?a=b: x\n",
    expect: texts.unrecognizedContent,
  },
  {
    case: "a JSON object with proxies but no outbounds list is Clash",
    content: JSON.stringify({
      outbounds: {},
      proxies: [{ name: "j", type: "SS", server: "j.example", port: 1, cipher: "aes-128-gcm", password: "pw" }],
    }),
    expect: [["j", ss("j.example", 1)]],
  },
  {
    case: "a Clash key spelled with an escape is still a Clash key",
    content: '"pro\\x78ies":\n  - {type: ss, server: e.example, port: 1, cipher: aes-128-gcm, password: pw}\n',
    expect: [["e.example", ss("e.example", 1)]],
  },
  {
    case: "Base64 of a Clash configuration",
    content: b64("proxies:\n  - {type: socks5, server: s.example, port: 1080}\n"),
    expect: [["s.example", { type: "socks", tag: "proxy", server: "s.example", server_port: 1080 }]],
  },
  {
    case: "Base64 of a sing-box configuration",
    content: b64(singbox(sbVmess)),
    expect: [["a", { ...sbVmess, tag: "proxy" }]],
  },
  {
    case: "a line with a scheme stops Base64 decoding of the rest",
    content: b64(ssLink("a.example", 1)) + "\nfoo://not-a-link",
    expect: texts.unrecognizedContent,
  },
  {
    case: "Base64 that decodes to neither document nor links",
    content: b64("just some words"),
    expect: texts.unrecognizedContent,
  },
  {
    case: "501 links, two of them identical, are too many",
    content: [...links501, links501[0]].join("\n"),
    expect: texts.tooManyLines,
  },
  {
    case: "the count is checked before a missing server",
    content: singbox(...Array.from({ length: 501 }, () => ({ type: "vmess" }))),
    expect: texts.tooManyLines,
  },
  {
    case: "duplicates within 500 links are dropped, the first kept",
    content: [ssLink("a.example", 1, "first"), ssLink("b.example", 2), ssLink("a.example", 1, "second")].join("\r\n"),
    expect: [
      ["first", ss("a.example", 1)],
      ["n", ss("b.example", 2)],
    ],
  },
  {
    case: "sing-box outbounds differing only in member order are two lines",
    content: singbox(
      { type: "shadowsocks", server: "a", server_port: 1 },
      { server: "a", type: "shadowsocks", server_port: 1 },
    ),
    expect: [
      ["a", { type: "shadowsocks", server: "a", server_port: 1, tag: "proxy" }],
      ["a", { server: "a", type: "shadowsocks", server_port: 1, tag: "proxy" }],
    ],
  },
  {
    case: "index-like members of a sing-box outbound come first",
    content: '{"outbounds":[{"type":"tuic","server":"a","server_port":1,"10":"x","2":"y"}]}',
    expect: [["a", { 2: "y", 10: "x", type: "tuic", server: "a", server_port: 1, tag: "proxy" }]],
  },
  {
    case: "a sing-box outbound without server fails the whole import",
    content: singbox(sbVmess, { type: "trojan", server_port: 443 }),
    expect: texts.missingServer,
  },
  {
    case: "a sing-box outbound with port 0 fails the whole import",
    content: singbox({ ...sbVmess, server_port: 0 }),
    expect: texts.missingServer,
  },
  {
    case: "trojan with the password as user, or after a colon",
    content: "trojan://secret@t.example:443\ntrojan://:other@t.example:443#colon",
    expect: [
      [
        "t.example",
        {
          type: "trojan",
          tag: "proxy",
          server: "t.example",
          server_port: 443,
          password: "secret",
          tls: { enabled: true, server_name: "t.example" },
        },
      ],
      [
        "colon",
        {
          type: "trojan",
          tag: "proxy",
          server: "t.example",
          server_port: 443,
          password: "other",
          tls: { enabled: true, server_name: "t.example" },
        },
      ],
    ],
  },
  { case: "vless without a port is rejected", content: `vless://${UUID}@v.example`, expect: texts.unrecognizedContent },
  {
    case: "vmess with a text port, gRPC without service name, no tls",
    content: vmessLink({ add: "m.example", port: "443", id: UUID, aid: "x", net: "grpc", tls: "" }),
    expect: [
      [
        "m.example",
        {
          type: "vmess",
          tag: "proxy",
          server: "m.example",
          server_port: 443,
          uuid: UUID,
          security: "auto",
          alter_id: 0,
          transport: { type: "grpc", service_name: "" },
        },
      ],
    ],
  },
  {
    case: "a name is cut to 100 UTF-16 code units, never inside a surrogate pair",
    content: ssLink("a.example", 1, encodeURIComponent(longName)),
    expect: [[longName.slice(0, 99), ss("a.example", 1)]],
  },
  {
    case: "a pair that ends exactly at the limit is kept",
    content: ssLink("a.example", 1, encodeURIComponent("名".repeat(98) + "😀" + "tail")),
    expect: [["名".repeat(98) + "😀", ss("a.example", 1)]],
  },
  {
    case: "indented lines, CR line ends and upper-case schemes",
    content: "  SS://aes-128-gcm:pw@a.example:1#a  \r\r\n\t Hy2://p@b.example:2",
    expect: [
      ["a", ss("a.example", 1)],
      [
        "b.example",
        {
          type: "hysteria2",
          tag: "proxy",
          server: "b.example",
          server_port: 2,
          password: "p",
          tls: { enabled: true, server_name: "b.example" },
        },
      ],
    ],
  },
];

describe("parseSubscriptionContent", () => {
  it.each(rows)("$case", async ({ content, expect: expected }) => {
    const result = parseSubscriptionContent(content);
    if (typeof expected === "string") {
      await expect(result).rejects.toThrow(new Error(expected));
      await result.catch((error: unknown) => expect(error).toBeInstanceOf(Error));
    } else {
      expectRecords(
        await result,
        expected.map(([name, outbound]) => record(name, outbound)),
      );
    }
  });

  it("keeps the id when only the name changes", async () => {
    const [a] = await parseSubscriptionContent(ssLink("a.example", 1, "x".repeat(300)));
    const [b] = await parseSubscriptionContent(ssLink("a.example", 1, "y"));
    expect(a?.id).toBe(b?.id);
    expect(a?.id).toMatch(/^[0-9a-f]{18}$/);
    expect(a?.name).toHaveLength(100);
  });

  it("reads 500 links with duplicates as fewer records", async () => {
    const content = [...links501.slice(0, 499), links501[0]].join("\n");
    expect(await parseSubscriptionContent(content)).toHaveLength(499);
  });
});

describe("parseShareLink", () => {
  const host = (line: string) => parseShareLink(line)?.outbounds[0];
  const rejected: Array<[string, string]> = [
    ["vless without user", "vless://@v.example:443"],
    ["port 0", "trojan://p@t.example:0"],
    ["port out of range", "trojan://p@t.example:65536"],
    ["no host", "trojan://p@:443"],
    ["unknown scheme", "socks://u:p@s.example:1080"],
    ["unparsable URL", "trojan://p@[bad:443"],
    ["malformed escape in the user", "vless://%E4%B8@v.example:443"],
    ["user that is not UTF-8", "vless://%FF@v.example:443"],
    ["tuic without password", `tuic://${UUID}@u.example:443`],
    ["ss without password", "ss://aes-128-gcm@s.example:1"],
    ["ss older form that is not Base64", "ss://a*b#x"],
    ["ss older form without an address", "ss://" + b64("aes-128-gcm:pw") + "#x"],
    ["vmess that is not Base64", "vmess://!!!"],
    ["vmess that is not a JSON object", "vmess://" + b64("[1]")],
    ["vmess without id", vmessLink({ add: "m.example", port: 1 })],
    ["vmess with port 1.5", vmessLink({ add: "m.example", port: 1.5, id: UUID })],
    ["text without a scheme", "example.com:443"],
  ];
  it.each(rejected)("rejects %s", (_, line) => {
    expect(parseShareLink(line)).toBeNull();
  });

  it("percent-decodes the parts it reads and no others", () => {
    // A bad escape in the password does not matter when the user is the password.
    expect(host("trojan://a%2Bb%40c@t.example:1?x=1#%")?.["password"]).toBe("a+b@c");
    expect(parseShareLink("trojan://x@t.example:1#%E4%BD%A0")?.name).toBe("你");
    expect(parseShareLink("trojan://x@t.example:1#%E4")?.name).toBe("t.example");
    expect(parseShareLink("trojan://x:%ZZ@t.example:1")?.outbounds[0]?.["password"]).toBe("x");
  });

  it("takes the first occurrence of a parameter, form-decoded", () => {
    const tls = host("vless://u@v.example:1?security=tls&security=none&sni=a+b%21&alpn=h2,,h3")?.["tls"];
    expect(tls).toEqual({ enabled: true, server_name: "a b!", alpn: ["h2", "", "h3"] });
  });

  it("builds vless tls only for tls, reality and xtls", () => {
    expect(host("vless://u@v.example:1?security=none&sni=x")).not.toHaveProperty("tls");
    expect(host("vless://u@v.example:1?security=TLS")).not.toHaveProperty("tls");
    expect(host("vless://u@v.example:1?security=xtls&host=h.example&insecure=1")?.["tls"]).toEqual({
      enabled: true,
      server_name: "h.example",
      insecure: true,
    });
    expect(host("vless://u@v.example:1?security=reality&publicKey=K")?.["tls"]).toEqual({
      enabled: true,
      server_name: "v.example",
      reality: { enabled: true, public_key: "K", short_id: "" },
    });
  });

  it("reads the ss forms", () => {
    const method = (line: string) => {
      const o = host(line);
      return o && [o["server"], o["server_port"], o["method"], o["password"]];
    };
    // URL-safe, unpadded Base64 in the user part.
    const user = Buffer.from("aes-256-gcm:p?>w").toString("base64url");
    expect(method(`ss://${user}@s.example:8388`)).toEqual(["s.example", 8388, "aes-256-gcm", "p?>w"]);
    // Older form: the last "@" separates the address, the first ":" the password.
    const old = b64("chacha20:pa:ss@word@[2001:db8::1]:443");
    expect(method(`ss://${old}#name`)).toEqual(["2001:db8::1", 443, "chacha20", "pa:ss@word"]);
  });
});

describe("transportFromParams", () => {
  const params = (query: string) => new URLSearchParams(query);
  const cases: Array<[string, string, SingBoxOutbound | undefined]> = [
    ["ws", "path=/p&host=h.example", { type: "ws", path: "/p", headers: { Host: "h.example" } }],
    ["ws", "", { type: "ws", path: "/" }],
    ["grpc", "serviceName=a&service_name=b", { type: "grpc", service_name: "a" }],
    ["grpc", "service_name=b", { type: "grpc", service_name: "b" }],
    ["grpc", "", { type: "grpc", service_name: "" }],
    ["http", "host=a.example,b.example", { type: "http", path: "/", host: ["a.example", "b.example"] }],
    ["h2", "path=/h&host=", { type: "http", path: "/h" }],
    [
      "httpupgrade",
      "host=a.example,b.example&path=/u",
      { type: "httpupgrade", path: "/u", host: "a.example,b.example" },
    ],
    ["WS", "path=/p", undefined],
    ["tcp", "", undefined],
    ["", "", undefined],
  ];
  it.each(cases)("%s with %j", (kind, query, expected) => {
    expect(JSON.stringify(transportFromParams(params(query), kind))).toBe(JSON.stringify(expected));
  });
});

describe("decodeBase64Text", () => {
  const cases: Array<[string, string, string | null]> = [
    ["padded standard alphabet", "aGVsbG8gd29ybGQ=", "hello world"],
    ["unpadded", "aGVsbG8gd29ybGQ", "hello world"],
    ["URL-safe alphabet", "Pz8-Pz8_", "??>???"],
    ["wrapped, with white space at both ends", "  aGVs\r\nbG8g\td29y bGQ=\n", "hello world"],
    ["decoded text is trimmed and loses its BOM", b64("\uFEFF  hi \n"), "hi"],
    ["invalid UTF-8 becomes U+FFFD", "/w==", "\uFFFD"],
    ["empty", "", ""],
    ["a length leaving remainder 1", "aGVsb", null],
    ["a character outside the alphabet", "aGVs*G8=", null],
    ['"=" before the end', "aG=sbG8=", null],
    ['too many "="', "aGVsbA====", null],
  ];
  it.each(cases)("%s", (_, input, expected) => {
    expect(decodeBase64Text(input)).toBe(expected);
  });
});

describe("the document readers", () => {
  it("do not recognise texts that are not their kind", () => {
    for (const text of ["", "[]", '{"outbounds":{}}', "null", "vless://x"]) {
      expect(parseSingBoxOutbounds(text)).toBeNull();
    }
    for (const text of ["", "proxies: {}", "- a", "a: 1\na: 2\nproxies: []", "---\nproxies: []\n---\nb: 1\n"]) {
      expect(parseClashProxies(text)).toBeNull();
    }
  });

  it("Clash: skips unusable entries and reads loose values", () => {
    const yaml = `proxies:
  - just a text
  - {type: vmess, server: a.example, port: 70000, uuid: u}
  - {type: vmess, server: a.example, port: "0", uuid: u}
  - {type: vmess, server: "", port: 1, uuid: u}
  - {type: vless, server: a.example, port: 1}
  - {type: ss, server: a.example, port: 1, password: p}
  - {type: trojan, server: a.example, port: 1}
  - {name: 0, type: vmess, server: 10, port: 1.0, uuid: true, alterId: "3", network: ws, ws-opts: {headers: {Host: ""}}}
  - {type: hysteria, server: h.example, port: 2, password: p, up: fast, down: " 12.5mbps", alpn: [], tls: false}
  - {type: http, server: p.example, port: 3, username: 0, password: "", sni: s.example, skip-cert-verify: "true"}
  - {type: trojan, server: {toString: 1}, port: 1, password: p}
  - {__proto__: {type: trojan, server: x.example, port: 1, password: p}}
  - {name: {toString: 1}, type: trojan, server: m.example, port: 4, password: p, alpn: [h2, null, [x]]}
`;
    const found = parseClashProxies(yaml);
    expect(JSON.stringify(found?.map((n) => [n.name, n.outbounds[0]]))).toBe(
      JSON.stringify([
        [
          "10",
          {
            type: "vmess",
            tag: "proxy",
            server: "10",
            server_port: 1,
            uuid: "true",
            security: "auto",
            alter_id: 3,
            transport: { type: "ws", path: "/" },
          },
        ],
        [
          "h.example",
          {
            type: "hysteria",
            tag: "proxy",
            server: "h.example",
            server_port: 2,
            auth_str: "p",
            up_mbps: null,
            down_mbps: 12,
            tls: { enabled: true, server_name: "h.example", alpn: [] },
          },
        ],
        [
          "p.example",
          {
            type: "http",
            tag: "proxy",
            server: "p.example",
            server_port: 3,
            tls: { enabled: true, server_name: "s.example" },
          },
        ],
        // Lists, mappings and null have no text: "" (String() would throw here).
        [
          "",
          {
            type: "trojan",
            tag: "proxy",
            server: "m.example",
            server_port: 4,
            password: "p",
            tls: { enabled: true, server_name: "m.example", alpn: ["h2", "", ""] },
          },
        ],
      ]),
    );
  });
});
