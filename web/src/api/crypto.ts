// Passwords travel encrypted with the server's public key (RSA, PKCS #1 v1.5), as base64. jsencrypt
// reads the PEM key; the padding is done here over the password's UTF-8 bytes, because jsencrypt's
// own padding writes characters outside the Basic Multilingual Plane as two 3-byte halves and
// checks the length in UTF-16 units rather than bytes. A password longer than one block
// (k - 11 bytes) goes as whole blocks one after another, cut only between characters.
import { JSEncrypt } from 'jsencrypt';

export interface RsaPublicKey {
  n: bigint;
  e: bigint;
  k: number; // modulus length in bytes
}

export function parsePublicKey(pem: string): RsaPublicKey {
  const enc = new JSEncrypt();
  enc.setPublicKey(pem);
  // The key's fields are not part of jsencrypt's typed surface.
  const key = enc.getKey() as unknown as { n?: { toString(radix: number): string }; e: number };
  const nHex: string = key.n?.toString(16) ?? '';
  if (!nHex || nHex === '0') throw new Error('服务器公钥无效');
  const n = BigInt('0x' + nHex);
  const e = BigInt(key.e);
  return { n, e, k: Math.ceil(n.toString(16).length / 2) };
}

function modPow(base: bigint, exp: bigint, mod: bigint): bigint {
  let result = 1n;
  base %= mod;
  while (exp > 0n) {
    if (exp & 1n) result = (result * base) % mod;
    base = (base * base) % mod;
    exp >>= 1n;
  }
  return result;
}

function randomNonZero(count: number): Uint8Array {
  const out = new Uint8Array(count);
  let filled = 0;
  const buf = new Uint8Array(count + 16);
  while (filled < count) {
    crypto.getRandomValues(buf);
    for (const b of buf) {
      if (b !== 0 && filled < count) out[filled++] = b;
    }
  }
  return out;
}

// EM = 0x00 0x02 PS 0x00 M, PS at least 8 non-zero random bytes; then m^e mod n as k bytes.
export function encryptBlock(key: RsaPublicKey, msg: Uint8Array): Uint8Array {
  if (msg.length > key.k - 11) throw new Error('message too long for one RSA block');
  const em = new Uint8Array(key.k);
  em[1] = 2;
  em.set(randomNonZero(key.k - 3 - msg.length), 2);
  em.set(msg, key.k - msg.length);
  let m = 0n;
  for (const b of em) m = (m << 8n) | BigInt(b);
  let c = modPow(m, key.e, key.n);
  const out = new Uint8Array(key.k);
  for (let i = key.k - 1; i >= 0; i--) {
    out[i] = Number(c & 0xffn);
    c >>= 8n;
  }
  return out;
}

// Cuts `s` into parts of at most `max` UTF-8 bytes each, never inside a character.
export function splitUtf8(s: string, max: number): Uint8Array[] {
  const enc = new TextEncoder();
  const parts: Uint8Array[] = [];
  let cur: number[] = [];
  for (const ch of s) {
    const bytes = enc.encode(ch);
    if (cur.length + bytes.length > max && cur.length > 0) {
      parts.push(Uint8Array.from(cur));
      cur = [];
    }
    cur.push(...bytes);
  }
  if (cur.length > 0 || parts.length === 0) parts.push(Uint8Array.from(cur));
  return parts;
}

function bytesToBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function encryptPassword(publicKeyPem: string, password: string): string {
  const key = parsePublicKey(publicKeyPem);
  const blocks = splitUtf8(password, key.k - 11).map((part) => encryptBlock(key, part));
  const out = new Uint8Array(blocks.length * key.k);
  blocks.forEach((b, i) => out.set(b, i * key.k));
  return bytesToBase64(out);
}
