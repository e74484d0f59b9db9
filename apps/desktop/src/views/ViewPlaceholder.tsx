import type { Translate } from "../i18n";
import type { View } from "../connection/state";

/** Stands in for a view whose screen is not built yet. */
export function ViewPlaceholder({ view, t }: { view: View; t: Translate }) {
  const title = {
    connection: t("连接", "Connect"),
    recharge: t("会员", "Membership"),
    referrals: t("推荐", "Invite"),
    account: t("账户", "Account"),
  }[view];
  return (
    <section class="view-placeholder" data-view={view}>
      <h1>{title}</h1>
    </section>
  );
}
