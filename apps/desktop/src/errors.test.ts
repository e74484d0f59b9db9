import { describe, expect, it } from "vitest";
import { errorText } from "./errors";

describe("errorText", () => {
  it.each([
    ["a back-end text, as written", "下载订阅失败：HTTP 404", "下载订阅失败：HTTP 404"],
    ["a padded text, untrimmed", "  核心已退出 \n", "  核心已退出 \n"],
    ["a blank text", " \t\n\u3000", "FALLBACK"],
    ["an empty text", "", "FALLBACK"],
    ["an Error", new Error("请求失败，请稍后重试。"), "请求失败，请稍后重试。"],
    ["an Error with an empty message", new Error(""), ""],
    ["a plain object with a message", { message: "  x " }, "  x "],
    ["an object whose message is not text", { message: 42 }, "FALLBACK"],
    ["an object without a message", { code: 1 }, "FALLBACK"],
    ["null", null, "FALLBACK"],
    ["undefined", undefined, "FALLBACK"],
    ["a number", 7, "FALLBACK"],
  ])("%s", (_, value, expected) => {
    expect(errorText(value, "FALLBACK")).toBe(expected);
  });
});
