import { frameTexts } from "../../texts";

export interface NoticeBarProps {
  notice: string;
  error: string;
  /** Floating over the connection screen's band; otherwise the first block of the view. */
  floating: boolean;
  /** The "×" button: clears both texts. */
  onDismiss: () => void;
}

/** Shows the error when there is one, else the notice; nothing while both are empty. */
export function NoticeBar({ notice, error, floating, onDismiss }: NoticeBarProps) {
  const isError = error !== "";
  const text = isError ? error : notice;
  if (text === "") return null;
  const classes = "notice-bar" + (isError ? " is-error" : " is-notice") + (floating ? " is-floating" : "");
  return (
    <div class={classes} role={isError ? "alert" : "status"}>
      <span class="notice-bar-text">{text}</span>
      <button type="button" class="notice-bar-close" aria-label={frameTexts.dismissNotice} onClick={onDismiss}>
        {"\u00d7"}
      </button>
    </div>
  );
}
