// Sealing with a data key held as a key object (the device never keeps its bytes): the same format as
// the PC (Base64 of nonce, ciphertext and tag; the account scheme's or the relay's additional data).
import { LIVE_LABEL, SEAL_LABEL, fromBase64, gunzip, gzip, toBase64 } from "./keys";
import type { Sealer } from "./bundle";

const enc = new TextEncoder();
const dec = new TextDecoder();

export async function sealWith(key: CryptoKey, plain: Uint8Array, label = SEAL_LABEL): Promise<string> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: enc.encode(label) }, key, plain as BufferSource));
  const out = new Uint8Array(12 + ct.length);
  out.set(iv);
  out.set(ct, 12);
  return toBase64(out);
}

export async function openWith(key: CryptoKey, sealed: string, label = SEAL_LABEL): Promise<Uint8Array> {
  const raw = fromBase64(sealed);
  if (raw.length < 12 + 16) throw new Error("damaged data");
  const pt = await crypto.subtle.decrypt(
    { name: "AES-GCM", iv: raw.subarray(0, 12) as BufferSource, additionalData: enc.encode(label) },
    key,
    raw.subarray(12) as BufferSource,
  );
  return new Uint8Array(pt);
}

export function sealerOf(key: CryptoKey): Sealer {
  return { seal: (p) => sealWith(key, p), open: (s) => openWith(key, s) };
}

/** A sealed relay message: "e:" and the sealed gzip of [kind, value]. */
export async function relaySeal(key: CryptoKey, kind: string, value: unknown): Promise<string> {
  return "e:" + (await sealWith(key, await gzip(enc.encode(JSON.stringify([kind, value]))), LIVE_LABEL));
}

export async function relayOpen(key: CryptoKey, text: string): Promise<[string, unknown]> {
  if (!text.startsWith("e:")) throw new Error("not sealed");
  const plain = await gunzip(await openWith(key, text.slice(2), LIVE_LABEL));
  const j = JSON.parse(dec.decode(plain));
  if (!Array.isArray(j) || j.length !== 2 || typeof j[0] !== "string") throw new Error("damaged");
  return [j[0], j[1]];
}
