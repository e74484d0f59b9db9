import { describe, expect, it } from "vitest";
import { initialConnectionState, pickRouteId, type ConnectionState } from "./state";
import { accountLine, memoryStorage, subLine } from "./testSupport";

describe("pickRouteId", () => {
  const subs = [subLine("a"), subLine("b")];
  const accounts = [accountLine("hk1"), accountLine("jp2")];
  const member = { sessionToken: "tok", isMember: true };
  type Case = [string, Partial<ConnectionState>, string];
  const cases: Case[] = [
    [
      "a chosen subscription line",
      { ...member, subscriptionNodes: subs, accountNodes: accounts, selectedRouteId: "direct:b" },
      "direct:b",
    ],
    ["a chosen subscription line, signed out", { subscriptionNodes: subs, selectedRouteId: "direct:b" }, "direct:b"],
    [
      "member, automatic choice, with a subscription",
      { ...member, subscriptionNodes: subs, accountNodes: accounts },
      "direct:a",
    ],
    [
      "member with an account line chosen",
      { ...member, subscriptionNodes: subs, accountNodes: accounts, selectedRouteId: "jp2" },
      "jp2",
    ],
    [
      "lapsed membership with an account line chosen",
      { sessionToken: "tok", isMember: false, subscriptionNodes: subs, accountNodes: accounts, selectedRouteId: "jp2" },
      "direct:a",
    ],
    ["signed out with an account line chosen", { subscriptionNodes: subs, selectedRouteId: "jp2" }, "direct:a"],
    ["a stale id and no subscription", { ...member, accountNodes: accounts, selectedRouteId: "gone" }, "gone"],
    ["member, automatic, account lines only", { ...member, accountNodes: accounts }, "hk1"],
    ["non-member, automatic, account lines only", { sessionToken: "tok", accountNodes: accounts }, "hk1"],
    ["nothing at all", {}, ""],
  ];
  it.each(cases)("%s", (_, patch, expected) => {
    expect(pickRouteId({ ...initialConnectionState(memoryStorage()), ...patch })).toBe(expected);
  });
});

describe("switches read at start", () => {
  it.each([
    [undefined, true],
    ["true", true],
    ["false", false],
    ["TRUE", false],
    ["", false],
  ])("kelo.smartSplit %j gives smartSplit %s", (stored, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { "kelo.smartSplit": stored });
    expect(initialConnectionState(storage).smartSplit).toBe(expected);
  });

  it.each([
    [undefined, false],
    ["true", true],
    ["false", false],
    ["1", false],
  ])("kelo.autoConnect %j gives autoConnect %s, remembered as at start", (stored, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { "kelo.autoConnect": stored });
    const state = initialConnectionState(storage);
    expect([state.autoConnect, state.autoConnectAtStart]).toEqual([expected, expected]);
  });
});
