/** Any value a JSON text can hold. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [member: string]: JsonValue };

/**
 * One sing-box outbound object. Member order is significant: a line's id is a
 * digest of the outbound's JSON text, so the same members in another order are
 * another line.
 */
export type SingBoxOutbound = { [member: string]: JsonValue };

/**
 * One subscription line, as the parser hands it to the store. Members are
 * created in this order.
 */
export interface ProxyNode {
  /** First 18 hex digits of SHA-256 over `JSON.stringify(outbounds)`. */
  id: string;
  /** At most 100 UTF-16 code units. */
  name: string;
  /** Always empty. */
  region: string;
  /** Always "proxy". */
  proxyTag: string;
  /** Exactly one outbound, tagged "proxy". */
  outbounds: SingBoxOutbound[];
}
