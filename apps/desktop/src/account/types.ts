// The account service's records as the page reads them. Answers are read leniently: a key that is
// missing or of another type takes its empty value, so an odd answer never stops the page.
import type { ProxyNode } from "../subscription/types";

export interface Account {
  id: string;
  isGuest: boolean;
  username: string;
  email: string;
  emailVerified: boolean;
  /** Days of membership left; a member while above 0. */
  remainingDays: number;
  /** The account's own invite code. */
  referralCode: string;
  /** A friend's invite code is bound to this account. */
  referralBound: boolean;
}

export interface AuthResult {
  token: string;
  account: Account;
}

export interface Plan {
  id: string;
  label: string;
  /** Minor currency units: 690 is 6.90. */
  amount: number;
  /** ISO 4217, any letter case. */
  currency: string;
  /** Display text of the duration, such as "30 天". */
  interval: string;
}

export interface ReferralReward {
  id: string;
  label: string;
  createdAt: string;
  bonusDays: number;
}

/** A figure the answer did not carry as a number is null (shown as "—"). */
export interface ReferralStats {
  invitedCount: number | null;
  rewardedCount: number | null;
  totalBonusDays: number | null;
  rewards: ReferralReward[];
}

export type { ProxyNode };

type Json = Record<string, unknown>;

export const isRecord = (value: unknown): value is Json =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const text = (value: unknown) => (typeof value === "string" ? value : "");
const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

export function readAccount(value: unknown): Account | undefined {
  if (!isRecord(value)) return undefined;
  return {
    id: text(value.id),
    isGuest: value.isGuest === true,
    username: text(value.username),
    email: text(value.email),
    emailVerified: value.emailVerified === true,
    remainingDays: count(value.remainingDays) ?? 0,
    referralCode: text(value.referralCode),
    referralBound: value.referralBound === true,
  };
}

/** Plans without an id or a numeric amount are left out. */
export function readPlans(value: unknown): Plan[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((plan): Plan[] => {
    if (!isRecord(plan) || typeof plan.id !== "string" || count(plan.amount) === null) return [];
    return [
      {
        id: plan.id,
        label: text(plan.label),
        amount: plan.amount as number,
        currency: text(plan.currency),
        interval: text(plan.interval),
      },
    ];
  });
}

/** Lines are handed on whole (the back end checks them); only entries without a text id are dropped. */
export function readNodes(value: unknown): ProxyNode[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((node): node is ProxyNode => isRecord(node) && typeof node.id === "string")
    .map((node) => (typeof node.name === "string" ? node : { ...node, name: "" }));
}

export function readReferralStats(value: Json): ReferralStats {
  const rewards = Array.isArray(value.rewards) ? value.rewards.filter(isRecord) : [];
  return {
    invitedCount: count(value.invitedCount),
    rewardedCount: count(value.rewardedCount),
    totalBonusDays: count(value.totalBonusDays),
    rewards: rewards.map((reward) => ({
      id: text(reward.id),
      label: text(reward.label),
      createdAt: text(reward.createdAt),
      bonusDays: count(reward.bonusDays) ?? 0,
    })),
  };
}
