// Passwords, session tokens and one-time codes. Nothing secret is kept or logged in the clear:
// passwords as salted scrypt hashes, tokens as SHA-256 digests (they are 256 random bits, so a
// fast digest is enough).
import { createHash, randomBytes, randomInt, randomUUID, scrypt, timingSafeEqual } from "node:crypto";

/** scrypt's CPU/memory cost N; the hash records it, so a change applies to new hashes only. */
export const DEFAULT_PASSWORD_COST = 16384;
const SCRYPT = { r: 8, p: 1, keyLength: 32 } as const;

function derive(password: string, salt: Buffer, cost: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    scrypt(
      password,
      salt,
      SCRYPT.keyLength,
      { N: cost, r: SCRYPT.r, p: SCRYPT.p, maxmem: 256 * cost * SCRYPT.r },
      (error, key) => (error ? reject(error) : resolve(key)),
    );
  });
}

/** "scrypt$<N>$<salt>$<key>", salt and key in base64url. */
export async function hashPassword(password: string, cost = DEFAULT_PASSWORD_COST): Promise<string> {
  const salt = randomBytes(16);
  const key = await derive(password, salt, cost);
  return `scrypt$${cost}$${salt.toString("base64url")}$${key.toString("base64url")}`;
}

export async function verifyPassword(password: string, stored: string): Promise<boolean> {
  const [scheme, costText, salt, key] = stored.split("$");
  const cost = Number(costText);
  // Only powers of two within reason: the stored text is the data file's, which may be edited.
  if (
    scheme !== "scrypt" ||
    !salt ||
    !key ||
    !Number.isInteger(cost) ||
    cost < 2 ||
    cost > 1 << 20 ||
    (cost & (cost - 1)) !== 0
  ) {
    return false;
  }
  const expected = Buffer.from(key, "base64url");
  const actual = await derive(password, Buffer.from(salt, "base64url"), cost);
  return expected.length === actual.length && timingSafeEqual(expected, actual);
}

/** A fresh session token: 256 random bits, URL-safe text. */
export function newToken(): string {
  return "pxs_" + randomBytes(32).toString("base64url");
}

export function digest(text: string): string {
  return createHash("sha256").update(text, "utf8").digest("hex");
}

/** Compares two texts without leaking where they differ. */
export function sameText(a: string, b: string): boolean {
  const left = Buffer.from(a, "utf8");
  const right = Buffer.from(b, "utf8");
  return left.length === right.length && timingSafeEqual(left, right);
}

/** Six decimal digits, leading zeros kept. */
export function newEmailCode(): string {
  return String(randomInt(0, 1_000_000)).padStart(6, "0");
}

/** 24 hex digits. */
export function newAccountId(): string {
  return randomBytes(12).toString("hex");
}

// No 0/O or 1/I/L: the code is read off a screen and typed by a friend.
const REFERRAL_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

/** Ten characters, upper case, as the page's invite-code field takes them. */
export function newReferralCode(): string {
  let code = "";
  for (let i = 0; i < 10; i++) code += REFERRAL_ALPHABET[randomInt(0, REFERRAL_ALPHABET.length)];
  return code;
}

export function newLineUserId(): string {
  return randomUUID();
}

export function newOrderId(): string {
  return "ord_" + randomBytes(9).toString("base64url");
}
