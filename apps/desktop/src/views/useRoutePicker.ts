import type { RefObject } from "preact";
import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";
import { placeRouteList, type ListPlacement } from "./placement";

export interface RoutePickerControl {
  open: boolean;
  /** Where the open list stands; none while closed, or while the button is not on screen. */
  placement: ListPlacement | null;
  /** The holder of the picker button: a press inside it does not count as outside. */
  holderRef: RefObject<HTMLDivElement | null>;
  buttonRef: RefObject<HTMLButtonElement | null>;
  listRef: RefObject<HTMLDivElement | null>;
  toggle(): void;
  close(): void;
}

/**
 * The line picker's open state and the list's placement, kept at the page's root. While open,
 * the list is placed again on every resize of the window and every scroll anywhere in the page,
 * and closed by the Escape key or by a press outside both the button's holder and the list.
 */
export function useRoutePicker(mainRef: RefObject<HTMLElement | null>): RoutePickerControl {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<ListPlacement | null>(null);
  const holderRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    const place = () => {
      const button = buttonRef.current;
      const main = mainRef.current;
      setPlacement(
        button && main && button.isConnected
          ? placeRouteList(button.getBoundingClientRect(), main.getBoundingClientRect(), window.innerWidth)
          : null,
      );
    };
    const onPress = (event: Event) => {
      const target = event.target instanceof Node ? event.target : null;
      if (target && (holderRef.current?.contains(target) || listRef.current?.contains(target))) return;
      setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    place();
    window.addEventListener("resize", place);
    // Capture: scroll events do not bubble, and a scroll in the main area must re-place too.
    document.addEventListener("scroll", place, true);
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", place, true);
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const toggle = useCallback(() => setOpen((was) => !was), []);
  const close = useCallback(() => setOpen(false), []);
  return { open, placement, holderRef, buttonRef, listRef, toggle, close };
}
