// pellix-account-service [--host H] [--port N] [--data FILE] [--allow-origin ORIGIN]...
//                        [--checkout-host HOST] [--line-server HOST:PORT | --lines FILE]
//                        [--no-test-endpoints]
// A local stand-in for the account service. Keeps its data in memory, and in FILE when given.
// The member lines lead to 127.0.0.1 unless --line-server moves them to one server or --lines
// names a JSON file of lines (see parseLines in plans.ts).
import { readFileSync } from "node:fs";
import { loadData, saveData } from "./datafile.js";
import { DEFAULT_LINES, parseLines, type LineEndpoint } from "./plans.js";
import { DEFAULT_PORT, startAccountService, type ServiceOptions } from "./server.js";

const usage =
  "usage: pellix-account-service [--host H] [--port N] [--data FILE] [--allow-origin ORIGIN]...\n" +
  "                              [--checkout-host HOST] [--line-server HOST:PORT | --lines FILE]\n" +
  "                              [--no-test-endpoints]";

function fail(message: string): never {
  process.stderr.write(`pellix-account-service: ${message}\n${usage}\n`);
  process.exit(2);
}

function parseArguments(argv: string[]): ServiceOptions & { dataFile?: string } {
  const options: ServiceOptions & { dataFile?: string } = { port: DEFAULT_PORT };
  const origins: string[] = [];
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]!;
    const value = () => argv[++i] ?? fail(`${flag} needs a value`);
    switch (flag) {
      case "--host":
        options.host = value();
        break;
      case "--port": {
        const text = value();
        const port = Number(text);
        if (!/^\d+$/.test(text) || port > 65535) fail(`not a port: ${text}`);
        options.port = port;
        break;
      }
      case "--data":
        options.dataFile = value();
        break;
      case "--allow-origin":
        origins.push(value());
        break;
      case "--checkout-host":
        options.checkoutHost = value();
        break;
      case "--line-server": {
        const text = value();
        const match = /^(.+):(\d+)$/.exec(text);
        if (!match || Number(match[2]) > 65535) fail(`not HOST:PORT: ${text}`);
        const [, server, port] = match;
        options.lines = DEFAULT_LINES.map((line): LineEndpoint => ({ ...line, server: server!, port: Number(port) }));
        break;
      }
      case "--lines": {
        const file = value();
        try {
          options.lines = parseLines(readFileSync(file, "utf8"));
        } catch (error) {
          fail(`${file}: ${(error as Error).message}`);
        }
        break;
      }
      case "--no-test-endpoints":
        options.testEndpoints = false;
        break;
      case "--help":
        process.stdout.write(usage + "\n");
        process.exit(0);
      default:
        fail(`unknown argument: ${flag}`);
    }
  }
  options.extraOrigins = origins;
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  if (options.dataFile) {
    const file = options.dataFile;
    try {
      options.data = loadData(file);
    } catch (error) {
      process.stderr.write(`pellix-account-service: ${(error as Error).message}\n`);
      process.exit(1);
    }
    options.onChange = (data) => saveData(file, data);
  }
  try {
    const service = await startAccountService(options);
    console.log(`account-service: listening on ${service.url}${options.dataFile ? `, data in ${options.dataFile}` : ""}`);
    const stop = () => void service.close().then(() => process.exit(0));
    process.on("SIGINT", stop);
    process.on("SIGTERM", stop);
  } catch (error) {
    process.stderr.write(`pellix-account-service: cannot listen: ${(error as Error).message}\n`);
    process.exit(1);
  }
}

void main();
