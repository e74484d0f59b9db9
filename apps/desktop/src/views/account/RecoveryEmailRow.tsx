import type { Translate } from "../../i18n";
import type { Account } from "../../account/types";
import { recoveryTexts as x } from "../../account/texts";
import { Card } from "../ui/Card";
import { Row } from "../ui/Row";

/** The recovery address of an account that is not a guest, and whether it is verified. */
export function RecoveryEmailRow({ account, t }: { account: Account; t: Translate }) {
  const verified = account.emailVerified;
  return (
    <Card class="account-card recovery-row">
      <Row title={t(x.rowTitle)} text={account.email || t(x.notLinked)}>
        <span class={verified ? "recovery-state is-verified" : "recovery-state"}>
          {t(verified ? x.verified : x.pending)}
        </span>
      </Row>
    </Card>
  );
}
