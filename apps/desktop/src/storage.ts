// Local settings in the webview's local storage. Every value is a text.

export const storageKeys = {
  autoConnect: "kelo.autoConnect",
  smartSplit: "kelo.smartSplit",
  closeChoice: "kelo.closeChoice",
} as const;

/** The part of `Storage` the page uses; tests hand in a plain map. */
export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Only "true" means on; anything else, or no value, is off. */
export function readAutoConnect(storage: SettingsStorage): boolean {
  return storage.getItem(storageKeys.autoConnect) === "true";
}

/** No value means on (the default); "true" means on; any other text means off. */
export function readSmartSplit(storage: SettingsStorage): boolean {
  const value = storage.getItem(storageKeys.smartSplit);
  return value === null || value === "true";
}

export function writeAutoConnect(storage: SettingsStorage, on: boolean): void {
  storage.setItem(storageKeys.autoConnect, on ? "true" : "false");
}

export function writeSmartSplit(storage: SettingsStorage, on: boolean): void {
  storage.setItem(storageKeys.smartSplit, on ? "true" : "false");
}

/** The remembered close choice as stored; the caller decides what an unknown text means. */
export function readCloseChoice(storage: SettingsStorage): string | null {
  return storage.getItem(storageKeys.closeChoice);
}

export function writeCloseChoice(storage: SettingsStorage, choice: "tray" | "exit"): void {
  storage.setItem(storageKeys.closeChoice, choice);
}
