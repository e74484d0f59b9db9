import type { Language, Translate } from "../../i18n";
import type { ConnectionState } from "../../connection/state";
import type { AccountState } from "../../account/session";
import type { AccountActions } from "../../account/useAccount";
import { noFigure, noRewardsMark, referralTexts as x } from "../../account/texts";
import { localDateTime } from "../account/SubscriptionPanel";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { submitWith } from "../account/forms";

export interface ReferralViewProps {
  conn: Pick<ConnectionState, "sessionToken">;
  state: AccountState;
  language: Language;
  t: Translate;
  actions: Pick<AccountActions, "setFields" | "bindInviteCode" | "copyInviteMessage">;
}

const INVITE_CODE_LENGTH = 10;

/** The user's invite code, the referral figures, the friend's-code form and the rewards. */
export function ReferralView({ conn, state, language, t, actions }: ReferralViewProps) {
  const account = conn.sessionToken ? state.currentAccount : null;
  const code = account?.referralCode ?? "";
  const stats = state.referralStats;
  const bound = account?.referralBound === true;
  const busy = state.formBusy;
  const figure = (value: number | null | undefined, suffix = "") => (value == null ? noFigure : value + suffix);
  const canBind = account !== null && !bound && !busy && state.inviteCodeInput.trim().length === INVITE_CODE_LENGTH;

  return (
    <section class="referral-view">
      <header class="referral-heading">
        <span class="referral-kicker">{t(x.kicker)}</span>
        <h1 class="referral-title">{t(x.title)}</h1>
        <p class="referral-intro">{t(x.intro)}</p>
      </header>

      <Card class="account-card referral-code-card">
        <div class="referral-code-heading">{t(x.codeHeading)}</div>
        <div class="referral-code">{code || t(x.loading)}</div>
        <Button variant="primary" disabled={!code} onClick={() => void actions.copyInviteMessage()}>
          {t(x.copy)}
        </Button>
        <p class="card-text">{t(x.codeText)}</p>
      </Card>

      <div class="referral-figures">
        {(
          [
            [x.invitedTitle, figure(stats?.invitedCount), x.invitedNote],
            [x.rewardedTitle, figure(stats?.rewardedCount), x.rewardedNote],
            [x.bonusTitle, figure(stats?.totalBonusDays, t(x.days)), x.bonusNote],
          ] as const
        ).map(([title, value, note]) => (
          <Card class="referral-figure">
            <span class="figure-label">{t(title)}</span>
            <span class="referral-figure-value">{value}</span>
            <span class="referral-figure-note">{t(note)}</span>
          </Card>
        ))}
      </div>

      <Card class="account-card referral-bind">
        <div class="referral-bind-text">
          <h2 class="card-title">{t(x.bindTitle)}</h2>
          <p class="card-text">{t(bound ? x.bindBound : x.bindOpen)}</p>
        </div>
        <form class="inline-form" onSubmit={submitWith(actions.bindInviteCode)}>
          <input
            class="form-input invite-input"
            aria-label={t(x.codeField)}
            placeholder={t(x.codeFieldHint)}
            autocomplete="off"
            maxLength={INVITE_CODE_LENGTH}
            disabled={account === null || bound}
            value={state.inviteCodeInput}
            onInput={(event) => {
              const input = event.currentTarget;
              const upper = input.value.toUpperCase();
              // Written back at once so the field shows capitals as they are typed.
              if (upper !== input.value) input.value = upper;
              actions.setFields({ inviteCodeInput: upper });
            }}
          />
          <Button variant="primary" type="submit" disabled={!canBind}>
            {t(bound ? x.bound : busy ? x.binding : x.bind)}
          </Button>
        </form>
      </Card>

      <Card class="account-card referral-rewards">
        <div class="referral-rewards-heading">
          <h2 class="card-title">{t(x.rewardsHeading)}</h2>
          <span class="card-text">{t(x.rewardsLimit)}</span>
        </div>
        {stats && stats.rewards.length > 0 ? (
          <ul class="reward-list">
            {stats.rewards.map((reward) => (
              <li class="reward-row" key={reward.id}>
                <span class="reward-body">
                  <span class="reward-label">{reward.label}</span>
                  <span class="reward-time">{localDateTime(reward.createdAt, language)}</span>
                </span>
                <span class="reward-days">{"+" + reward.bonusDays + t(x.days)}</span>
              </li>
            ))}
          </ul>
        ) : (
          <p class="reward-empty">
            <span class="reward-empty-mark" aria-hidden="true">
              {noRewardsMark}
            </span>
            {t(x.noRewards)}
          </p>
        )}
      </Card>

      <p class="referral-footnote">{t(x.footnote)}</p>
    </section>
  );
}
