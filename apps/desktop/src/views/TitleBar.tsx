// The page's own title bar: the window has no native frame. The bar carries `data-drag-region`,
// which the native init script turns into a window move on a primary-button press; presses on
// the buttons are excluded there, so the buttons need no marking of their own.
import { frameTexts } from "../texts";

/** The one bridge method the bar uses; `window.kelo` is absent outside the application. */
interface Minimizer {
  minimize(): Promise<unknown>;
}

function minimizeWindow(): void {
  // A failed minimize shows nothing.
  (window as { kelo?: Minimizer }).kelo?.minimize().catch(() => {});
}

export interface TitleBarProps {
  /** The close button asks the close flow; the window is never closed from here directly. */
  onClose: () => void;
}

export function TitleBar({ onClose }: TitleBarProps) {
  return (
    <header class="titlebar" data-drag-region>
      <div class="titlebar-brand">
        <span class="titlebar-mark">
          <img src="/pellix-mark.svg" alt="" draggable={false} />
        </span>
        <span class="titlebar-name">{frameTexts.brand}</span>
      </div>
      <div class="titlebar-buttons">
        <button
          type="button"
          class="titlebar-button titlebar-minimize"
          aria-label={frameTexts.minimize}
          onClick={minimizeWindow}
        >
          {"\u2212"}
        </button>
        <button type="button" class="titlebar-button titlebar-close" aria-label={frameTexts.close} onClick={onClose}>
          {"\u00d7"}
        </button>
      </div>
    </header>
  );
}
