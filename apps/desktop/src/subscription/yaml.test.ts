import { describe, expect, it } from "vitest";
import { readYamlDocument } from "./yaml";

const valueOf = (scalar: string) => {
  const read = readYamlDocument(`v: ${scalar}\n`);
  return read === null ? "unreadable" : (read.value as { v: unknown }).v;
};

describe("plain scalars follow the JSON schema only", () => {
  const cases: Array<[string, unknown]> = [
    ["null", null],
    ["true", true],
    ["false", false],
    ["0", 0],
    ["-12", -12],
    ["1.5", 1.5],
    ["1.", 1],
    ["-0.5e-3", -0.0005],
    ["1e3", 1000],
    ["1E+3", 1000],
    // Core-schema and YAML 1.1 forms stay texts.
    ["yes", "yes"],
    ["on", "on"],
    ["~", "~"],
    ["Null", "Null"],
    ["NULL", "NULL"],
    ["TRUE", "TRUE"],
    ["True", "True"],
    ["0x10", "0x10"],
    ["0o7", "0o7"],
    ["012", "012"],
    ["+1", "+1"],
    ["1_000", "1_000"],
    [".5", ".5"],
    [".inf", ".inf"],
    [".nan", ".nan"],
    ["2001-12-14", "2001-12-14"],
    ["2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"],
    ["12:30:45", "12:30:45"],
    // Quoted scalars are always texts.
    ['"true"', "true"],
    ["'12'", "12"],
    ['"null"', "null"],
    // An empty value is a text too: the failsafe schema has no empty null.
    ["", ""],
  ];
  it.each(cases)("%j", (scalar, expected) => {
    expect(valueOf(scalar)).toStrictEqual(expected);
  });
});

describe("documents", () => {
  it("keeps << as a plain key instead of merging", () => {
    const read = readYamlDocument("base: &b {x: 1}\nitem:\n  <<: *b\n  y: 2\n");
    expect(read?.value).toStrictEqual({ base: { x: 1 }, item: { "<<": { x: 1 }, y: 2 } });
  });

  it("keeps __proto__ as an own member", () => {
    const value = readYamlDocument("__proto__: {polluted: true}\n")?.value as object;
    expect(Object.keys(value)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
  });

  const unreadable: Array<[string, string]> = [
    ["a key repeated in one mapping", "a: 1\nb: 2\na: 3\n"],
    ["a key repeated in a flow mapping", "p: [{a: 1, a: 1}]\n"],
    ["a second document", "---\na: 1\n---\nb: 2\n"],
    ["a second, empty document", "a: 1\n---\n"],
    ["an empty stream", "# nothing\n"],
    ["an explicit merge tag", "a: {b: 1}\nc:\n  !!merge <<: {d: 1}\n"],
    ["an explicit time stamp", "a: !!timestamp 2001-12-14\n"],
    ["an unknown local tag", "a: !vault abc\n"],
    ["a complex key", "? [a, b]\n: c\n"],
    ["a syntax error", "a: [1, 2\n"],
  ];
  it.each(unreadable)("refuses %s", (_, text) => {
    expect(readYamlDocument(text)).toBeNull();
  });

  it("reads one document with explicit markers", () => {
    expect(readYamlDocument("%YAML 1.2\n---\na: 1\n...\n")?.value).toStrictEqual({ a: 1 });
  });
});
