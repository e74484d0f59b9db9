import type { Translate } from "../../i18n";
import { exampleEmail, recoveryTexts as x } from "../../account/texts";
import type { AccountState } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { FormField } from "./FormField";
import { codeRule, submitWith } from "./forms";

export interface RecoveryEmailCardProps {
  state: AccountState;
  t: Translate;
  actions: Pick<AccountActions, "setFields" | "sendRecoveryCode" | "verifyRecoveryCode">;
}

/**
 * Two forms: send a code to an address, then verify it. The address field starts empty (it is
 * not filled from the account); the code is verified for the address typed above it.
 */
export function RecoveryEmailCard({ state, t, actions }: RecoveryEmailCardProps) {
  const busy = state.formBusy;
  return (
    <Card class="account-card recovery-card">
      <form class="inline-form" onSubmit={submitWith(actions.sendRecoveryCode)}>
        <FormField
          label={t(x.addressLabel)}
          type="email"
          required
          placeholder={exampleEmail}
          autocomplete="email"
          value={state.recoveryEmail}
          onValue={(recoveryEmail) => actions.setFields({ recoveryEmail })}
        />
        <Button variant="primary" type="submit" disabled={busy}>
          {t(busy ? x.pleaseWait : x.sendCode)}
        </Button>
      </form>
      <form class="inline-form" onSubmit={submitWith(actions.verifyRecoveryCode)}>
        <FormField
          label={t(x.codeLabel)}
          placeholder={t(x.codeHint)}
          {...codeRule}
          value={state.recoveryCode}
          onValue={(recoveryCode) => actions.setFields({ recoveryCode })}
        />
        <Button variant="quiet" type="submit" disabled={busy}>
          {t(x.verify)}
        </Button>
      </form>
    </Card>
  );
}
