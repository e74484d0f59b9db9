// Notice and error texts of the connection flows. Chinese in both page languages; keep them byte
// for byte (the ellipsis is the single character U+2026, the quotes are U+201C and U+201D).

export const texts = {
  signInFirst: "请先登录账户。",
  noValidPlan: "账户还没有有效套餐，充值后即可连接。",
  noLinesConfigured: "当前账户没有可用线路配置，请联系管理员配置服务节点。",
  connectFallback: "暂时无法建立连接。",
  /** The only message a successful `connect` answers with; it is not shown. */
  connected: "VPN 已连接。",
  lineListChanged: "线路列表已更新，请重新选择线路。",
  automaticChosen: "已选择自动选择线路。",
  lineNeedsSignIn: "此线路需要登录账户后使用。",
  lineNeedsPlan: "此线路需要有效套餐，当前连接保持不变。",
  automaticLineName: "自动选择线路",
  switchFallback: "连接失败。",
  noLineToTest: "请先导入订阅链接或登录后选择线路。",
  testing: "正在通过所选线路测试公网连通性…",
  testFallback: "线路连通性测试失败。",
  smartSplitOn: "已切换到国内智能分流。",
  smartSplitOff: "已切换到全局代理。",
  reconnectFallback: "连接失败。",
  reconnectFailedSuffix: " 当前已断开连接。",
  coreStopped: "VPN 核心已停止，连接已断开。请点击“测试线路”查看线路是否可用。",
  /** A notice beginning with this stays until replaced. */
  pendingPrefix: "正在",
} as const;

export const lineChosen = (name: string) => "已选择线路：" + name + "。点击电源按钮连接。";
export const switching = (name: string) => "正在切换到 " + name + "…";
export const switched = (name: string) => "已切换到 " + name + "。";
export const switchFailed = (name: string, reason: string) => "切换到 " + name + " 失败：" + reason + " 请重新连接。";

/** Framework events the page listens to. */
export const events = {
  /** Sent with an empty payload whenever the window's close is requested. */
  closeRequested: "close-requested",
} as const;
