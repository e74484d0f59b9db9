// The page's screen texts, each a pair of its Chinese and English form, byte for byte as the
// screens show them. Texts that read the same in both languages (accessible names, the line
// list's labels, the close dialog) are plain strings. Notice and error texts are not here: the
// flows that set them keep theirs, Chinese in both languages.
import type { TextPair } from "./i18n";

/** The bottom navigation's labels, one per view. */
export const navTexts = {
  connection: ["连接", "Connect"],
  recharge: ["会员", "Membership"],
  referrals: ["推荐", "Invite"],
  account: ["账户", "Account"],
} as const satisfies Record<string, TextPair>;

/** Accessible names and fixed texts of the frame; the same in both languages. */
export const frameTexts = {
  brand: "Pellix",
  minimize: "最小化",
  close: "关闭",
  navigation: "主导航",
  dismissNotice: "关闭提示",
} as const;

export const connectionTexts = {
  stateConnecting: ["正在连接", "Connecting"],
  stateConnected: ["已连接", "Connected"],
  stateDisconnected: ["未连接", "Disconnected"],
  noteConnecting: ["正在建立安全连接…", "Establishing a secure connection…"],
  noteConnected: ["连接已加密，网络流量受到保护。", "Your connection is encrypted and protected."],
  noteSignIn: ["登录账户后即可开启安全连接。", "Sign in to start a secure connection."],
  noteChoosePlan: ["选择套餐后即可连接。", "Choose a plan to connect."],
  notePressPower: ["点击电源按钮开启连接。", "Press the power button to connect."],
  testRoute: ["测试线路", "Test route"],
  testing: ["测试中…", "Testing…"],
  currentRoute: ["当前线路", "Current route"],
  smartRouting: ["智能分流", "Smart routing"],
  smartRoutingOn: ["国内流量直连", "Domestic traffic direct"],
  smartRoutingOff: ["所有流量走 VPN", "All traffic through VPN"],
} as const satisfies Record<string, TextPair>;

/** Texts of the connection screen that read the same in both languages. */
export const connectionFixedTexts = {
  connect: "连接 VPN",
  disconnect: "断开 VPN",
  automaticRoute: "自动选择",
  routePicker: "选择线路",
  routeList: "可用线路",
  routeListHeading: "线路选择",
  subscriptionLines: "订阅线路",
  accountLines: "账户套餐线路",
} as const;

export const accountTileTexts = {
  headingGuest: ["游客账户", "Guest account"],
  headingMembership: ["账户套餐", "Membership"],
  badgeActive: ["已开通", "Active"],
  badgeReady: ["已分配", "Ready"],
  badgeInactive: ["未开通", "Inactive"],
  textGuest: ["可稍后绑定登录账号", "Link an account later"],
  textSignedIn: ["选择套餐开启连接", "Choose a plan to connect"],
  textSignedOut: ["登录后管理账户", "Sign in to manage account"],
  linkSignIn: ["登录", "Sign in"],
  linkGuest: ["绑定", "Link"],
  linkMember: ["账户", "Account"],
  linkPlans: ["查看套餐", "Plans"],
} as const satisfies Record<string, TextPair>;

/** "剩余 30 天" / "30 days left". */
export const remainingDaysText = (days: number): TextPair => ["剩余 " + days + " 天", days + " days left"];

/** The close dialog: Chinese in both languages. */
export const closeDialogTexts = {
  heading: "关闭Pellix",
  description: "请选择关闭窗口后的操作。",
  trayTitle: "最小化到托盘",
  trayDetail: "程序继续在后台运行",
  exitTitle: "直接关闭",
  exitDetail: "退出Pellix",
  remember: "记住我的选项",
  cancel: "取消",
  confirm: "确定",
} as const;
