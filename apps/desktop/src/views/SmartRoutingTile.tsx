import type { Translate } from "../i18n";
import { connectionTexts as c } from "../texts";
import { Card } from "./ui/Card";
import { Row } from "./ui/Row";
import { Switch } from "./ui/Switch";

export interface SmartRoutingTileProps {
  smartSplit: boolean;
  /** The whole row (no account tile beside it): text and switch on one line. */
  wide: boolean;
  t: Translate;
  onToggle: () => void;
}

/** Smart routing on or off; the switch is never disabled. */
export function SmartRoutingTile({ smartSplit, wide, t, onToggle }: SmartRoutingTileProps) {
  const title = t(c.smartRouting);
  const text = t(smartSplit ? c.smartRoutingOn : c.smartRoutingOff);
  const control = <Switch checked={smartSplit} label={title} onToggle={onToggle} />;
  return (
    <Card class={wide ? "tile smart-tile is-wide" : "tile smart-tile"}>
      {wide ? (
        <Row title={title} text={text}>
          {control}
        </Row>
      ) : (
        // Half the row leaves the text no room beside the switch ("Domestic traffic direct"
        // would wrap), so the switch stands at the heading's right and the text has the width.
        <>
          <div class="tile-heading smart-tile-heading">
            <span>{title}</span>
            {control}
          </div>
          <div class="tile-foot">
            <span class="tile-text">{text}</span>
          </div>
        </>
      )}
    </Card>
  );
}
