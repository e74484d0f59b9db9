import { afterEach, describe, expect, it, vi } from "vitest";
import { applyLanguage, initialLanguage, languageKey, translator, type LanguageStorage } from "./i18n";
import { unhandledRejectionsDuring } from "./views/testing";

function memoryStorage(entries: Record<string, string> = {}): LanguageStorage & { map: Map<string, string> } {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
  };
}

describe("initialLanguage", () => {
  it.each([
    [
      "stored zh wins over an English system",
      { [languageKey]: "zh" },
      { languages: ["en-US"], language: "en-US" },
      "zh",
    ],
    [
      "stored en wins over a Chinese system",
      { [languageKey]: "en" },
      { languages: ["zh-CN"], language: "zh-CN" },
      "en",
    ],
    ["stored EN in capitals is ignored", { [languageKey]: "EN" }, { languages: ["fr-FR"], language: "fr-FR" }, "zh"],
    ["stored text with spaces is ignored", { [languageKey]: " en" }, { languages: ["en-GB"] }, "en"],
    ["American English first", {}, { languages: ["en-US", "zh-CN"], language: "en-US" }, "en"],
    ["English in capitals", {}, { languages: ["EN-gb"] }, "en"],
    ["French first, English second", {}, { languages: ["fr-FR", "en-US"], language: "fr-FR" }, "zh"],
    ["empty entries are skipped", {}, { languages: ["", "en"], language: "zh-CN" }, "en"],
    ["the single language follows the list", {}, { languages: [], language: "en-AU" }, "en"],
    ["no preferred language at all", {}, { languages: [], language: "" }, "zh"],
    ["nothing reported", {}, {}, "zh"],
  ] as const)("%s", (_name, stored, preferences, expected) => {
    expect(initialLanguage(memoryStorage(stored), preferences)).toBe(expected);
  });
});

describe("translator", () => {
  it("shows the English text for en and the Chinese one otherwise, with no fallback", () => {
    expect(translator("en")(["连接", "Connect"])).toBe("Connect");
    expect(translator("zh")(["连接", "Connect"])).toBe("连接");
    expect(translator("en")(["连接", ""])).toBe("");
  });
});

describe("applyLanguage", () => {
  afterEach(() => {
    delete window.__PELLIX_INTERNALS__;
  });

  it.each([
    ["en", "en"],
    ["zh", "zh-CN"],
  ] as const)("%s: stores the choice, sets the document language and the title", (language, documentLang) => {
    const storage = memoryStorage({ [languageKey]: "other" });
    document.title = "something else";
    applyLanguage(language, storage, document);
    expect(storage.map.get(languageKey)).toBe(language);
    expect(document.documentElement.lang).toBe(documentLang);
    expect(document.title).toBe("Pellix");
  });

  it("asks the window to retitle inside the application and ignores the refusal", async () => {
    // Not a vi.fn: a spy subscribes to the promise it returns, which would hide an unhandled one.
    const calls: unknown[][] = [];
    const invoke = (...args: unknown[]) => {
      calls.push(args);
      return Promise.reject("not allowed");
    };
    window.__PELLIX_INTERNALS__ = { invoke, listen: vi.fn(), unlisten: vi.fn() };
    const unhandled = await unhandledRejectionsDuring(() => applyLanguage("en", memoryStorage(), document));
    expect(calls).toEqual([["plugin:window|set_title", { label: "main", value: "Pellix" }]]);
    expect(unhandled).toEqual([]);
  });
});
