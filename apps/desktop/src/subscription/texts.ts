// The parser's only failure texts. Each one fails a whole import and is shown
// to the user as it stands, so keep them byte for byte.
export const texts = {
  /** Nothing usable was found in the content. */
  unrecognizedContent:
    "无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、Shadowsocks、Hysteria2、TUIC 节点订阅。",
  /** More than 500 usable entries, counted before duplicates are dropped. */
  tooManyLines: "订阅线路数量超过 500 条，无法导入。",
  /** A usable entry whose outbound has no server or no port. */
  missingServer: "订阅中包含缺少服务器信息的线路。",
} as const;

export type ParserErrorText = (typeof texts)[keyof typeof texts];
