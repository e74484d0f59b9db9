// The field rules, the same the page's form fields enforce, checked again here because a client
// may skip them.

/** User names and passwords: 6 to 20 ASCII letters or digits. */
export function isValidCredential(text: string): boolean {
  return /^[A-Za-z0-9]{6,20}$/.test(text);
}

// A "valid e-mail address" as HTML's e-mail input defines it, so that whatever the page's field
// accepts is accepted here, and nothing more.
const EMAIL =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export function isValidEmail(text: string): boolean {
  return text.length <= 254 && EMAIL.test(text);
}
