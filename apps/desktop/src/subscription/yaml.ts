import { FAILSAFE_SCHEMA, NOT_RESOLVED, defineScalarTag, load, type Schema } from "js-yaml";

// Plain scalars resolve by the YAML 1.2 JSON schema and nothing else: "~",
// "Null", "TRUE", "yes", "0x10", "1_000" or ".5" stay texts. Built on the
// failsafe schema so that no core-schema form, time stamp or merge key can
// slip in; an unknown tag (`!!merge`, `!!timestamp`, `!!binary`, `!foo`) is
// an error, which leaves the whole document unreadable.
const INT = /^-?(?:0|[1-9][0-9]*)$/;
const FLOAT = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?$/;
const NUMBER_FIRST_CHARS = ["-", ..."0123456789"];

const nullTag = defineScalarTag<null>("tag:yaml.org,2002:null", {
  implicit: true,
  implicitFirstChars: ["n"],
  resolve: (source) => (source === "null" ? null : NOT_RESOLVED),
  identify: () => false,
});

const boolTag = defineScalarTag<boolean>("tag:yaml.org,2002:bool", {
  implicit: true,
  implicitFirstChars: ["t", "f"],
  resolve: (source) => (source === "true" ? true : source === "false" ? false : NOT_RESOLVED),
  identify: () => false,
});

const intTag = defineScalarTag<number>("tag:yaml.org,2002:int", {
  implicit: true,
  implicitFirstChars: NUMBER_FIRST_CHARS,
  resolve: (source) => (INT.test(source) ? Number(source) : NOT_RESOLVED),
  identify: () => false,
});

// The float pattern also matches integers; the int tag comes first and wins.
const floatTag = defineScalarTag<number>("tag:yaml.org,2002:float", {
  implicit: true,
  implicitFirstChars: NUMBER_FIRST_CHARS,
  resolve: (source) => (FLOAT.test(source) ? Number(source) : NOT_RESOLVED),
  identify: () => false,
});

export const yamlJsonSchema: Schema = FAILSAFE_SCHEMA.withTags(nullTag, boolTag, intTag, floatTag);

/**
 * Reads `text` as exactly one YAML document. Mappings become plain objects
 * (keys as texts, in document order but for index-like keys, as in any JS
 * object). Returns null when the text is not readable: a syntax error, an
 * empty stream, a second document, a key repeated within a mapping, a
 * complex key or an unknown tag.
 */
export function readYamlDocument(text: string): { value: unknown } | null {
  try {
    // js-yaml refuses repeated keys unless `json` is set, and refuses a
    // stream of more than one document in `load`.
    return { value: load(text, { schema: yamlJsonSchema }) };
  } catch {
    return null;
  }
}
