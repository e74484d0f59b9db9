import type { ButtonHTMLAttributes, ComponentChildren } from "preact";

/**
 * primary: filled green, white text (form submits, the pay button, the close dialog's confirm);
 * quiet: white with a light border (sign-out, remove, resend, verify, cancel);
 * outline: white with a green text (the line test).
 */
export type ButtonVariant = "primary" | "quiet" | "outline";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "class" | "className"> {
  variant: ButtonVariant;
  class?: string;
  children?: ComponentChildren;
}

export function Button({ variant, class: extra, type = "button", children, ...rest }: ButtonProps) {
  const classes = "ui-button ui-button-" + variant + (extra ? " " + extra : "");
  return (
    <button {...rest} type={type} class={classes}>
      {children}
    </button>
  );
}
