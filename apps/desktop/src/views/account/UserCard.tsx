import type { Translate } from "../../i18n";
import type { Account } from "../../account/types";
import { userCardTexts as x } from "../../account/texts";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";

/** The first character, upper-cased, of the user name, else the e-mail, else "K". */
export function avatarLetter(account: Account): string {
  const source = account.username || account.email;
  return source ? [...source][0]!.toUpperCase() : "K";
}

export function userName(account: Account, t: Translate): string {
  if (account.isGuest) return t(x.guestName);
  return account.username || account.email || t(x.accountName);
}

export function userDetail(account: Account, t: Translate): string {
  if (account.isGuest) return t(x.guestIdPrefix) + account.id.slice(0, 12) + t(x.guestIdSuffix);
  if (account.emailVerified) return t(x.emailVerified);
  return account.email ? t(x.emailPending) : t(x.noEmail);
}

/** The signed-in account: avatar, name, detail, and sign-out for accounts that are not guests. */
export function UserCard({ account, t, onSignOut }: { account: Account; t: Translate; onSignOut: () => void }) {
  return (
    <Card class="account-card user-card">
      <span class="user-avatar" aria-hidden="true">
        {avatarLetter(account)}
      </span>
      <div class="user-body">
        <div class="user-name">{userName(account, t)}</div>
        <div class="user-detail">{userDetail(account, t)}</div>
      </div>
      {!account.isGuest && (
        <Button variant="quiet" onClick={onSignOut}>
          {t(x.signOut)}
        </Button>
      )}
    </Card>
  );
}
