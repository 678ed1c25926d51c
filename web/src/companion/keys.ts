// The account's key scheme in the page, with the browser's cryptography (WebCrypto): the same labels and
// steps as the PC, so that a phone or a browser signed in to the account derives the same login
// credential and wrapping key, opens the same sealed bundle and speaks the live relay's sealed messages.

const enc = new TextEncoder();
const dec = new TextDecoder();

export const SALT_LABEL = "VantorAccountSalt-v1:";
export const AUTH_INFO = "vantor-auth-v1";
export const WRAP_INFO = "vantor-wrap-v1";
export const SEAL_LABEL = "vantor-seal1";
/** Additional data of the live relay's sealed messages (17 bytes). */
export const LIVE_LABEL = "vantor-live-relay";
export const KEY_ROUNDS = 600000;

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error("this browser has no cryptography (a secure https:// page is needed)");
  return s;
}

/** Spaces trimmed, ASCII letters in lower case (as the PC does). */
export function normEmail(email: string): string {
  return email.replace(/^[ \t\r\n\v\f]+|[ \t\r\n\v\f]+$/g, "").replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function toHex(b: Uint8Array): string {
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

export function fromHex(h: string): Uint8Array | null {
  if (h.length % 2 !== 0 || /[^0-9a-fA-F]/.test(h)) return null;
  const out = new Uint8Array(h.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(h.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function toBase64(b: Uint8Array): string {
  let s = "";
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(t: string): Uint8Array {
  const s = atob(t);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export interface DerivedKeys {
  /** 64 lowercase hexadecimal digits: what the server sees instead of the password. */
  auth: string;
  /** 32 bytes: wraps the data key. */
  wrap: Uint8Array;
}

async function hkdf(master: CryptoKey, info: string): Promise<Uint8Array> {
  const bits = await subtle().deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: enc.encode(info) },
    master,
    256,
  );
  return new Uint8Array(bits);
}

/** PBKDF2-SHA-256 (600000 rounds) over the password with SHA-256(label + e-mail) as salt, then two HKDF keys. */
export async function deriveKeys(email: string, password: string, rounds = KEY_ROUNDS): Promise<DerivedKeys> {
  const s = subtle();
  const salt = new Uint8Array(await s.digest("SHA-256", enc.encode(SALT_LABEL + normEmail(email)))) as BufferSource;
  const pw = await s.importKey("raw", enc.encode(password), "PBKDF2", false, ["deriveBits"]);
  const masterBits = await s.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations: rounds }, pw, 256);
  const master = await s.importKey("raw", masterBits, "HKDF", false, ["deriveBits"]);
  return { auth: toHex(await hkdf(master, AUTH_INFO)), wrap: await hkdf(master, WRAP_INFO) };
}

async function aesKey(raw: Uint8Array): Promise<CryptoKey> {
  if (raw.length !== 32) throw new Error("the key is not 32 bytes");
  return subtle().importKey("raw", raw as BufferSource, "AES-GCM", false, ["encrypt", "decrypt"]);
}

/** AES-256-GCM, fresh 12-byte nonce; Base64 of nonce, ciphertext and tag. */
export async function seal(key: Uint8Array, plain: Uint8Array, label = SEAL_LABEL): Promise<string> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await subtle().encrypt({ name: "AES-GCM", iv, additionalData: enc.encode(label) }, await aesKey(key), plain as BufferSource));
  const out = new Uint8Array(12 + ct.length);
  out.set(iv);
  out.set(ct, 12);
  return toBase64(out);
}

export async function open(key: Uint8Array, sealed: string, label = SEAL_LABEL): Promise<Uint8Array> {
  const raw = fromBase64(sealed);
  if (raw.length < 12 + 16) throw new Error("damaged data");
  const pt = await subtle().decrypt(
    { name: "AES-GCM", iv: raw.subarray(0, 12) as BufferSource, additionalData: enc.encode(label) },
    await aesKey(key),
    raw.subarray(12) as BufferSource,
  );
  return new Uint8Array(pt);
}

async function pipe(data: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const out = new Response(new Blob([data as BlobPart]).stream().pipeThrough(stream));
  return new Uint8Array(await out.arrayBuffer());
}

export function gzip(data: Uint8Array): Promise<Uint8Array> {
  return pipe(data, new CompressionStream("gzip"));
}

export function gunzip(data: Uint8Array): Promise<Uint8Array> {
  return pipe(data, new DecompressionStream("gzip"));
}

/** A sealed live relay message: "e:" and the sealed gzip of [kind, value]. */
export async function liveSeal(key: Uint8Array, kind: string, value: unknown): Promise<string> {
  return "e:" + (await seal(key, await gzip(enc.encode(JSON.stringify([kind, value]))), LIVE_LABEL));
}

export async function liveOpen(key: Uint8Array, text: string): Promise<[string, unknown]> {
  if (!text.startsWith("e:")) throw new Error("not sealed");
  const plain = await gunzip(await open(key, text.slice(2), LIVE_LABEL));
  const j = JSON.parse(dec.decode(plain));
  if (!Array.isArray(j) || j.length !== 2 || typeof j[0] !== "string") throw new Error("damaged");
  return [j[0], j[1]];
}

/** RFC 6455 subprotocol values are tokens: visible ASCII without separators. */
export function validToken(t: string): boolean {
  return t.length > 0 && t.length <= 512 && /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/.test(t);
}
