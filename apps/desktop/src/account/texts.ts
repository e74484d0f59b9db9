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
} as const;
