// Accounts, sessions, orders and referrals, and every operation on them. The HTTP layer only
// decodes requests and encodes answers; a refused operation throws a ServiceError carrying the
// status and the text the page shows.
import { DEFAULT_LINES, findPlan, memberLine, publicPlan, PLANS, type LineEndpoint, type Plan } from "./plans.js";
import {
  digest,
  hashPassword,
  newAccountId,
  newEmailCode,
  newLineUserId,
  newOrderId,
  newReferralCode,
  newToken,
  sameText,
  verifyPassword,
} from "./secrets.js";
import { recoveryCodeSent, rewardLabel, texts } from "./texts.js";
import { isValidEmail, isValidCredential } from "./rules.js";

export class ServiceError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const DAY_MS = 86_400_000;
const CODE_LIFETIME_MS = 10 * 60_000;
/** Wrong guesses a one-time code survives; six digits are only safe behind a small limit. */
const CODE_ATTEMPTS = 5;
/**
 * Wrong reset codes an account takes within the window, whichever codes they were against:
 * asking for a new code must not buy new guesses. Past the limit no reset code is checked for
 * that account, a right one included, until the oldest wrong guess leaves the window.
 */
const RESET_GUESSES_PER_WINDOW = 10;
const RESET_GUESS_WINDOW_MS = 60 * 60_000;
const SHOWN_REWARDS = 10;
const REFERRAL_SHARE = 0.2;

export interface AccountRecord {
  id: string;
  isGuest: boolean;
  username: string;
  passwordHash: string;
  /** The recovery address; may be unverified (typed at registration). */
  email: string;
  emailVerified: boolean;
  /** End of the membership in Unix milliseconds; 0 or past means none. */
  memberUntil: number;
  referralCode: string;
  /** The inviter's account id, or empty. */
  referredBy: string;
  /** The member lines' user id. */
  lineUserId: string;
  createdAt: string;
}

export interface SessionRecord {
  tokenDigest: string;
  accountId: string;
  createdAt: string;
}

export interface OrderRecord {
  id: string;
  accountId: string;
  planId: string;
  amount: number;
  currency: string;
  status: "pending" | "paid";
  createdAt: string;
  paidAt: string | null;
}

export interface RewardRecord {
  id: string;
  /** The inviter, who gets the days. */
  accountId: string;
  friendId: string;
  label: string;
  createdAt: string;
  bonusDays: number;
}

/** Everything that outlives a restart when a data file is used. */
export interface ServiceData {
  version: 1;
  accounts: AccountRecord[];
  sessions: SessionRecord[];
  orders: OrderRecord[];
  rewards: RewardRecord[];
}

export function emptyData(): ServiceData {
  return { version: 1, accounts: [], sessions: [], orders: [], rewards: [] };
}

type CodePurpose = "reset" | "recovery";

interface PendingCode {
  purpose: CodePurpose;
  accountId: string;
  email: string;
  code: string;
  expiresAt: number;
  attemptsLeft: number;
}

export interface ModelOptions {
  data?: ServiceData;
  lines?: readonly LineEndpoint[];
  /** Host of the checkout links; one of the hosts the program opens. */
  checkoutHost?: string;
  now?: () => number;
  /** Called after every change of the lasting data. */
  onChange?: (data: ServiceData) => void;
  /** Where e-mails go: this service has no mail server, so codes are printed. */
  sendMail?: (to: string, code: string, purpose: CodePurpose) => void;
  /** scrypt's cost for new password hashes; tests lower it. */
  passwordCost?: number;
  /** Every account made from now on (guest or registered) is a member for this many days. */
  newMemberDays?: number;
}

const lower = (text: string) => text.toLowerCase();

/** Wrong guesses per account over a sliding window. In memory only, as the codes themselves. */
class GuessBudget {
  private readonly guesses = new Map<string, number[]>();

  constructor(
    private readonly limit: number,
    private readonly windowMs: number,
    private readonly now: () => number,
  ) {}

  private recent(accountId: string): number[] {
    const since = this.now() - this.windowMs;
    const times = (this.guesses.get(accountId) ?? []).filter((at) => at > since);
    if (times.length > 0) this.guesses.set(accountId, times);
    else this.guesses.delete(accountId);
    return times;
  }

  spent(accountId: string): boolean {
    return this.recent(accountId).length >= this.limit;
  }

  spend(accountId: string): void {
    this.guesses.set(accountId, [...this.recent(accountId), this.now()]);
  }

  clear(): void {
    this.guesses.clear();
  }
}

export class AccountModel {
  private data: ServiceData;
  private readonly codes: PendingCode[] = [];
  private readonly resetGuesses: GuessBudget;
  private readonly lines: readonly LineEndpoint[];
  private readonly checkoutHost: string;
  private readonly now: () => number;
  private readonly onChange: (data: ServiceData) => void;
  private readonly sendMail: NonNullable<ModelOptions["sendMail"]>;
  private readonly passwordCost: number | undefined;
  private readonly newMemberDays: number;

  constructor(options: ModelOptions = {}) {
    this.data = options.data ?? emptyData();
    this.lines = options.lines ?? DEFAULT_LINES;
    this.checkoutHost = options.checkoutHost ?? "checkout.paynura.com";
    this.now = options.now ?? Date.now;
    this.onChange = options.onChange ?? (() => {});
    this.sendMail = options.sendMail ?? (() => {});
    this.passwordCost = options.passwordCost;
    this.newMemberDays = options.newMemberDays ?? 0;
    this.resetGuesses = new GuessBudget(RESET_GUESSES_PER_WINDOW, RESET_GUESS_WINDOW_MS, this.now);
  }

  private hash(password: string): Promise<string> {
    return hashPassword(password, this.passwordCost);
  }

  snapshot(): ServiceData {
    return this.data;
  }

  private changed(): void {
    this.onChange(this.data);
  }

  private iso(): string {
    return new Date(this.now()).toISOString();
  }

  // --- what the page reads -------------------------------------------------------------------

  remainingDays(account: AccountRecord): number {
    const left = account.memberUntil - this.now();
    return left > 0 ? Math.ceil(left / DAY_MS) : 0;
  }

  publicAccount(account: AccountRecord) {
    return {
      id: account.id,
      isGuest: account.isGuest,
      username: account.username,
      email: account.email,
      emailVerified: account.emailVerified,
      remainingDays: this.remainingDays(account),
      referralCode: account.referralCode,
      referralBound: account.referredBy !== "",
    };
  }

  plans() {
    return PLANS.map(publicPlan);
  }

  // --- sessions ------------------------------------------------------------------------------

  /** The account a bearer token belongs to; a missing or unknown token is refused with 401. */
  authenticate(token: string | undefined): AccountRecord {
    if (token) {
      const tokenDigest = digest(token);
      const session = this.data.sessions.find((s) => s.tokenDigest === tokenDigest);
      const account = session && this.byId(session.accountId);
      if (account) return account;
    }
    throw new ServiceError(401, texts.tokenRefused);
  }

  private openSession(account: AccountRecord): string {
    const token = newToken();
    this.data.sessions.push({ tokenDigest: digest(token), accountId: account.id, createdAt: this.iso() });
    return token;
  }

  private closeSessions(accountId: string): void {
    this.data.sessions = this.data.sessions.filter((s) => s.accountId !== accountId);
  }

  private authResult(account: AccountRecord, token: string) {
    return { token, account: this.publicAccount(account) };
  }

  // --- look-ups ------------------------------------------------------------------------------

  private byId(id: string): AccountRecord | undefined {
    return this.data.accounts.find((a) => a.id === id);
  }

  private byUsername(username: string): AccountRecord | undefined {
    const key = lower(username);
    return this.data.accounts.find((a) => a.username !== "" && lower(a.username) === key);
  }

  private byEmail(email: string): AccountRecord | undefined {
    const key = lower(email);
    return this.data.accounts.find((a) => a.email !== "" && lower(a.email) === key);
  }

  /** For the test endpoints: an account by id, user name or one of its tokens. */
  find(selector: { accountId?: string; username?: string; token?: string }): AccountRecord | undefined {
    if (selector.accountId) return this.byId(selector.accountId);
    if (selector.username) return this.byUsername(selector.username);
    if (selector.token) {
      try {
        return this.authenticate(selector.token);
      } catch {
        return undefined;
      }
    }
    return undefined;
  }

  private newAccount(isGuest: boolean): AccountRecord {
    let referralCode = newReferralCode();
    while (this.data.accounts.some((a) => a.referralCode === referralCode)) referralCode = newReferralCode();
    const account: AccountRecord = {
      id: newAccountId(),
      isGuest,
      username: "",
      passwordHash: "",
      email: "",
      emailVerified: false,
      memberUntil: this.newMemberDays > 0 ? this.now() + this.newMemberDays * DAY_MS : 0,
      referralCode,
      referredBy: "",
      lineUserId: newLineUserId(),
      createdAt: this.iso(),
    };
    this.data.accounts.push(account);
    return account;
  }

  /** The user name, password and optional e-mail of a registration or a guest binding. */
  private async checkCredentials(username: string, password: string, email: string, self?: AccountRecord) {
    if (!isValidCredential(username)) throw new ServiceError(400, texts.usernameRule);
    if (!isValidCredential(password)) throw new ServiceError(400, texts.passwordRule);
    if (email !== "" && !isValidEmail(email)) throw new ServiceError(400, texts.emailRule);
    if (this.byUsername(username)) throw new ServiceError(409, texts.usernameTaken);
    const owner = email !== "" ? this.byEmail(email) : undefined;
    if (owner && owner !== self) throw new ServiceError(409, texts.emailTaken);
    return this.hash(password);
  }

  // --- the calls -----------------------------------------------------------------------------

  createGuest() {
    const account = this.newAccount(true);
    const token = this.openSession(account);
    this.changed();
    return this.authResult(account, token);
  }

  async register(username: string, password: string, email: string) {
    const passwordHash = await this.checkCredentials(username, password, email);
    // Checked again after the hash: another registration may have taken the name meanwhile.
    if (this.byUsername(username)) throw new ServiceError(409, texts.usernameTaken);
    if (email !== "" && this.byEmail(email)) throw new ServiceError(409, texts.emailTaken);
    const account = this.newAccount(false);
    Object.assign(account, { username, passwordHash, email });
    const token = this.openSession(account);
    this.changed();
    return this.authResult(account, token);
  }

  /**
   * Turns a guest into a user account, keeping its membership, orders and referrals. The guest's
   * tokens end; the answer carries the new one.
   */
  async bindGuest(account: AccountRecord, username: string, password: string, email: string) {
    if (!account.isGuest) throw new ServiceError(409, texts.alreadyBound);
    const passwordHash = await this.checkCredentials(username, password, email, account);
    if (!account.isGuest) throw new ServiceError(409, texts.alreadyBound);
    if (this.byUsername(username)) throw new ServiceError(409, texts.usernameTaken);
    const owner = email !== "" ? this.byEmail(email) : undefined;
    if (owner && owner !== account) throw new ServiceError(409, texts.emailTaken);
    Object.assign(account, { isGuest: false, username, passwordHash, email, emailVerified: false });
    this.closeSessions(account.id);
    const token = this.openSession(account);
    this.changed();
    return this.authResult(account, token);
  }

  /** `login` is the user name or the e-mail address typed; both match in any letter case. */
  async login(login: string, password: string) {
    if (login === "" || password === "") throw new ServiceError(400, texts.loginRequired);
    const account = login.includes("@") ? this.byEmail(login) : this.byUsername(login);
    // A missing account costs the same work as a wrong password, so timing tells nothing.
    const hash = account?.passwordHash || (await this.hash("timing-equaliser"));
    const ok = await verifyPassword(password, hash);
    if (!account || account.isGuest || !ok) throw new ServiceError(401, texts.loginFailed);
    const token = this.openSession(account);
    this.changed();
    return this.authResult(account, token);
  }

  /** Answers the same whether or not the address belongs to an account. */
  forgotPassword(email: string) {
    if (email === "") throw new ServiceError(400, texts.emailRequired);
    if (!isValidEmail(email)) throw new ServiceError(400, texts.emailRule);
    const account = this.byEmail(email);
    if (account && !account.isGuest) this.issueCode("reset", account, email);
    return { message: texts.resetCodeSent };
  }

  async resetPassword(email: string, code: string, password: string) {
    if (!isValidEmail(email)) throw new ServiceError(400, texts.emailRule);
    if (!isValidCredential(password)) throw new ServiceError(400, texts.passwordRule);
    const pending = this.takeCode("reset", email, code, undefined, this.resetGuesses);
    const account = this.byId(pending.accountId);
    if (!account || lower(account.email) !== lower(email)) throw new ServiceError(400, texts.codeInvalid);
    account.passwordHash = await this.hash(password);
    // The code proved the address; every session opened with the old password ends.
    account.emailVerified = true;
    this.closeSessions(account.id);
    this.changed();
    return { message: texts.passwordReset };
  }

  setRecoveryEmail(account: AccountRecord, email: string) {
    if (account.isGuest) throw new ServiceError(403, texts.guestNeedsBinding);
    if (email === "") throw new ServiceError(400, texts.emailRequired);
    if (!isValidEmail(email)) throw new ServiceError(400, texts.emailRule);
    const owner = this.byEmail(email);
    if (owner && owner !== account) throw new ServiceError(409, texts.emailTaken);
    if (owner === account && account.emailVerified) throw new ServiceError(409, texts.emailAlreadyVerified);
    this.issueCode("recovery", account, email);
    return { message: recoveryCodeSent(email) };
  }

  verifyRecoveryEmail(account: AccountRecord, email: string, code: string) {
    if (account.isGuest) throw new ServiceError(403, texts.guestNeedsBinding);
    if (!isValidEmail(email)) throw new ServiceError(400, texts.emailRule);
    const pending = this.takeCode("recovery", email, code, account.id);
    const owner = this.byEmail(pending.email);
    if (owner && owner !== account) throw new ServiceError(409, texts.emailTaken);
    account.email = pending.email;
    account.emailVerified = true;
    this.changed();
    return { account: this.publicAccount(account) };
  }

  orders(account: AccountRecord) {
    const orders = this.data.orders
      .filter((o) => o.accountId === account.id)
      .map(({ id, planId, amount, currency, status, createdAt, paidAt }) => ({
        id,
        planId,
        amount,
        currency,
        status,
        createdAt,
        paidAt,
      }));
    return { orders };
  }

  checkout(account: AccountRecord, planId: string) {
    const plan = findPlan(planId);
    if (!plan) throw new ServiceError(400, texts.planUnknown);
    const order: OrderRecord = {
      id: newOrderId(),
      accountId: account.id,
      planId: plan.id,
      amount: plan.amount,
      currency: plan.currency,
      status: "pending",
      createdAt: this.iso(),
      paidAt: null,
    };
    this.data.orders.push(order);
    this.changed();
    return { checkoutUrl: `https://${this.checkoutHost}/pay/${encodeURIComponent(order.id)}`, orderId: order.id };
  }

  nodes(account: AccountRecord) {
    if (this.remainingDays(account) <= 0) throw new ServiceError(403, texts.notMember);
    return { nodes: this.lines.map((line) => memberLine(line, account.lineUserId)) };
  }

  referrals(account: AccountRecord) {
    const mine = this.data.rewards.filter((r) => r.accountId === account.id);
    const newestFirst = [...mine].sort((a, b) => b.createdAt.localeCompare(a.createdAt));
    return {
      invitedCount: this.data.accounts.filter((a) => a.referredBy === account.id).length,
      rewardedCount: mine.length,
      totalBonusDays: mine.reduce((sum, r) => sum + r.bonusDays, 0),
      rewards: newestFirst.slice(0, SHOWN_REWARDS).map(({ id, label, createdAt, bonusDays }) => ({
        id,
        label,
        createdAt,
        bonusDays,
      })),
    };
  }

  /** `code` as typed: trimmed, letters in any case. */
  bindReferralCode(account: AccountRecord, code: string) {
    const wanted = code.trim().toUpperCase();
    if (wanted.length !== 10) throw new ServiceError(400, texts.referralCodeLength);
    if (account.referredBy !== "") throw new ServiceError(409, texts.referralAlreadyBound);
    if (this.data.orders.some((o) => o.accountId === account.id && o.status === "paid")) {
      throw new ServiceError(409, texts.referralAfterPayment);
    }
    const inviter = this.data.accounts.find((a) => a.referralCode === wanted);
    if (!inviter) throw new ServiceError(404, texts.referralCodeUnknown);
    if (inviter === account) throw new ServiceError(400, texts.referralOwnCode);
    account.referredBy = inviter.id;
    this.changed();
    return { message: texts.referralBound };
  }

  // --- payments and test controls ------------------------------------------------------------

  private addDays(account: AccountRecord, days: number): void {
    account.memberUntil = Math.max(account.memberUntil, this.now()) + days * DAY_MS;
  }

  /** What a payment provider's confirmation does: the plan's days, and the inviter's reward. */
  payOrder(orderId: string): AccountRecord {
    const order = this.data.orders.find((o) => o.id === orderId);
    if (!order || order.status !== "pending") throw new ServiceError(404, "订单不存在或已支付。");
    const account = this.byId(order.accountId);
    const plan = findPlan(order.planId);
    if (!account || !plan) throw new ServiceError(404, "订单不存在或已支付。");
    const firstPayment = !this.data.orders.some((o) => o.accountId === account.id && o.status === "paid");
    order.status = "paid";
    order.paidAt = this.iso();
    this.addDays(account, plan.days);
    if (firstPayment) this.rewardInviter(account, plan);
    this.changed();
    return account;
  }

  private rewardInviter(friend: AccountRecord, plan: Plan): void {
    const inviter = friend.referredBy ? this.byId(friend.referredBy) : undefined;
    const bonusDays = Math.floor(plan.days * REFERRAL_SHARE);
    if (!inviter || bonusDays <= 0) return;
    this.addDays(inviter, bonusDays);
    const friendName = friend.username || "游客 " + friend.id.slice(0, 6);
    this.data.rewards.push({
      id: "rwd_" + newOrderId().slice(4),
      accountId: inviter.id,
      friendId: friend.id,
      label: rewardLabel(friendName, plan.label),
      createdAt: this.iso(),
      bonusDays,
    });
  }

  latestPendingOrder(account: AccountRecord): OrderRecord | undefined {
    return this.data.orders.filter((o) => o.accountId === account.id && o.status === "pending").at(-1);
  }

  /** Adds membership days (a negative number takes them away, never below none). */
  grantDays(account: AccountRecord, days: number): void {
    if (days >= 0) this.addDays(account, days);
    else account.memberUntil = Math.max(0, account.memberUntil + days * DAY_MS);
    this.changed();
  }

  /** The last code sent to an address and not yet used. */
  pendingCode(email: string): string | undefined {
    const key = lower(email);
    return this.codes.filter((c) => lower(c.email) === key && c.expiresAt > this.now()).at(-1)?.code;
  }

  reset(): void {
    this.data = emptyData();
    this.codes.length = 0;
    this.resetGuesses.clear();
    this.changed();
  }

  // --- one-time codes ------------------------------------------------------------------------

  private issueCode(purpose: CodePurpose, account: AccountRecord, email: string): void {
    // A new code replaces any earlier one of the same purpose for the account.
    this.dropCodes((c) => c.purpose === purpose && c.accountId === account.id);
    const code = newEmailCode();
    this.codes.push({
      purpose,
      accountId: account.id,
      email,
      code,
      expiresAt: this.now() + CODE_LIFETIME_MS,
      attemptsLeft: CODE_ATTEMPTS,
    });
    this.sendMail(email, code, purpose);
  }

  private dropCodes(match: (code: PendingCode) => boolean): void {
    for (let i = this.codes.length - 1; i >= 0; i--) if (match(this.codes[i]!)) this.codes.splice(i, 1);
  }

  /**
   * Uses up the matching code; a wrong guess counts against it, and the last one voids it. With a
   * `budget`, an account that has spent it has no code checked at all, and each wrong guess is
   * also taken from it.
   */
  private takeCode(
    purpose: CodePurpose,
    email: string,
    code: string,
    accountId?: string,
    budget?: GuessBudget,
  ): PendingCode {
    const key = lower(email);
    this.dropCodes((c) => c.expiresAt <= this.now());
    const pending = this.codes.find(
      (c) => c.purpose === purpose && lower(c.email) === key && (accountId === undefined || c.accountId === accountId),
    );
    if (!pending) throw new ServiceError(400, texts.codeInvalid);
    if (budget?.spent(pending.accountId)) throw new ServiceError(429, texts.tooManyGuesses);
    if (!sameText(code.trim(), pending.code)) {
      pending.attemptsLeft -= 1;
      if (pending.attemptsLeft <= 0) this.dropCodes((c) => c === pending);
      budget?.spend(pending.accountId);
      throw new ServiceError(400, texts.codeInvalid);
    }
    this.dropCodes((c) => c === pending);
    return pending;
  }
}
