import { texts } from "./texts";
import type { ProxyNode, SingBoxOutbound } from "./types";
import { readYamlDocument } from "./yaml";

// Turns a downloaded subscription into sing-box outbounds, one per line.
//
// Vocabulary used throughout:
// - a value *counts* when it is present and not null, false, 0, NaN or "";
//   empty lists and mappings count;
// - "A, else B" takes A when A counts;
// - the *text of* a value is the text itself, a number's JSON form, or
//   "true"/"false". Lists, mappings and null have no text of their own and
//   give "" (the safe reading: String() on a YAML mapping can throw, and on
//   aliased lists it can grow without bound).
//
// Members are always created in the order the store and the id expect; never
// build an outbound with a spread or an object literal of optional members.

const MAX_LINES = 500;
const NAME_LIMIT = 100;

// Names are cut to NAME_LIMIT UTF-16 code units, but never between the two halves of a
// surrogate pair: a lone half is not valid Unicode text, and the back end refuses the whole
// save of a list holding one.
function cutName(name: string): string {
  if (name.length <= NAME_LIMIT) return name;
  const last = name.charCodeAt(NAME_LIMIT - 1);
  const splitsPair = last >= 0xd800 && last <= 0xdbff;
  return name.slice(0, splitsPair ? NAME_LIMIT - 1 : NAME_LIMIT);
}
const PROXY_TAG = "proxy";

type Mapping = { [member: string]: unknown };

/** A record whose id is not yet computed and whose name is not yet cut. */
export type CandidateNode = ProxyNode;

/** Where parameters of a share link come from (a URLSearchParams fits). */
export interface ParamSource {
  get(name: string): string | null;
}

// ---------------------------------------------------------------- values

function counts(value: unknown): boolean {
  return (
    value !== undefined &&
    value !== null &&
    value !== false &&
    value !== 0 &&
    value !== "" &&
    !(typeof value === "number" && Number.isNaN(value))
  );
}

function isMapping(value: unknown): value is Mapping {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Own member of a mapping; undefined for anything else. */
function member(value: unknown, name: string): unknown {
  return isMapping(value) && Object.hasOwn(value, name) ? value[name] : undefined;
}

function textOf(value: unknown): string {
  switch (typeof value) {
    case "string":
      return value;
    case "number":
      // JSON's number form; non-finite numbers are written as null there.
      return Number.isFinite(value) ? String(value) : "null";
    case "boolean":
      return value ? "true" : "false";
    default:
      return "";
  }
}

/** First value that counts, or undefined. */
function firstCounting(...values: unknown[]): unknown {
  for (const value of values) if (counts(value)) return value;
  return undefined;
}

/** Text of the first value that counts, else `fallback`. */
function textElse(fallback: string, ...values: unknown[]): string {
  const value = firstCounting(...values);
  return value === undefined ? fallback : textOf(value);
}

const DECIMAL = /^-?\d+(?:\.\d+)?$/;

/** A number unchanged, a text holding a decimal number as that number, else NaN. */
function asNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && DECIMAL.test(value)) return Number(value);
  return NaN;
}

function isPortNumber(port: number): boolean {
  return Number.isInteger(port) && port >= 1 && port <= 65535;
}

/** The port as a number when it is usable (an integer 1 to 65535), else undefined. */
function usablePort(value: unknown): number | undefined {
  const port = asNumber(value);
  return isPortNumber(port) ? port : undefined;
}

/** `parseInt`-style leading integer of a text, or null when there is none. */
function leadingInteger(text: string): number | null {
  const match = /^\s*([+-]?\d+)/.exec(text);
  return match ? Number(match[1]) : null;
}

function candidate(name: string, outbound: SingBoxOutbound): CandidateNode {
  return { id: "", name, region: "", proxyTag: PROXY_TAG, outbounds: [outbound] };
}

// ------------------------------------------------------------- line tests

const SCHEME_LINE = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
// Line starts are the text's start and every position after CR or LF (not
// U+2028/U+2029, which the `m` flag would also take).
const ANY_SCHEME_LINE = /(?:^|[\r\n])[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const ANY_PROXIES_LINE = /(?:^|[\r\n])[^\S\r\n]*proxies[^\S\r\n]*:/;

function hasSchemeLine(text: string): boolean {
  return ANY_SCHEME_LINE.test(text);
}

// ----------------------------------------------------------------- base64

// Base64 digit values by char code; -1 for anything else. "-" and "_" are
// the URL-safe spellings of "+" and "/".
const BASE64_DIGITS = (() => {
  const digits = new Int8Array(128).fill(-1);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < 64; i++) digits[alphabet.charCodeAt(i)] = i;
  digits[45] = 62;
  digits[95] = 63;
  return digits;
})();
const EQUALS = 61;
const WHITE_SPACE = /\s/;

/**
 * Decodes Base64 in either alphabet, wrapped or not, padded or not, into
 * text (UTF-8, invalid sequences replaced, a leading BOM dropped, trimmed).
 * Returns null when the text is not Base64: a character outside the
 * alphabet, "=" anywhere but at the end or more than two of them, or a
 * length without white space that leaves a remainder of 1 when divided by 4.
 */
export function decodeBase64Text(text: string): string | null {
  // One pass: collect digits, skip white space, fail on the first stranger.
  // Large non-Base64 texts (a YAML file, say) are refused at once.
  const digits = new Uint8Array(text.length);
  let count = 0;
  let padding = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    const digit = code < 128 ? (BASE64_DIGITS[code] as number) : -1;
    if (digit >= 0 && padding === 0) {
      digits[count++] = digit;
    } else if (code === EQUALS) {
      padding++;
    } else if (!WHITE_SPACE.test(text.charAt(i))) {
      return null;
    }
  }
  // Padded up to a multiple of four, the text may end in at most two "=".
  const length = count + padding;
  const trailing = padding + ((4 - (length % 4)) % 4);
  if (length % 4 === 1 || trailing > 2) return null;
  const bytes = new Uint8Array(Math.floor((count * 3) / 4));
  let out = 0;
  let i = 0;
  for (; i + 4 <= count; i += 4) {
    const n =
      ((digits[i] as number) << 18) |
      ((digits[i + 1] as number) << 12) |
      ((digits[i + 2] as number) << 6) |
      (digits[i + 3] as number);
    bytes[out++] = n >> 16;
    bytes[out++] = (n >> 8) & 255;
    bytes[out++] = n & 255;
  }
  const rest = count - i;
  if (rest >= 2) {
    const n =
      ((digits[i] as number) << 18) |
      ((digits[i + 1] as number) << 12) |
      (rest === 3 ? (digits[i + 2] as number) << 6 : 0);
    bytes[out++] = n >> 16;
    if (rest === 3) bytes[out] = (n >> 8) & 255;
  }
  return new TextDecoder().decode(bytes).trim();
}

// --------------------------------------------------------------- sing-box

const SINGBOX_TYPES = new Set(["shadowsocks", "vmess", "vless", "trojan", "hysteria", "hysteria2", "tuic"]);

/**
 * Reads a sing-box configuration: JSON whose value is an object with a list
 * `outbounds`. Returns null when the text is not one; otherwise the proxy
 * outbounds in order, each the document's own object with `tag` set to
 * "proxy" where it stands (or appended). Servers and ports are not checked.
 */
export function parseSingBoxOutbounds(text: string): CandidateNode[] | null {
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    return null;
  }
  const list = member(document, "outbounds");
  if (!Array.isArray(list)) return null;
  const found: CandidateNode[] = [];
  for (const item of list as unknown[]) {
    if (!isMapping(item)) continue;
    const type = member(item, "type");
    if (typeof type !== "string" || !SINGBOX_TYPES.has(type)) continue;
    const name = textElse("", member(item, "tag"), member(item, "server"), type);
    // Plain assignment keeps an existing `tag` in its place and appends a
    // missing one, which is what the id depends on.
    item["tag"] = PROXY_TAG;
    found.push(candidate(name, item as SingBoxOutbound));
  }
  return found;
}

// ------------------------------------------------------------------ Clash

const CLASH_KINDS = new Set([
  "shadowsocks",
  "socks",
  "http",
  "vmess",
  "vless",
  "trojan",
  "hysteria",
  "hysteria2",
  "tuic",
]);
const CLASH_TLS_KINDS = new Set(["trojan", "hysteria", "hysteria2", "tuic"]);

/**
 * Reads a Clash configuration: one YAML document (JSON schema) whose value is
 * a mapping with a list `proxies`. Returns null when the text is not one;
 * otherwise the usable proxies in order, as sing-box outbounds.
 */
export function parseClashProxies(text: string): CandidateNode[] | null {
  // A YAML key can spell "proxies" without the literal word only through a
  // double-quoted escape. Without either, the text cannot be a Clash
  // configuration, and a share-link list is spared a full YAML parse.
  if (!text.includes("proxies") && !text.includes("\\")) return null;
  const document = readYamlDocument(text);
  if (document === null) return null;
  const proxies = member(document.value, "proxies");
  if (!Array.isArray(proxies)) return null;
  const found: CandidateNode[] = [];
  for (const item of proxies as unknown[]) {
    const node = clashProxy(item);
    if (node !== null) found.push(node);
  }
  return found;
}

function clashProxy(item: unknown): CandidateNode | null {
  if (!isMapping(item)) return null;
  const get = (name: string) => member(item, name);

  let kind = textElse("", get("type")).toLowerCase();
  if (kind === "ss") kind = "shadowsocks";
  else if (kind === "socks5") kind = "socks";
  if (!CLASH_KINDS.has(kind)) return null;

  const server = textElse("", get("server"));
  const port = usablePort(get("port"));
  if (server === "" || port === undefined) return null;

  const outbound: SingBoxOutbound = { type: kind, tag: PROXY_TAG, server, server_port: port };
  switch (kind) {
    case "shadowsocks":
      outbound["method"] = textElse("", get("cipher"), get("method"));
      outbound["password"] = textElse("", get("password"));
      addClashPlugin(outbound, get("plugin"), get("plugin-opts"));
      break;
    case "socks":
    case "http":
      if (counts(get("username"))) outbound["username"] = textOf(get("username"));
      if (counts(get("password"))) outbound["password"] = textOf(get("password"));
      break;
    case "vmess":
      outbound["uuid"] = textElse("", get("uuid"));
      outbound["security"] = textElse("auto", get("cipher"));
      outbound["alter_id"] = numberElse(get("alterId"), 0);
      break;
    case "vless":
      outbound["uuid"] = textElse("", get("uuid"));
      if (counts(get("flow"))) outbound["flow"] = textOf(get("flow"));
      break;
    case "trojan":
      outbound["password"] = textElse("", get("password"));
      break;
    case "hysteria":
      outbound["auth_str"] = textElse("", get("auth"), get("password"));
      if (counts(get("up"))) outbound["up_mbps"] = leadingInteger(textOf(get("up")));
      if (counts(get("down"))) outbound["down_mbps"] = leadingInteger(textOf(get("down")));
      break;
    case "hysteria2": {
      outbound["password"] = textElse("", get("password"));
      // Two spellings: a mapping {type, password}, and the flat `obfs: salamander` with
      // `obfs-password` beside it. Both are the same obfuscation.
      const obfs = get("obfs");
      if (isMapping(obfs)) {
        if (counts(member(obfs, "type"))) {
          outbound["obfs"] = {
            type: textOf(member(obfs, "type")),
            password: textElse("", member(obfs, "password")),
          };
        }
      } else if (textElse("", obfs) !== "") {
        outbound["obfs"] = { type: textOf(obfs), password: textElse("", get("obfs-password")) };
      }
      break;
    }
    case "tuic":
      outbound["uuid"] = textElse("", get("uuid"));
      outbound["password"] = textElse("", get("password"));
      outbound["congestion_control"] = textElse("bbr", get("congestion-controller"), get("congestion_control"));
      outbound["udp_relay_mode"] = textElse("native", get("udp-relay-mode"), get("udp_relay_mode"));
      break;
  }

  const wantsTls =
    counts(get("tls")) ||
    counts(get("sni")) ||
    counts(get("servername")) ||
    counts(get("reality-opts")) ||
    CLASH_TLS_KINDS.has(kind);
  if (wantsTls) outbound["tls"] = clashTls(item, server);

  const network = get("network");
  if (network === "ws") {
    const opts = get("ws-opts");
    const transport: SingBoxOutbound = { type: "ws", path: textElse("/", member(opts, "path")) };
    const host = member(member(opts, "headers"), "Host");
    if (counts(host)) transport["headers"] = { Host: textOf(host) };
    outbound["transport"] = transport;
  } else if (network === "grpc") {
    outbound["transport"] = {
      type: "grpc",
      service_name: textElse("", member(get("grpc-opts"), "grpc-service-name")),
    };
  }

  const needsUuid = kind === "vmess" || kind === "vless" || kind === "tuic";
  const needsPassword = kind === "shadowsocks" || kind === "trojan" || kind === "hysteria2";
  if (needsUuid && outbound["uuid"] === "") return null;
  if (needsPassword && outbound["password"] === "") return null;
  if (kind === "shadowsocks" && outbound["method"] === "") return null;

  return candidate(textElse(server, get("name")), outbound);
}

function clashTls(item: Mapping, server: string): SingBoxOutbound {
  const get = (name: string) => member(item, name);
  const tls: SingBoxOutbound = {
    enabled: true,
    server_name: textElse(server, get("sni"), get("servername")),
  };
  const alpn = get("alpn");
  if (Array.isArray(alpn)) tls["alpn"] = (alpn as unknown[]).map(textOf);
  else if (counts(alpn)) tls["alpn"] = [textOf(alpn)];
  if (get("skip-cert-verify") === true) tls["insecure"] = true;
  const reality = get("reality-opts");
  if (counts(reality)) {
    tls["reality"] = {
      enabled: true,
      public_key: textElse("", member(reality, "public-key"), member(reality, "public_key")),
      short_id: textElse("", member(reality, "short-id"), member(reality, "short_id")),
    };
  }
  const fingerprint = get("client-fingerprint");
  if (counts(fingerprint)) tls["utls"] = { enabled: true, fingerprint: textOf(fingerprint) };
  return tls;
}

// Clash names a Shadowsocks plugin by its own short name; the core wants the SIP003 plugin
// name and its options as one "key=value;flag" text. Other plugins have no SIP003 form the core
// runs, so they are not carried.
function addClashPlugin(outbound: SingBoxOutbound, plugin: unknown, opts: unknown): void {
  const options: string[] = [];
  const option = (key: string, value: unknown) => {
    const text = textElse("", value);
    if (text !== "") options.push(key + "=" + escapePluginValue(text));
  };
  switch (textOf(plugin)) {
    case "obfs":
      outbound["plugin"] = "obfs-local";
      option("obfs", member(opts, "mode"));
      option("obfs-host", member(opts, "host"));
      break;
    case "v2ray-plugin":
      outbound["plugin"] = "v2ray-plugin";
      option("mode", member(opts, "mode"));
      if (member(opts, "tls") === true) options.push("tls");
      option("host", member(opts, "host"));
      option("path", member(opts, "path"));
      break;
    default:
      return;
  }
  if (options.length > 0) outbound["plugin_opts"] = options.join(";");
}

// SIP003 option values escape a backslash, "=" and ";" with a backslash: left bare, a ";"
// would end the value early (a host or path holding one) and a backslash would hide the
// character after it.
function escapePluginValue(value: string): string {
  return value.replace(/[\\=;]/g, "\\$&");
}

/** The value as a number when that counts, else `fallback`. */
function numberElse(value: unknown, fallback: number): number {
  const number = asNumber(value);
  return counts(number) ? number : fallback;
}

// ------------------------------------------------------------ share links

/**
 * The transport a share link asks for, or undefined for none. `kind` is
 * compared exactly, case included.
 */
export function transportFromParams(params: ParamSource, kind: string): SingBoxOutbound | undefined {
  const param = (name: string) => params.get(name) ?? "";
  switch (kind) {
    case "ws": {
      const transport: SingBoxOutbound = { type: "ws", path: param("path") || "/" };
      if (param("host") !== "") transport["headers"] = { Host: param("host") };
      return transport;
    }
    case "grpc":
      return { type: "grpc", service_name: param("serviceName") || param("service_name") };
    case "http":
    case "h2": {
      const transport: SingBoxOutbound = { type: "http", path: param("path") || "/" };
      if (param("host") !== "") transport["host"] = param("host").split(",");
      return transport;
    }
    case "httpupgrade": {
      const transport: SingBoxOutbound = { type: "httpupgrade", path: param("path") || "/" };
      if (param("host") !== "") transport["host"] = param("host");
      return transport;
    }
    default:
      return undefined;
  }
}

/**
 * Reads one share link. Returns null when the link is rejected; the reason
 * is never shown, so none is kept.
 */
export function parseShareLink(line: string): CandidateNode | null {
  const end = line.indexOf("://");
  if (end < 0) return null;
  const scheme = line.slice(0, end).toLowerCase();
  if (scheme === "vmess") return vmessLink(line);
  if (!URL_SCHEMES.has(scheme)) return null;
  let url: URL;
  try {
    url = new URL(line);
  } catch {
    return null;
  }
  try {
    return urlLink(scheme, url, line);
  } catch (error) {
    // A malformed percent escape in the user or password rejects the link.
    if (error instanceof URIError) return null;
    throw error;
  }
}

const URL_SCHEMES = new Set(["vless", "trojan", "hysteria2", "hy2", "tuic", "ss"]);

function vmessLink(line: string): CandidateNode | null {
  const decoded = decodeBase64Text(line.slice(8));
  if (decoded === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(decoded);
  } catch {
    return null;
  }
  if (!isMapping(v)) return null;
  const get = (name: string) => member(v, name);

  const server = textElse("", get("add"), get("address"));
  const port = usablePort(get("port"));
  const uuid = textElse("", get("id"));
  if (server === "" || port === undefined || uuid === "") return null;

  const outbound: SingBoxOutbound = {
    type: "vmess",
    tag: PROXY_TAG,
    server,
    server_port: port,
    uuid,
    security: textElse("auto", get("scy")),
    alter_id: numberElse(get("aid"), 0),
  };
  if (textOf(get("tls")).toLowerCase() === "tls") {
    const tls: SingBoxOutbound = {
      enabled: true,
      server_name: textElse(server, get("sni"), get("host")),
    };
    if (counts(get("fp"))) tls["utls"] = { enabled: true, fingerprint: textOf(get("fp")) };
    outbound["tls"] = tls;
  }
  const host = textElse("", get("host"));
  const path = textElse("", get("path"));
  const transport = transportFromParams(
    { get: (name) => (name === "host" ? host : name === "path" ? path : null) },
    textElse("", get("net")),
  );
  if (transport !== undefined) outbound["transport"] = transport;

  return candidate(textElse(server, get("ps")), outbound);
}

/** The URL's host name, an IPv6 address without its brackets (the form the core dials). */
function bareHost(url: URL): string {
  const host = url.hostname;
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

function urlLink(scheme: string, url: URL, line: string): CandidateNode | null {
  const host = bareHost(url);
  const port = url.port === "" ? 0 : Number(url.port);
  const params = url.searchParams;
  const param = (name: string) => params.get(name) ?? "";
  // Percent-decoded only where used: a bad escape in a part the scheme does
  // not read does not reject the link.
  const user = () => decodeURIComponent(url.username);
  const secret = () => decodeURIComponent(url.password);

  let outbound: SingBoxOutbound;
  switch (scheme) {
    case "vless": {
      const uuid = user();
      if (uuid === "") return null;
      outbound = { type: "vless", tag: PROXY_TAG, server: host, server_port: port, uuid };
      if (param("flow") !== "") outbound["flow"] = param("flow");
      const security = param("security");
      if (security === "tls" || security === "reality" || security === "xtls") {
        const tls: SingBoxOutbound = {
          enabled: true,
          server_name: param("sni") || param("host") || host,
        };
        addAlpn(tls, param("alpn"));
        if (param("allowInsecure") === "1" || param("insecure") === "1") tls["insecure"] = true;
        addUtls(tls, param("fp"));
        if (security === "reality") {
          tls["reality"] = {
            enabled: true,
            public_key: param("pbk") || param("publicKey"),
            short_id: param("sid"),
          };
        }
        outbound["tls"] = tls;
      }
      addTransport(outbound, params);
      break;
    }
    case "trojan": {
      const password = user() || secret();
      if (password === "") return null;
      outbound = { type: "trojan", tag: PROXY_TAG, server: host, server_port: port, password };
      const tls: SingBoxOutbound = {
        enabled: true,
        server_name: param("sni") || param("peer") || host,
      };
      addUtls(tls, param("fp"));
      outbound["tls"] = tls;
      addTransport(outbound, params);
      break;
    }
    case "hysteria2":
    case "hy2": {
      // The authentication is the whole user information: "user:pass" for a server with
      // user-and-password authentication, which the server checks as one text.
      const password = url.password === "" ? user() : user() + ":" + secret();
      if (password === "") return null;
      outbound = { type: "hysteria2", tag: PROXY_TAG, server: host, server_port: port, password };
      const tls: SingBoxOutbound = {
        enabled: true,
        server_name: param("sni") || param("peer") || host,
      };
      if (param("insecure") === "1") tls["insecure"] = true;
      addAlpn(tls, param("alpn"));
      outbound["tls"] = tls;
      if (param("obfs") !== "") {
        outbound["obfs"] = { type: param("obfs"), password: param("obfs-password") };
      }
      break;
    }
    case "tuic": {
      const uuid = user();
      const password = secret();
      if (uuid === "" || password === "") return null;
      outbound = {
        type: "tuic",
        tag: PROXY_TAG,
        server: host,
        server_port: port,
        uuid,
        password,
        congestion_control: param("congestion_control") || "bbr",
        udp_relay_mode: param("udp_relay_mode") || "native",
      };
      const tls: SingBoxOutbound = { enabled: true, server_name: param("sni") || host };
      if (param("insecure") === "1") tls["insecure"] = true;
      addAlpn(tls, param("alpn"));
      outbound["tls"] = tls;
      break;
    }
    case "ss": {
      const ss = shadowsocksParts(line, host, port, user(), secret());
      if (ss === null || ss.method === "" || ss.password === "") return null;
      outbound = {
        type: "shadowsocks",
        tag: PROXY_TAG,
        server: ss.server,
        server_port: ss.port,
        method: ss.method,
        password: ss.password,
      };
      // "name;options", the options already in SIP003 form.
      const plugin = param("plugin");
      const semicolon = plugin.indexOf(";");
      const name = semicolon < 0 ? plugin : plugin.slice(0, semicolon);
      if (name !== "") {
        outbound["plugin"] = name;
        const options = semicolon < 0 ? "" : plugin.slice(semicolon + 1);
        if (options !== "") outbound["plugin_opts"] = options;
      }
      break;
    }
    default:
      return null;
  }

  const server = outbound["server"] as string;
  if (server === "" || !isPortNumber(outbound["server_port"] as number)) return null;
  return candidate(fragmentName(url) || server, outbound);
}

function addAlpn(tls: SingBoxOutbound, alpn: string): void {
  if (alpn !== "") tls["alpn"] = alpn.split(",");
}

function addUtls(tls: SingBoxOutbound, fingerprint: string): void {
  if (fingerprint !== "") tls["utls"] = { enabled: true, fingerprint };
}

function addTransport(outbound: SingBoxOutbound, params: URLSearchParams): void {
  const transport = transportFromParams(params, params.get("type") ?? "");
  if (transport !== undefined) outbound["transport"] = transport;
}

/** The percent-decoded fragment, or "" when there is none or it is malformed. */
function fragmentName(url: URL): string {
  try {
    return decodeURIComponent(url.hash.slice(1));
  } catch {
    return "";
  }
}

interface ShadowsocksParts {
  server: string;
  port: number;
  method: string;
  password: string;
}

/**
 * Server, port, method and password of an ss link, in its three forms:
 * method:password in the user parts; Base64 of "method:password" as the user;
 * or the older form whose whole body is Base64 of "method:password@host:port".
 * Null when a Base64 part does not decode.
 */
function shadowsocksParts(
  line: string,
  host: string,
  port: number,
  user: string,
  secret: string,
): ShadowsocksParts | null {
  const parts: ShadowsocksParts = { server: host, port, method: user, password: secret };

  if (host === "" || port === 0) {
    parts.server = "";
    parts.port = 0;
    const hash = line.indexOf("#");
    const decoded = decodeBase64Text(line.slice(5, hash < 0 ? undefined : hash));
    if (decoded === null) return null;
    const at = decoded.lastIndexOf("@");
    if (at >= 1) {
      const credentials = decoded.slice(0, at);
      const colon = credentials.indexOf(":");
      if (colon > 0) {
        parts.method = credentials.slice(0, colon);
        parts.password = credentials.slice(colon + 1);
      }
      try {
        const address = new URL("ss://" + decoded.slice(at + 1));
        parts.server = bareHost(address);
        parts.port = address.port === "" ? 0 : Number(address.port);
      } catch {
        // Unparsable address: the link ends up without a server.
      }
    }
  }

  if (parts.password === "" && !parts.method.includes("@") && !parts.method.includes(":")) {
    const decoded = decodeBase64Text(parts.method);
    if (decoded === null) return null;
    if (decoded.includes(":")) parts.method = decoded;
  }

  if (parts.password === "") {
    const colon = parts.method.indexOf(":");
    if (colon >= 0) {
      parts.password = parts.method.slice(colon + 1);
      parts.method = parts.method.slice(0, colon);
    }
  }
  return parts;
}

function readShareLinks(text: string): CandidateNode[] {
  const found: CandidateNode[] = [];
  for (const raw of text.split(/[\r\n]+/)) {
    const line = raw.trim();
    if (!SCHEME_LINE.test(line)) continue;
    const node = parseShareLink(line);
    if (node !== null) found.push(node);
  }
  return found;
}

// ------------------------------------------------------------------ entry

function readDocument(text: string): CandidateNode[] | null {
  return parseSingBoxOutbounds(text) ?? parseClashProxies(text);
}

async function outboundsId(outbounds: SingBoxOutbound[]): Promise<string> {
  const bytes = new TextEncoder().encode(JSON.stringify(outbounds));
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  let hex = "";
  for (let i = 0; i < 9; i++) hex += (digest[i] as number).toString(16).padStart(2, "0");
  return hex;
}

/**
 * Parses a subscription's content into its lines: a sing-box configuration,
 * a Clash configuration, either of them or a share-link list in Base64, or
 * share links one per line. Resolves with 1 to 500 records in the order of
 * their entries, duplicates (same outbound JSON) dropped. Rejects with an
 * Error whose message is one of `texts`.
 */
export async function parseSubscriptionContent(content: string | null | undefined): Promise<ProxyNode[]> {
  let text = typeof content === "string" ? content.trim() : "";

  let candidates = readDocument(text);
  if (candidates === null && !hasSchemeLine(text)) {
    const decoded = decodeBase64Text(text);
    if (decoded !== null) {
      candidates = readDocument(decoded);
      if (candidates === null && (hasSchemeLine(decoded) || ANY_PROXIES_LINE.test(decoded))) {
        text = decoded;
      }
    }
  }
  // Once a document was recognised, an empty result stays empty: neither
  // Base64 nor share links are tried on it.
  if (candidates === null) candidates = readShareLinks(text);

  if (candidates.length === 0) throw new Error(texts.unrecognizedContent);
  if (candidates.length > MAX_LINES) throw new Error(texts.tooManyLines);

  const seen = new Set<string>();
  const nodes: ProxyNode[] = [];
  for (const node of candidates) {
    const first = node.outbounds[0];
    if (!counts(first?.["server"]) || !counts(first?.["server_port"])) {
      throw new Error(texts.missingServer);
    }
    const id = await outboundsId(node.outbounds);
    if (seen.has(id)) continue;
    seen.add(id);
    nodes.push({
      id,
      name: cutName(node.name),
      region: node.region,
      proxyTag: node.proxyTag,
      outbounds: node.outbounds,
    });
  }
  return nodes;
}
