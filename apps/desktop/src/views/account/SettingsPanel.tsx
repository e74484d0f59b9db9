import type { Language, Translate } from "../../i18n";
import { languageOptions, settingsTexts as x } from "../../account/texts";
import { Card } from "../ui/Card";
import { Row } from "../ui/Row";
import { Switch } from "../ui/Switch";

export interface SettingsPanelProps {
  startupEnabled: boolean;
  startupBusy: boolean;
  autoConnect: boolean;
  language: Language;
  t: Translate;
  onStartup: (enabled: boolean) => void;
  onAutoConnect: (on: boolean) => void;
  onLanguage: (language: Language) => void;
}

/** Launch at log-on, automatic connection and the language. */
export function SettingsPanel(props: SettingsPanelProps) {
  const { t } = props;
  return (
    <Card class="account-card settings-panel">
      <div class="settings-heading">
        <h2 class="card-title">{t(x.heading)}</h2>
        <span class="card-text">{t(x.subheading)}</span>
      </div>
      <Row title={t(x.startupTitle)} text={t(x.startupText)}>
        <Switch
          checked={props.startupEnabled}
          label={t(x.startupTitle)}
          disabled={props.startupBusy}
          onToggle={() => props.onStartup(!props.startupEnabled)}
        />
      </Row>
      <Row title={t(x.autoConnectTitle)} text={t(x.autoConnectText)}>
        <Switch
          checked={props.autoConnect}
          label={t(x.autoConnectTitle)}
          onToggle={() => props.onAutoConnect(!props.autoConnect)}
        />
      </Row>
      <Row title={t(x.languageTitle)} text={t(x.languageText)}>
        <select
          class="language-select"
          aria-label={t(x.languageTitle)}
          value={props.language}
          onChange={(event) => props.onLanguage(event.currentTarget.value === "en" ? "en" : "zh")}
        >
          {languageOptions.map((option) => (
            <option value={option.value}>{option.label}</option>
          ))}
        </select>
      </Row>
    </Card>
  );
}
