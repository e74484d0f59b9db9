// The command line of the service, apart from the process around it, so that tests start the
// service exactly as a plain `node dist/main.js` would.
import { readFileSync } from "node:fs";
import { loadData, saveData } from "./datafile.js";
import { DEFAULT_LINES, parseLines, type LineEndpoint } from "./plans.js";
import { DEFAULT_PORT, startAccountService, type RunningService, type ServiceOptions } from "./server.js";

export const usage =
  "usage: pellix-account-service [--host H] [--port N] [--data FILE] [--allow-origin ORIGIN]...\n" +
  "                              [--checkout-host HOST] [--line-server HOST:PORT | --lines FILE]\n" +
  "                              [--test-endpoints [--new-member-days N]]\n" +
  "  --test-endpoints  open the /__test/ controls (read mailed codes, grant membership, wipe the\n" +
  "                    data); for test suites only: any local process could use them\n" +
  "  --new-member-days N  every account created from then on is a member for N days (a test\n" +
  "                    control: needs --test-endpoints)";

/** A command line the service cannot run with; `main` prints it with the usage. */
export class UsageError extends Error {}

export type ParsedArguments = ServiceOptions & { dataFile?: string; help?: true };

export function parseArguments(argv: readonly string[]): ParsedArguments {
  const options: ParsedArguments = { port: DEFAULT_PORT };
  const origins: string[] = [];
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]!;
    const value = () => {
      const next = argv[++i];
      if (next === undefined) throw new UsageError(`${flag} needs a value`);
      return next;
    };
    switch (flag) {
      case "--host":
        options.host = value();
        break;
      case "--port": {
        const text = value();
        const port = Number(text);
        if (!/^\d+$/.test(text) || port > 65535) throw new UsageError(`not a port: ${text}`);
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
        if (!match || Number(match[2]) > 65535) throw new UsageError(`not HOST:PORT: ${text}`);
        const [, server, port] = match;
        options.lines = DEFAULT_LINES.map((line): LineEndpoint => ({ ...line, server: server!, port: Number(port) }));
        break;
      }
      case "--lines": {
        // A JSON array of lines (see parseLines): where the member lines lead.
        const file = value();
        try {
          options.lines = parseLines(readFileSync(file, "utf8"));
        } catch (error) {
          throw new UsageError(`${file}: ${(error as Error).message}`);
        }
        break;
      }
      case "--test-endpoints":
        options.testEndpoints = true;
        break;
      case "--new-member-days": {
        const text = value();
        if (!/^[1-9]\d{0,4}$/.test(text)) throw new UsageError(`not a number of days: ${text}`);
        options.newMemberDays = Number(text);
        break;
      }
      case "--help":
        options.help = true;
        break;
      default:
        throw new UsageError(`unknown argument: ${flag}`);
    }
  }
  if (options.newMemberDays !== undefined && options.testEndpoints !== true) {
    throw new UsageError("--new-member-days is a test control: it needs --test-endpoints");
  }
  options.extraOrigins = origins;
  return options;
}

/**
 * Starts the service as the command line asks, with its data file when one is named. Fails with
 * the data file's error, or the listener's.
 */
export async function startFromArguments(
  options: ParsedArguments,
  extra: Partial<ServiceOptions> = {},
): Promise<RunningService> {
  const { dataFile, help: _help, ...serviceOptions } = options;
  if (dataFile) {
    serviceOptions.data = loadData(dataFile);
    serviceOptions.onChange = (data) => saveData(dataFile, data);
  }
  return startAccountService({ ...serviceOptions, ...extra });
}
