// pellix-account-service [--host H] [--port N] [--data FILE] [--allow-origin ORIGIN]...
//                        [--checkout-host HOST] [--line-server HOST:PORT]
//                        [--test-endpoints [--new-member-days N]]
// A local stand-in for the account service. Keeps its data in memory, and in FILE when given.
import { parseArguments, startFromArguments, usage, UsageError, type ParsedArguments } from "./cli.js";

async function main() {
  let options: ParsedArguments;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`pellix-account-service: ${error.message}\n${usage}\n`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write(usage + "\n");
    process.exit(0);
  }
  try {
    const service = await startFromArguments(options);
    console.log(
      `account-service: listening on ${service.url}${options.dataFile ? `, data in ${options.dataFile}` : ""}`,
    );
    if (options.testEndpoints) console.log("account-service: test controls open under /__test/");
    if (options.newMemberDays)
      console.log(`account-service: new accounts are members for ${options.newMemberDays} days`);
    const stop = () => void service.close().then(() => process.exit(0));
    process.on("SIGINT", stop);
    process.on("SIGTERM", stop);
  } catch (error) {
    process.stderr.write(`pellix-account-service: ${(error as Error).message}\n`);
    process.exit(1);
  }
}

void main();
