import { useState } from "preact/hooks";
import type { Language, Translate } from "../../i18n";
import type { SubscriptionSummary } from "../../bridge/types";
import { formatDaysLeft, formatTrafficLeft } from "../../format";
import { routesImported, subscriptionTexts as x } from "../../account/texts";
import type { AccountState } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { submitWith } from "./forms";

/** An RFC 3339 time as local date and time by the page's language; a text that is none as it is. */
export function localDateTime(text: string, language: Language): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : new Date(time).toLocaleString(language === "en" ? "en-US" : "zh-CN");
}

export interface SubscriptionPanelProps {
  subscription: SubscriptionSummary;
  state: AccountState;
  language: Language;
  t: Translate;
  actions: Pick<AccountActions, "setFields" | "submitSubscription" | "dropSubscription">;
}

/** The imported subscription behind a disclosure, closed whenever the view is built again. */
export function SubscriptionPanel({ subscription, state, language, t, actions }: SubscriptionPanelProps) {
  const [open, setOpen] = useState(false);
  const stored = subscription.configured;
  const summary = stored ? t(routesImported(subscription.nodes.length)) : t(x.summaryEmpty);
  const busy = state.formBusy;

  return (
    <Card class={open ? "account-card subscription-panel is-open" : "account-card subscription-panel"}>
      <button type="button" class="disclosure" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="disclosure-body">
          <span class="card-title">{t(x.title)}</span>
          <span class="disclosure-summary">{summary}</span>
        </span>
        <span class="disclosure-mark" aria-hidden="true">
          ⌄
        </span>
      </button>
      {open && (
        <div class="subscription-content">
          <form class="inline-form subscription-form" onSubmit={submitWith(actions.submitSubscription)}>
            <input
              class="form-input"
              type="url"
              required
              autocomplete="off"
              aria-label={t(x.linkName)}
              placeholder={t(x.linkHint)}
              value={state.subscriptionUrlInput}
              onInput={(event) => actions.setFields({ subscriptionUrlInput: event.currentTarget.value })}
            />
            <Button variant="primary" type="submit" disabled={busy}>
              {t(busy ? x.importing : x.importButton)}
            </Button>
          </form>
          {stored ? (
            <div class="subscription-status">
              <div class="subscription-status-head">
                <div class="subscription-status-body">
                  <div class="subscription-status-title">{summary}</div>
                  <div class="subscription-status-line">
                    {subscription.host}
                    {subscription.updatedAt ? " · " + localDateTime(subscription.updatedAt, language) : ""}
                  </div>
                </div>
                <Button variant="quiet" disabled={busy} onClick={() => void actions.dropSubscription()}>
                  {t(x.remove)}
                </Button>
              </div>
              <div class="subscription-figures">
                <div class="subscription-figure">
                  <span class="figure-label">{t(x.trafficLeft)}</span>
                  <span class="figure-value">
                    {subscription.traffic ? formatTrafficLeft(subscription.traffic) : t(x.notProvided)}
                  </span>
                </div>
                <div class="subscription-figure">
                  <span class="figure-label">{t(x.daysLeft)}</span>
                  <span class="figure-value">{formatDaysLeft(subscription.expireAt)}</span>
                </div>
              </div>
            </div>
          ) : (
            <p class="subscription-empty">{t(x.nothingStored)}</p>
          )}
          <p class="subscription-footer">{t(x.footer)}</p>
        </div>
      )}
    </Card>
  );
}
