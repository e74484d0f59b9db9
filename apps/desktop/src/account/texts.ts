// Texts of the account area, byte for byte. Notices and errors, which the flows set, are Chinese
// in both page languages; the screen texts further down are Chinese and English pairs.
import type { TextPair } from "../i18n";

export const texts = {
  requestFailed: "请求失败，请稍后重试。",
  signedIn: "登录成功。",
  guestAssigned: "已为你分配游客 ID，可直接购买套餐。",
  guestAssignedAtCheckout: "已为你分配游客 ID。",
  guestCreationFailed: "游客账户暂时无法创建，请检查网络后重试。",
  checkoutOpened: "已打开安全收银台。付款完成后，账户权益会自动更新。",
  checkoutFailed: "暂时无法创建支付订单。",
  signedOut: "已退出登录。",
  /** Sign-out stopped at a failing command; the page stays signed in. */
  signOutFailed: "操作失败，请稍后再试。",

  accountCreated: "账户创建成功。你可以稍后在账户页验证找回邮箱。",
  authFailed: "操作失败，请稍后再试。",
  guestBound: "登录账号已绑定，会员和订单会保留。",
  guestBindFailed: "绑定账号失败，请稍后重试。",
  recoveryCodeFailed: "发送验证码失败。",
  recoveryVerified: "找回邮箱已验证。",
  recoveryVerifyFailed: "验证失败，请重试。",
  importFailed: "导入订阅失败，请检查链接后重试。",
  subscriptionRemoved: "已移除本机保存的订阅链接。",
  removeFailed: "移除订阅失败。",
  startupOn: "已设置开机启动。",
  startupOff: "已关闭开机启动。",
  startupFailed: "开机启动设置失败。",
  referralsFailed: "推荐信息暂时无法加载。",
  inviteBindFailed: "邀请码绑定失败。",
  inviteCopied: "邀请文案已复制，发给好友即可。",
} as const;

export const imported = (count: number) => "订阅导入成功，已添加 " + count + " 条线路。";
/** What goes to the clipboard, in both page languages. */
export const inviteMessage = (code: string) =>
  "Pellix 邀请码：" + code + "\n" + "安装后打开「推荐」页绑定，好友首次充值成功后我可获得会员时长奖励。";
/** Shown instead when the clipboard refuses; not an error. */
export const inviteCodeIs = (code: string) => "你的邀请码是：" + code;

// --- screen texts: each a pair of its Chinese and English form ---------------------------------

const pair = (zh: string, en: string): TextPair => [zh, en];

/** Placeholder of the e-mail fields whose wording is ours to choose. */
export const exampleEmail = "name@example.com";

const credentialHint = pair("6～20 位字母或数字", "6–20 letters or numbers");
const pleaseWait = pair("请稍候…", "Please wait…");

export const userCardTexts = {
  signOut: pair("退出登录", "Sign out"),
  guestName: pair("游客账户", "Guest account"),
  accountName: pair("账户", "Account"),
  guestIdPrefix: pair("游客 ID：", "Guest ID: "),
  guestIdSuffix: pair(" · 可绑定登录信息", " · bind sign-in details anytime"),
  emailVerified: pair("找回邮箱已验证", "Recovery email verified"),
  emailPending: pair("邮箱待验证", "Email pending verification"),
  noEmail: pair("未绑定找回邮箱", "No recovery email"),
} as const;

export const guestBindingTexts = {
  title: pair("绑定登录账号", "Link a sign-in account"),
  text: pair(
    "可选。设置后可在其他设备登录，并找回本次购买记录。",
    "Optional. Sign in on other devices and recover this purchase.",
  ),
  username: pair("用户名", "Username"),
  password: pair("密码", "Password"),
  credentialHint,
  email: pair("找回邮箱（选填）", "Recovery email (optional)"),
  submit: pair("绑定账号", "Link account"),
  busy: pair("绑定中…", "Linking…"),
} as const;

export const recoveryTexts = {
  rowTitle: pair("找回邮箱", "Recovery email"),
  notLinked: pair("尚未绑定", "Not linked"),
  verified: pair("已验证 ✓", "Verified ✓"),
  pending: pair("待验证", "Pending"),
  addressLabel: pair("绑定找回邮箱", "Link recovery email"),
  sendCode: pair("发送验证码", "Send code"),
  pleaseWait,
  codeLabel: pair("邮箱验证码", "Email verification code"),
  codeHint: pair("6 位验证码", "6-digit code"),
  verify: pair("验证邮箱", "Verify email"),
} as const;

export const authCardTexts = {
  views: {
    login: {
      title: pair("欢迎回来", "Welcome back"),
      subtitle: pair("使用用户名或邮箱登录。", "Sign in with your username or email."),
      submit: pair("登录", "Sign in"),
    },
    register: {
      title: pair("创建账户", "Create account"),
      subtitle: pair(
        "用户名和密码即可注册，邮箱可选。",
        "Create an account with a username and password. Email is optional.",
      ),
      submit: pair("创建账户", "Create account"),
    },
    forgot: {
      title: pair("找回密码", "Reset password"),
      subtitle: pair("输入注册邮箱，我们会发送重置验证码。", "Enter your email to receive a reset code."),
      submit: pair("发送重置验证码", "Send reset code"),
    },
    reset: {
      title: pair("设置新密码", "Set a new password"),
      subtitle: pair("输入邮箱验证码并设置新的登录密码。", "Enter the email code and set a new password."),
      submit: pair("更新密码", "Update password"),
    },
  },
  pleaseWait,
  loginName: pair("用户名或邮箱", "Username or email"),
  loginNameHint: pair("输入用户名或邮箱", "Enter username or email"),
  username: pair("用户名", "Username"),
  credentialHint,
  registerEmail: pair("找回邮箱（选填）", "Recovery email (optional)"),
  registerEmailHint: pair("可留空，之后也能绑定", "Optional; you can add one later"),
  email: pair("邮箱地址", "Email address"),
  password: pair("登录密码", "Password"),
  passwordHint: pair("输入登录密码", "Enter your password"),
  newPassword: pair("新密码", "New password"),
  code: pair("邮箱验证码", "Email code"),
  codeHint: pair("6 位验证码", "6-digit code"),
  resend: pair("重发验证码", "Resend code"),
  toRegister: pair("创建新账户", "Create account"),
  toForgot: pair("忘记密码？", "Forgot password?"),
  toLogin: pair("返回登录", "Back to sign in"),
  haveAccount: pair("已有账户？", "Already have an account?"),
} as const;

export const subscriptionTexts = {
  title: pair("订阅链接", "Subscription link"),
  summaryEmpty: pair(
    "支持 Base64、Clash YAML、sing-box JSON，以及常见节点协议。",
    "Supports Base64, Clash YAML, sing-box JSON and common proxy protocols.",
  ),
  linkName: pair("线路订阅链接", "Subscription URL"),
  linkHint: pair("粘贴 HTTP 或 HTTPS 订阅链接", "Paste an HTTP or HTTPS subscription URL"),
  importButton: pair("导入线路", "Import"),
  importing: pair("导入中…", "Importing…"),
  remove: pair("移除", "Remove"),
  trafficLeft: pair("剩余流量", "Traffic remaining"),
  notProvided: pair("未提供", "Not provided"),
  daysLeft: pair("剩余天数", "Days remaining"),
  nothingStored: pair("尚未导入订阅链接。", "No subscription imported yet."),
  footer: pair(
    "订阅信息加密保存在本机；如服务商支持，建议优先使用 HTTPS。",
    "Subscription data is encrypted on this device. Use HTTPS when supported.",
  ),
} as const;

/** "3 条线路已导入" / "3 routes imported". */
export const routesImported = (count: number): TextPair => [count + " 条线路已导入", count + " routes imported"];

export const settingsTexts = {
  heading: pair("设置", "Settings"),
  subheading: pair("启动与显示偏好", "Startup and display preferences"),
  startupTitle: pair("开机启动", "Launch at startup"),
  startupText: pair("登录系统后自动打开Pellix。", "Open Pellix automatically when you sign in."),
  autoConnectTitle: pair("启动时自动连接", "Connect automatically"),
  autoConnectText: pair(
    "启动后使用当前可用线路自动建立连接。",
    "Connect using the current available route after the app starts.",
  ),
  languageTitle: pair("语言", "Language"),
  languageText: pair("选择应用显示语言。", "Choose the app display language."),
} as const;

/** The language list's entries: each named in its own language. */
export const languageOptions = [
  { value: "zh", label: "中文" },
  { value: "en", label: "English" },
] as const;

export const membershipTexts = {
  title: pair("一键连接", "Connect in one tap"),
  slogan: pair(
    "海外 App · AI · 游戏 · 流媒体，一条线路轻松畅享",
    "Apps · AI · Games · Streaming, all in one connection",
  ),
  note: pair("游客也可直接购买，之后再绑定账号", "Buy as a guest and link an account later"),
  popular: pair(" · 最受欢迎", " · Popular"),
  selected: pair("当前选择", "Selected plan"),
  membership: pair("会员服务", " membership"),
  pay: pair("前往支付", "Continue to payment"),
  pleaseWait,
} as const;

export const discountBadge = (discount: number): TextPair => ["省 " + discount + "%", "Save " + discount + "%"];
export const perDayText = (price: string): TextPair => ["约 " + price + " / 天", "About " + price + " / day"];

export const referralTexts = {
  kicker: pair("INVITE & EARN", "INVITE & EARN"),
  title: pair("推荐有奖", "Invite & earn"),
  intro: pair(
    "邀请好友使用Pellix，好友首次充值成功后，你可获得该套餐时长的 20%。",
    "Invite friends. Earn 20% of their first plan duration after their first successful payment.",
  ),
  codeHeading: pair("你的专属邀请码", "YOUR INVITE CODE"),
  loading: pair("加载中…", "Loading…"),
  copy: pair("复制邀请文案", "Copy invite message"),
  codeText: pair(
    "把邀请码发给好友。好友需要在首次充值前，在本页绑定你的邀请码。",
    "Share your code. Friends must link it here before their first payment.",
  ),
  invitedTitle: pair("已邀请好友", "Friends invited"),
  invitedNote: pair("绑定过你邀请码的账户", "Accounts linked to your code"),
  rewardedTitle: pair("成功推荐", "Successful invites"),
  rewardedNote: pair("好友已完成首次充值", "Friends completed a first payment"),
  bonusTitle: pair("累计奖励", "Total rewards"),
  bonusNote: pair("已加到你的会员时长", "Added to your membership"),
  days: pair(" 天", " days"),
  bindTitle: pair("有好友的邀请码？", "Have a friend’s invite code?"),
  bindBound: pair("你已绑定好友邀请码。", "An invite code is already linked to this account."),
  bindOpen: pair(
    "绑定后，好友首次充值成功，邀请人会获得时长奖励。每个账户只能绑定一次，充值后不能补绑。",
    "Link it before your first payment. The inviter earns bonus time after your first successful payment. One code per account.",
  ),
  codeField: pair("好友邀请码", "Friend invite code"),
  codeFieldHint: pair("输入 10 位邀请码", "Enter 10-character code"),
  bound: pair("已绑定", "Linked"),
  binding: pair("绑定中…", "Linking…"),
  bind: pair("绑定", "Link code"),
  rewardsHeading: pair("最近奖励", "Recent rewards"),
  rewardsLimit: pair("仅显示最近 10 条", "Showing up to 10"),
  noRewards: pair(
    "还没有奖励记录，邀请好友即可开始累计会员时长。",
    "No rewards yet. Invite friends to start earning membership time.",
  ),
  footnote: pair(
    "奖励说明：好友首次充值成功后发放，奖励时长为所购套餐天数的 20%（向下取整），自动加到你的会员有效期；同一好友仅奖励一次，不可折现或转让。",
    "Rewards are granted after a friend’s first successful payment: 20% of plan days, rounded down, added to your membership. One reward per friend; not redeemable or transferable.",
  ),
} as const;

/** Shown for a referral figure before any has arrived. */
export const noFigure = "—";
export const noRewardsMark = "♧";
