import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";

export interface FormFieldProps {
  label: string;
  value: string;
  onValue: (value: string) => void;
  type?: "text" | "email" | "password" | "url";
  placeholder?: string;
  autocomplete?: string;
  required?: boolean;
  minLength?: number;
  maxLength?: number;
  pattern?: string;
  inputMode?: "numeric" | "text";
  /** Something drawn beside the input, such as the resend button. */
  aside?: ComponentChildren;
}

/**
 * A labelled input. The rules (required, pattern, lengths, type) are the input's own attributes,
 * so the webview's form validation checks them and stops the submit with its own prompt.
 */
export function FormField({ label, value, onValue, aside, type = "text", inputMode, ...rules }: FormFieldProps) {
  // The label names the input alone, so a button beside it stays out of the input's name.
  const id = useId();
  return (
    <div class="form-field">
      <label class="form-field-label" for={id}>
        {label}
      </label>
      <span class="form-field-line">
        <input
          {...rules}
          id={id}
          // Preact types each input type separately; a type chosen at run time fits none of them.
          type={type as "text"}
          inputMode={inputMode}
          class="form-input"
          value={value}
          onInput={(event) => onValue(event.currentTarget.value)}
        />
        {aside}
      </span>
    </div>
  );
}
