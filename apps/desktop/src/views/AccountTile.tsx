import type { Translate } from "../i18n";
import type { ConnectionState, View } from "../connection/state";
import { Badge } from "./ui/Badge";
import { Card } from "./ui/Card";
import { accountTileContent, type TileAccount } from "./screenState";

export interface AccountTileProps {
  state: Pick<ConnectionState, "sessionToken" | "isMember">;
  account: TileAccount | null;
  t: Translate;
  onOpen: (view: View) => void;
}

/** The account's state at a glance, with a link to the account or the membership view. */
export function AccountTile({ state, account, t, onOpen }: AccountTileProps) {
  const content = accountTileContent(state, account);
  return (
    <Card class="tile account-tile">
      <div class="tile-heading account-tile-heading">
        <span>{t(content.heading)}</span>
        <Badge tone={content.badgeTone}>{t(content.badge)}</Badge>
      </div>
      <div class="tile-text">{t(content.text)}</div>
      <button type="button" class="account-tile-link" onClick={() => onOpen(content.target)}>
        {t(content.link) + " →"}
      </button>
    </Card>
  );
}
