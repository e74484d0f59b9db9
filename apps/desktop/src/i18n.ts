// The page's two languages. Every screen text is a Chinese and English pair (the table is in
// `texts.ts`); the pair's form for the language is shown, with no fallback from one to the other.
import { useCallback, useLayoutEffect, useState } from "preact/hooks";
import { hasChannel, setWindowTitle } from "./bridge/ipc";

export type Language = "zh" | "en";

/** A screen text in both languages: the Chinese form first, then the English one. */
export type TextPair = readonly [zh: string, en: string];

/** Picks the form of a pair for the page's language; `t(["连接", "Connect"])`. */
export type Translate = (pair: TextPair) => string;

export const languageKey = "kelo.language";

/** The title of the document and of the window, the same in both languages. */
const documentTitle = "Pellix";

/** The part of `Storage` used here; tests hand in a plain map. */
export interface LanguageStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The part of `Navigator` that tells the preferred languages. */
export interface LanguagePreferences {
  readonly languages?: readonly string[];
  readonly language?: string;
}

export function translator(language: Language): Translate {
  return language === "en" ? ([, en]) => en : ([zh]) => zh;
}

/**
 * The language the page starts in: the stored choice when it is exactly "zh" or "en"; otherwise
 * English when the first non-empty preferred language begins with "en" (any letter case), and
 * Chinese in every other case, also when the system names no language at all.
 */
export function initialLanguage(storage: LanguageStorage, preferences: LanguagePreferences): Language {
  const stored = storage.getItem(languageKey);
  if (stored === "zh" || stored === "en") return stored;
  const candidates = [...(preferences.languages ?? []), preferences.language ?? ""];
  const first = candidates.find((entry) => entry !== "");
  return first !== undefined && first.toLowerCase().startsWith("en") ? "en" : "zh";
}

/**
 * Makes `language` the page's language: stores it (so the choice derived at the first start sticks
 * even when the system language changes later), sets the document's language and title, and asks
 * the window to take the same title. The window refuses that request; the refusal is ignored.
 */
export function applyLanguage(language: Language, storage: LanguageStorage, doc: Document): void {
  storage.setItem(languageKey, language);
  doc.documentElement.lang = language === "en" ? "en" : "zh-CN";
  doc.title = documentTitle;
  if (hasChannel()) setWindowTitle(documentTitle).catch(() => {});
}

/**
 * The page's language as root-component state. It is applied once when the page starts and again
 * on every set, also when the value does not change.
 */
export function useLanguage(
  storage: LanguageStorage = window.localStorage,
  preferences: LanguagePreferences = window.navigator,
): [Language, (next: Language) => void] {
  const [language, setLanguageState] = useState<Language>(() => initialLanguage(storage, preferences));
  // Before the first paint, so the entry page's own title never shows.
  useLayoutEffect(() => applyLanguage(language, storage, document), []);
  const setLanguage = useCallback(
    (next: Language) => {
      applyLanguage(next, storage, document);
      setLanguageState(next);
    },
    [storage],
  );
  return [language, setLanguage];
}
