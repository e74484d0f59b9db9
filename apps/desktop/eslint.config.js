// ESLint for the page: the recommended JavaScript and type-aware TypeScript rules, and the hooks rules
// (Preact's hooks follow React's: called in the same order on every render). Layout is Prettier's job.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "native/", "resources/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: {
      globals: { ...globals.browser },
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      // The page's effects run on the values they name on purpose (a picker object that is new on
      // every render, a store read once at mount); listing every capture would re-run them.
      "react-hooks/exhaustive-deps": "off",
      // A promise nobody awaits loses its rejection; a promise passed where a plain callback is
      // expected (an event handler) is the common exception, so only the first is checked.
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["src/**/*.test.{ts,tsx}", "src/**/testSupport.ts"],
    rules: {
      // act() runs a synchronous callback at once; the thenable it gives back only matters for
      // asynchronous ones, which the tests await.
      "@typescript-eslint/no-floating-promises": "off",
      // useLocalService is a test fixture named like a hook, not a hook.
      "react-hooks/rules-of-hooks": "off",
      // The test service's control answers are whatever JSON each control gives back.
      "@typescript-eslint/no-explicit-any": "off",
    },
  },
  {
    files: ["eslint.config.js", "icons/*.mjs"],
    languageOptions: { globals: { ...globals.node } },
  },
);
