// What the account area's forms share.

/** User names and passwords when registering, binding or resetting: 6 to 20 ASCII letters or digits. */
export const credentialRule = { required: true, minLength: 6, maxLength: 20, pattern: "[A-Za-z0-9]{6,20}" } as const;

/** An e-mail code: at most 6 characters, numeric keyboard, any character accepted. */
export const codeRule = { required: true, maxLength: 6, inputMode: "numeric" } as const;

/**
 * The submit handler of a form: the webview has already validated the fields when this runs,
 * so it only keeps the page from navigating and starts the flow.
 */
export function submitWith(flow: () => Promise<void>) {
  return (event: Event) => {
    event.preventDefault();
    void flow();
  };
}
