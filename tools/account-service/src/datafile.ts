// The optional JSON data file. It holds password hashes and token digests, so it is private to
// the user (0600), and it is replaced atomically so that a crash mid-write leaves the old file.
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, unlinkSync, writeSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { emptyData, type ServiceData } from "./model.js";

const LISTS = ["accounts", "sessions", "orders", "rewards"] as const;

/**
 * The data in `path`; empty data when the file does not exist. A file that exists but is not
 * this service's data is an error, and is left untouched.
 */
export function loadData(path: string): ServiceData {
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === "ENOENT") return emptyData();
    throw new Error(`cannot read the data file ${path}: ${(error as Error).message}`, { cause: error });
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error(`the data file ${path} is not JSON: ${(error as Error).message}`, { cause: error });
  }
  const data = value as Partial<ServiceData> | null;
  if (
    typeof data !== "object" ||
    data === null ||
    data.version !== 1 ||
    LISTS.some((key) => !Array.isArray(data[key]))
  ) {
    throw new Error(`the data file ${path} does not hold account-service data (version 1)`);
  }
  return data as ServiceData;
}

export function saveData(path: string, data: ServiceData): void {
  const temporary = join(dirname(path), `.${basename(path)}.${process.pid}.tmp`);
  // Whatever sits at the temporary name (a stale file, a planted link) goes first: the new file
  // is created afresh ("wx"), never written through something that was already there.
  try {
    unlinkSync(temporary);
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== "ENOENT") throw error;
  }
  const fd = openSync(temporary, "wx", 0o600);
  try {
    writeSync(fd, JSON.stringify(data, null, 2) + "\n");
    fsyncSync(fd);
  } catch (error) {
    closeSync(fd);
    unlinkSync(temporary);
    throw error;
  }
  closeSync(fd);
  renameSync(temporary, path);
}
