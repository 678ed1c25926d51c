// What the device keeps for companion mode, in the browser's indexed storage: the account record (with
// the data key as a key object that page scripts can use but not read out) and the sealed bundle.
import type { CachedBundle } from "./sync";

export interface AccountRecord {
  id: string;
  email: string;
  token: string;
  /** The account's data key: AES-GCM, not extractable. */
  key: CryptoKey;
  display: string;
  nameKind: string;
  admin: boolean;
  verified: boolean;
  mail: boolean;
  twoFactor: boolean;
  recoveryLeft: number;
}

const DB = "vantor-companion";
const STORE = "kv";

function openDB(): Promise<IDBDatabase> {
  return new Promise((ok, fail) => {
    const r = indexedDB.open(DB, 1);
    r.onupgradeneeded = () => r.result.createObjectStore(STORE);
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
}

async function run<T>(mode: IDBTransactionMode, fn: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openDB();
  try {
    return await new Promise<T>((ok, fail) => {
      const tx = db.transaction(STORE, mode);
      const req = fn(tx.objectStore(STORE));
      tx.oncomplete = () => ok(req.result);
      tx.onerror = () => fail(tx.error);
      tx.onabort = () => fail(tx.error);
    });
  } finally {
    db.close();
  }
}

export async function getItem<T>(key: string): Promise<T | null> {
  try {
    return ((await run("readonly", (s) => s.get(key))) as T | undefined) ?? null;
  } catch {
    return null;
  }
}

export function setItem(key: string, value: unknown): Promise<unknown> {
  return run("readwrite", (s) => s.put(value, key));
}

export function removeItem(key: string): Promise<unknown> {
  return run("readwrite", (s) => s.delete(key)).catch(() => undefined);
}

export const loadAccount = () => getItem<AccountRecord>("account");
export const saveAccount = (a: AccountRecord) => setItem("account", a);
export const loadBundle = () => getItem<CachedBundle>("bundle");
export const saveBundle = (b: CachedBundle) => setItem("bundle", b).then(() => undefined);

/** Signing out (or a refused token) forgets the account and its data on this device. */
export async function forgetAll(): Promise<void> {
  await removeItem("account");
  await removeItem("bundle");
}

/** Imports the 32 raw bytes of a data key as a key object that cannot be read back. */
export function importDataKey(raw: Uint8Array): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", raw as BufferSource, "AES-GCM", false, ["encrypt", "decrypt"]);
}
