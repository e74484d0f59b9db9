import { describe, expect, it } from "vitest";
import { placeRouteList, type Box } from "./placement";

const box = (left: number, top: number, width: number, height: number): Box => ({
  left,
  top,
  width,
  right: left + width,
  bottom: top + height,
});

// The 380 × 690 window: main area between the 56 px title bar and the 58 px navigation.
const main = box(0, 56, 380, 576);
const picker = (top: number, left = 238, width = 120) => box(left, top, width, 34);

describe("placeRouteList", () => {
  it.each([
    // [button top, above?, maxHeight]: room above = top − 64, room below = 632 − (top + 34) − 8.
    ["more room above: opens above, clamped to 320", 416, true, 320],
    ["more room below: opens below", 150, false, 320],
    ["a tie opens below", 56 + 8 + (576 - 34 - 16) / 2, false, 263],
    ["one pixel more above opens above", 56 + 8 + (576 - 34 - 16) / 2 + 1, true, 264],
    ["at the top of the area: below, clamped to 320", 56, false, 320],
  ])("%s", (_name, top, above, maxHeight) => {
    const placed = placeRouteList(picker(top), box(0, 56, 380, 576), 380);
    expect(placed.above).toBe(above);
    expect(placed.maxHeight).toBe(maxHeight);
    expect(placed.top).toBe(above ? top - 6 : top + 34 + 6);
  });

  it("a short main area still gives 96 px", () => {
    expect(placeRouteList(picker(60), box(0, 56, 380, 100), 380)).toMatchObject({ above: false, maxHeight: 96 });
    expect(placeRouteList(picker(300), box(0, 56, 380, 1000), 380).maxHeight).toBe(320);
  });

  it.each([
    ["a 98 px button widens to 190, right edges aligned", 260, 98, 190, 168],
    ["a 120 px button widens to 190, right edges aligned", 238, 120, 190, 168],
    ["a wide button keeps its width", 40, 300, 300, 40],
    ["a button near the left edge keeps the list 8 px in", 0, 98, 190, 8],
    ["a button past the right edge is pulled back inside", 320, 120, 190, 182],
  ])("%s", (_name, left, width, listWidth, listLeft) => {
    const placed = placeRouteList(picker(416, left, width), main, 380);
    expect(placed.width).toBe(listWidth);
    expect(placed.left).toBe(listLeft);
  });

  it("never wider than the window less 8 px a side", () => {
    expect(placeRouteList(picker(416, 0, 500), main, 380)).toMatchObject({ width: 364, left: 8 });
    expect(placeRouteList(picker(416, 0, 120), main, 150)).toMatchObject({ width: 134, left: 8 });
  });
});
