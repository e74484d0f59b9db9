import type { Translate } from "../../i18n";
import { exampleEmail, guestBindingTexts as x } from "../../account/texts";
import type { AccountState } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { FormField } from "./FormField";
import { credentialRule, submitWith } from "./forms";

export interface GuestBindingCardProps {
  state: AccountState;
  t: Translate;
  actions: Pick<AccountActions, "setFields" | "bindGuestAccount">;
}

/** A guest may give itself a user name and password (and an e-mail) to sign in elsewhere. */
export function GuestBindingCard({ state, t, actions }: GuestBindingCardProps) {
  return (
    <Card class="account-card guest-binding">
      <h2 class="card-title">{t(x.title)}</h2>
      <p class="card-text">{t(x.text)}</p>
      <form class="account-form" onSubmit={submitWith(actions.bindGuestAccount)}>
        <FormField
          label={t(x.username)}
          placeholder={t(x.credentialHint)}
          autocomplete="username"
          {...credentialRule}
          value={state.formUsername}
          onValue={(formUsername) => actions.setFields({ formUsername })}
        />
        <FormField
          label={t(x.password)}
          type="password"
          placeholder={t(x.credentialHint)}
          autocomplete="new-password"
          {...credentialRule}
          value={state.formPassword}
          onValue={(formPassword) => actions.setFields({ formPassword })}
        />
        <FormField
          label={t(x.email)}
          type="email"
          placeholder={exampleEmail}
          autocomplete="email"
          value={state.formEmail}
          onValue={(formEmail) => actions.setFields({ formEmail })}
        />
        <Button variant="primary" type="submit" class="form-submit" disabled={state.formBusy}>
          {t(state.formBusy ? x.busy : x.submit)}
        </Button>
      </form>
    </Card>
  );
}
