import { describe, expect, it } from "vitest";
import { formatDaysLeft, formatMoney, formatTrafficLeft } from "./format";

describe("formatMoney", () => {
  it.each([
    [690, "cny", "¥6.90"],
    [14900, "CNY", "¥149.00"],
    [99, "cny", "¥0.99"],
    [499, "usd", "US$4.99"],
    [1000, "jpy", "JP¥10"],
    [1234, "not-a-code", "12.34 NOT-A-CODE"],
  ])("%d %s → %s", (amount, currency, text) => {
    expect(formatMoney(amount, currency)).toBe(text);
  });
});

describe("formatTrafficLeft", () => {
  const GiB = 1024 ** 3;
  it.each([
    ["exactly 1024³ left", { totalBytes: GiB, uploadBytes: 0, downloadBytes: 0 }, "1.00 GB"],
    ["one byte less", { totalBytes: GiB - 1, uploadBytes: 0, downloadBytes: 0 }, "1024 MB"],
    [
      "upload and download both count",
      { totalBytes: 3 * GiB, uploadBytes: GiB / 2, downloadBytes: GiB / 4 },
      "2.25 GB",
    ],
    ["more used than the total", { totalBytes: 10, uploadBytes: 20, downloadBytes: 30 }, "0 MB"],
    ["half a MiB rounds up", { totalBytes: 1024 * 512, uploadBytes: 0, downloadBytes: 0 }, "1 MB"],
  ])("%s", (_, traffic, text) => {
    expect(formatTrafficLeft(traffic)).toBe(text);
  });
});

describe("formatDaysLeft", () => {
  const now = Date.parse("2026-05-01T00:00:00Z");
  const seconds = now / 1000;
  it.each([
    ["one second ahead", seconds + 1, "1 天"],
    ["exactly one day ahead", seconds + 86_400, "1 天"],
    ["a day and a second", seconds + 86_401, "2 天"],
    ["now", seconds, "已到期"],
    ["in the past", seconds - 60, "已到期"],
    ["none", null, "未提供"],
    ["zero", 0, "未提供"],
  ])("%s", (_, expireAt, text) => {
    expect(formatDaysLeft(expireAt, now)).toBe(text);
  });
});
