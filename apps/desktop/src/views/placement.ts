// Where the open line list stands. It is drawn over everything in the window, so it is placed
// in window pixels against the picker button and the main area, not laid out inside either.

/** The parts of a `DOMRect` the placement reads. */
export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
}

export interface ListPlacement {
  /** With `above`, the list's bottom edge; otherwise its top edge. */
  top: number;
  left: number;
  width: number;
  maxHeight: number;
  above: boolean;
}

const GAP = 6;
const MARGIN = 8;
const MIN_HEIGHT = 96;
const MAX_HEIGHT = 320;
const MIN_WIDTH = 190;

/**
 * Opens towards the side with more room inside the main area (a tie opens below), with a height
 * limit of 96..320 px; at least 190 px wide and never wider than the window less 8 px a side; its
 * right edge on the button's while that fits.
 */
export function placeRouteList(button: Box, main: Box, windowWidth: number): ListPlacement {
  const below = Math.max(0, main.bottom - button.bottom - MARGIN);
  const above = Math.max(0, button.top - main.top - MARGIN);
  const opensAbove = above > below;
  const maxHeight = Math.max(MIN_HEIGHT, Math.min(MAX_HEIGHT, opensAbove ? above : below));
  const width = Math.min(Math.max(MIN_WIDTH, button.width), windowWidth - 2 * MARGIN);
  const left = Math.max(MARGIN, Math.min(windowWidth - width - MARGIN, button.right - width));
  const top = opensAbove ? button.top - GAP : button.bottom + GAP;
  return { top, left, width, maxHeight, above: opensAbove };
}
