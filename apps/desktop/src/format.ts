// Text forms of money, traffic and time left. Chinese conventions in both page languages.
import type { SubscriptionTraffic } from "./bridge/types";

const texts = {
  notProvided: "未提供",
  expired: "已到期",
  daysSuffix: " 天",
} as const;

const moneyFormats = new Map<string, Intl.NumberFormat | null>();

function moneyFormat(code: string): Intl.NumberFormat | null {
  let format = moneyFormats.get(code);
  if (format === undefined) {
    try {
      format = new Intl.NumberFormat("zh-CN", { style: "currency", currency: code });
    } catch {
      format = null; // not a currency code the locale data knows
    }
    moneyFormats.set(code, format);
  }
  return format;
}

/**
 * `amount` minor units (÷ 100) as zh-CN currency text for the code in capitals, with the locale's
 * symbol and decimals: ¥6.90 for 690 "cny". A code the locale does not know shows the number
 * with two decimals and the code, rather than failing.
 */
export function formatMoney(amount: number, currency: string): string {
  const code = currency.toUpperCase();
  const format = moneyFormat(code);
  return format ? format.format(amount / 100) : `${(amount / 100).toFixed(2)} ${code}`.trim();
}

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;

/** Total less upload and download, never below 0: "1.00 GB" from 1024³ bytes, else whole "MB". */
export function formatTrafficLeft(traffic: SubscriptionTraffic): string {
  const left = Math.max(0, traffic.totalBytes - traffic.uploadBytes - traffic.downloadBytes);
  if (left / GiB >= 1) return (left / GiB).toFixed(2) + " GB";
  return Math.round(left / MiB) + " MB";
}

const DAY_MS = 86_400_000;

/** Days until `expireAt` (Unix seconds), rounded up; "已到期" when past, "未提供" without one. */
export function formatDaysLeft(expireAt: number | null | undefined, now: number = Date.now()): string {
  if (!expireAt) return texts.notProvided;
  const left = expireAt * 1000 - now;
  if (left <= 0) return texts.expired;
  return Math.ceil(left / DAY_MS) + texts.daysSuffix;
}
