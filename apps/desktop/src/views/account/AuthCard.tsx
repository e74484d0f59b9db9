import type { Translate } from "../../i18n";
import { authCardTexts as x, exampleEmail } from "../../account/texts";
import type { AccountState, AuthView } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { FormField } from "./FormField";
import { codeRule, credentialRule, submitWith } from "./forms";

export interface AuthCardProps {
  state: AccountState;
  /** The notice bar's texts, shown again under the fields. */
  error: string;
  notice: string;
  t: Translate;
  actions: Pick<AccountActions, "setFields" | "submitAuth" | "switchAuthView">;
}

/** The sign-in card, shown while signed out: sign in, register, ask for a reset code, reset. */
export function AuthCard({ state, error, notice, t, actions }: AuthCardProps) {
  const view = state.authView;
  const texts = x.views[view];
  const is = (...views: AuthView[]) => views.includes(view);
  const link = (label: (typeof x)["toLogin"], target: AuthView) => (
    <button type="button" class="auth-link" onClick={() => actions.switchAuthView(target)}>
      {t(label)}
    </button>
  );
  const set = actions.setFields;

  return (
    <Card class="account-card auth-card">
      <div class="auth-heading">
        <span class="auth-mark" aria-hidden="true">
          <img src="/pellix-mark.svg" alt="" width="22" height="22" />
        </span>
        <div>
          <h2 class="card-title">{t(texts.title)}</h2>
          <p class="card-text">{t(texts.subtitle)}</p>
        </div>
      </div>
      {/* A new form per view, so the browser's validation state never carries over. */}
      <form key={view} class="account-form" onSubmit={submitWith(actions.submitAuth)}>
        {is("login") && (
          <FormField
            label={t(x.loginName)}
            placeholder={t(x.loginNameHint)}
            autocomplete="username"
            required
            maxLength={254}
            value={state.formUsername}
            onValue={(formUsername) => set({ formUsername })}
          />
        )}
        {is("register") && (
          <FormField
            label={t(x.username)}
            placeholder={t(x.credentialHint)}
            autocomplete="username"
            {...credentialRule}
            value={state.formUsername}
            onValue={(formUsername) => set({ formUsername })}
          />
        )}
        {is("register") && (
          <FormField
            label={t(x.registerEmail)}
            type="email"
            placeholder={t(x.registerEmailHint)}
            autocomplete="email"
            value={state.formEmail}
            onValue={(formEmail) => set({ formEmail })}
          />
        )}
        {is("forgot", "reset") && (
          <FormField
            label={t(x.email)}
            type="email"
            required
            placeholder={exampleEmail}
            autocomplete="email"
            value={state.formEmail}
            onValue={(formEmail) => set({ formEmail })}
          />
        )}
        {is("login") && (
          <FormField
            label={t(x.password)}
            type="password"
            required
            placeholder={t(x.passwordHint)}
            autocomplete="current-password"
            value={state.formPassword}
            onValue={(formPassword) => set({ formPassword })}
          />
        )}
        {is("register", "reset") && (
          <FormField
            label={t(is("reset") ? x.newPassword : x.password)}
            type="password"
            placeholder={t(x.credentialHint)}
            autocomplete="new-password"
            {...credentialRule}
            value={state.formPassword}
            onValue={(formPassword) => set({ formPassword })}
          />
        )}
        {is("reset") && (
          <FormField
            label={t(x.code)}
            placeholder={t(x.codeHint)}
            {...codeRule}
            value={state.formCode}
            onValue={(formCode) => set({ formCode })}
            aside={
              <Button variant="quiet" onClick={() => actions.switchAuthView("forgot")}>
                {t(x.resend)}
              </Button>
            }
          />
        )}
        {error !== "" && <p class="auth-error">{error}</p>}
        {notice !== "" && <p class="auth-notice">{notice}</p>}
        <Button variant="primary" type="submit" class="form-submit" disabled={state.formBusy}>
          {t(state.formBusy ? x.pleaseWait : texts.submit)}
        </Button>
      </form>
      <div class="auth-links">
        {is("login") && link(x.toRegister, "register")}
        {is("login") && link(x.toForgot, "forgot")}
        {is("register", "forgot", "reset") && link(x.toLogin, "login")}
        {is("register") && link(x.haveAccount, "login")}
      </div>
    </Card>
  );
}
