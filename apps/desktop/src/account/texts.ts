// Notice and error texts of the account client and the session flows. Chinese in both page
// languages; keep them byte for byte.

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
