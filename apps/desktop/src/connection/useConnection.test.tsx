import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useConnection, type Connection, type UseConnectionOptions } from "./useConnection";
import { fakeBridge, memoryStorage, subLine } from "./testSupport";

let root: HTMLElement | undefined;
afterEach(() => {
  if (root) act(() => render(null, root!));
  root?.remove();
  root = undefined;
  delete window.__PELLIX_INTERNALS__;
});

/** Lets every pending answer and its follow-ups run. */
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

/** Mounts a component that calls the hook once, and gives the latest value it returned. */
function mount(options: UseConnectionOptions) {
  let latest: Connection | undefined;
  function Probe() {
    latest = useConnection(options);
    return <p>{latest.state.vpnConnected ? "on" : "off"}</p>;
  }
  root = document.createElement("div");
  document.body.append(root);
  act(() => render(<Probe />, root!));
  return { current: () => latest!, text: () => root!.textContent };
}

describe("useConnection", () => {
  it("runs the start-up requests and the session check at mount and renders from the state", async () => {
    const bridge = fakeBridge();
    bridge.getSubscription.mockResolvedValueOnce({
      configured: true,
      host: "h",
      updatedAt: null,
      nodes: [subLine("a")],
      traffic: null,
      expireAt: null,
    });
    const restoreSession = vi.fn(async (store: Connection["store"]) => store.set({ sessionToken: "tok" }));
    const view = mount({ bridge, storage: memoryStorage(), restoreSession });
    await settle();
    expect(view.current().state).toMatchObject({
      sessionToken: "tok",
      selectedRouteId: "direct:a",
      statusKnown: true,
      startupDataLoaded: true,
    });
    expect(restoreSession).toHaveBeenCalledTimes(1);

    const actions = view.current().actions;
    await act(() => actions.togglePower());
    expect(bridge.connect).toHaveBeenCalledWith("direct:a", true, "tok", []);
    expect(view.text()).toBe("on");
    expect(view.current().actions).toBe(actions);
  });

  it("opens the close dialog on the framework's close-requested event, until unmounted", async () => {
    let handler: ((payload: unknown) => void) | undefined;
    const unlisten = vi.fn(async () => {});
    window.__PELLIX_INTERNALS__ = {
      invoke: vi.fn(async () => null),
      listen: vi.fn(async (event: string, fn: (payload: unknown) => void) => {
        if (event === "close-requested") handler = fn;
        return 7;
      }),
      unlisten,
    };
    const view = mount({ bridge: fakeBridge(), storage: memoryStorage() });
    await settle();
    act(() => handler!(null));
    expect(view.current().state.closeDialogOpen).toBe(true);
    act(() => render(null, root!));
    expect(unlisten).toHaveBeenCalledWith("close-requested", 7);
  });
});
