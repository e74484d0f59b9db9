// Times the page's subscription parser on two large subscriptions:
//   - 500 distinct share links of mixed schemes (budget: 50 ms median);
//   - a 3 MiB Clash configuration with 500 proxies and a long rule list
//     (budget: 500 ms median).
// Ids are included: every run awaits the 500 SHA-256 digests.
//
// Run by hand from anywhere:  node bench/page-parser/bench.mjs [runs]
//
// The parser is TypeScript, so it is first bundled with the page project's
// own Vite (library mode, js-yaml inlined, not minified) into a temporary
// module; what is timed is plain JavaScript, as the page would run it.

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const appDir = resolve(here, "../../apps/desktop");
const runs = Number(process.argv[2] ?? 30);

async function loadParser() {
  const require = createRequire(join(appDir, "package.json"));
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  const result = await build({
    configFile: false,
    root: appDir,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: join(appDir, "src/subscription/parser.ts"), formats: ["es"], fileName: "parser" },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
  const chunk = outputs.find((o) => o.type === "chunk" && o.isEntry);
  const dir = mkdtempSync(join(tmpdir(), "page-parser-bench-"));
  const file = join(dir, "parser.mjs");
  writeFileSync(file, chunk.code);
  try {
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ------------------------------------------------------------- inputs

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const uuid = (i) => `${(0x10000000 + i).toString(16)}-7a0c-4f8e-9f3c-6c1d2b3a4e5f`;

function shareLinks(count) {
  const links = [];
  for (let i = 0; i < count; i++) {
    const host = `node${i}.example.net`;
    const name = encodeURIComponent(`节点 ${i} | ${["HK", "JP", "SG", "US"][i % 4]} 🚀`);
    switch (i % 8) {
      case 0:
        links.push("vmess://" + b64(JSON.stringify({ v: "2", ps: `节点 ${i}`, add: host, port: "443", id: uuid(i), aid: "0", scy: "auto", net: "ws", type: "none", host, path: "/ray", tls: "tls", sni: host, fp: "chrome" })));
        break;
      case 1:
        links.push(`vless://${uuid(i)}@${host}:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=Zx9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd&sid=6ba85179&type=grpc&serviceName=grpc#${name}`);
        break;
      case 2:
        links.push(`trojan://secret-${i}@${host}:443?security=tls&sni=${host}&type=ws&path=%2Fws&host=${host}#${name}`);
        break;
      case 3:
        links.push(`hysteria2://pass-${i}@${host}:443?sni=${host}&insecure=1&alpn=h3&obfs=salamander&obfs-password=o${i}#${name}`);
        break;
      case 4:
        links.push(`tuic://${uuid(i)}:pass-${i}@${host}:10443?congestion_control=bbr&udp_relay_mode=native&sni=${host}&alpn=h3#${name}`);
        break;
      case 5:
        links.push(`ss://${Buffer.from(`aes-256-gcm:pass-${i}`).toString("base64url")}@${host}:8388#${name}`);
        break;
      case 6:
        links.push(`ss://chacha20-ietf-poly1305:pass-${i}@${host}:8389#${name}`);
        break;
      default:
        links.push(`ss://${b64(`aes-128-gcm:pass-${i}@${host}:8390`)}#${name}`);
    }
  }
  return links.join("\n") + "\n";
}

function clashYaml(proxyCount, targetBytes) {
  const lines = ["mixed-port: 7890", "allow-lan: false", "mode: rule", "proxies:"];
  const names = [];
  for (let i = 0; i < proxyCount; i++) {
    const name = `"🇭🇰 香港 ${String(i).padStart(3, "0")} | IPLC"`;
    names.push(name);
    const server = `node${i}.example.net`;
    switch (i % 5) {
      case 0:
        lines.push(`  - {name: ${name}, type: ss, server: ${server}, port: 8388, cipher: aes-256-gcm, password: "pass-${i}", udp: true}`);
        break;
      case 1:
        lines.push(`  - name: ${name}`, "    type: vmess", `    server: ${server}`, "    port: 443", `    uuid: ${uuid(i)}`, "    alterId: 0", "    cipher: auto", "    tls: true", `    servername: ${server}`, "    network: ws", "    ws-opts:", "      path: /ray", "      headers:", `        Host: ${server}`);
        break;
      case 2:
        lines.push(`  - {name: ${name}, type: vless, server: ${server}, port: 443, uuid: ${uuid(i)}, flow: xtls-rprx-vision, tls: true, servername: www.example.com, client-fingerprint: chrome, network: grpc, grpc-opts: {grpc-service-name: grpc}, reality-opts: {public-key: Zx9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd, short-id: 6ba85179}}`);
        break;
      case 3:
        lines.push(`  - name: ${name}`, "    type: hysteria2", `    server: ${server}`, "    port: 443", `    password: pass-${i}`, "    obfs:", "      type: salamander", `      password: o${i}`, `    sni: ${server}`, "    skip-cert-verify: true");
        break;
      default:
        lines.push(`  - {name: ${name}, type: trojan, server: ${server}, port: 443, password: "secret-${i}", sni: ${server}, alpn: [h2, http/1.1], udp: true}`);
    }
  }
  lines.push("proxy-groups:", "  - name: Proxy", "    type: select", "    proxies:");
  for (const name of names) lines.push(`      - ${name}`);
  lines.push("rules:");
  let text = lines.join("\n") + "\n";
  const rules = [];
  for (let i = 0; text.length + rules.length * 40 < targetBytes; i++) {
    rules.push(`  - DOMAIN-SUFFIX,site-${i}.example.com,Proxy`);
    if (rules.length === 5000) {
      text += rules.join("\n") + "\n";
      rules.length = 0;
    }
  }
  text += rules.join("\n") + "\n  - MATCH,Proxy\n";
  return text;
}

// -------------------------------------------------------------- timing

async function measure(label, parse, content, budgetMs) {
  const expected = (await parse(content)).length;
  for (let i = 0; i < 3; i++) await parse(content); // warm-up
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    const nodes = await parse(content);
    times.push(performance.now() - start);
    if (nodes.length !== expected) throw new Error(`${label}: ${nodes.length} records, expected ${expected}`);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const verdict = median <= budgetMs ? "ok" : "OVER BUDGET";
  console.log(
    `${label}: ${expected} records, ${(Buffer.byteLength(content) / 1024).toFixed(0)} KiB; ` +
      `median ${median.toFixed(1)} ms, min ${times[0].toFixed(1)}, max ${times.at(-1).toFixed(1)} ` +
      `(${runs} runs; budget ${budgetMs} ms: ${verdict})`,
  );
  return median <= budgetMs;
}

const { parseSubscriptionContent } = await loadParser();
console.log(`node ${process.version}`);
const links = shareLinks(500);
const yaml = clashYaml(500, 3 * 1024 * 1024);
const okLinks = await measure("500 share links", parseSubscriptionContent, links, 50);
const okYaml = await measure("3 MiB Clash YAML", parseSubscriptionContent, yaml, 500);

// The floor both cases share: 500 digests, one after another, each awaited.
const outbounds = (await parseSubscriptionContent(links)).map((n) => JSON.stringify(n.outbounds));
const digestTimes = [];
for (let r = 0; r < runs; r++) {
  const start = performance.now();
  for (const text of outbounds) await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  digestTimes.push(performance.now() - start);
}
digestTimes.sort((a, b) => a - b);
console.log(`(of which 500 sequential SHA-256 digests alone: median ${digestTimes[runs >> 1].toFixed(1)} ms)`);
process.exitCode = okLinks && okYaml ? 0 : 1;
