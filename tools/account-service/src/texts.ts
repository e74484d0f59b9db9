// Every text this service answers with. Chinese, as the page shows service texts as they come.

export const texts = {
  tokenRefused: "登录状态已失效，请重新登录。",
  badJson: "请求格式无效。",
  notJson: "请求内容需为 JSON。",
  tooLarge: "请求内容过大。",
  notFound: "接口不存在。",
  badMethod: "请求方法不支持。",
  originRefused: "不允许的来源。",
  hostRefused: "不允许的主机名。",
  internal: "服务暂时不可用，请稍后重试。",

  usernameRule: "用户名需为 6～20 位字母或数字。",
  passwordRule: "密码需为 6～20 位字母或数字。",
  emailRule: "邮箱地址格式不正确。",
  emailRequired: "请输入邮箱地址。",
  usernameTaken: "该用户名已被使用。",
  emailTaken: "该邮箱已被其他账户使用。",
  loginRequired: "请输入用户名或邮箱和密码。",
  loginFailed: "用户名或密码错误。",
  alreadyBound: "当前账户已绑定登录信息。",
  guestNeedsBinding: "游客账户请先绑定登录账号。",
  resetCodeSent: "如果该邮箱已注册，重置验证码已发送，请查收。",
  passwordReset: "密码已更新，请使用新密码登录。",
  codeInvalid: "验证码错误或已过期。",
  tooManyGuesses: "验证码错误次数过多，请一小时后再试。",
  emailAlreadyVerified: "该邮箱已验证。",

  planUnknown: "套餐不存在。",
  notMember: "账户还没有有效套餐。",

  referralCodeLength: "邀请码应为 10 位。",
  referralCodeUnknown: "邀请码不存在。",
  referralOwnCode: "不能绑定自己的邀请码。",
  referralAlreadyBound: "已绑定过邀请码。",
  referralAfterPayment: "充值后不能再绑定邀请码。",
  referralBound: "邀请码绑定成功，好友首次充值后邀请人将获得时长奖励。",
} as const;

export const recoveryCodeSent = (email: string) => "验证码已发送至 " + email + "，10 分钟内有效。";
export const rewardLabel = (friend: string, plan: string) => "好友 " + friend + " 首次购买" + plan;
