import { createPrivateKey, generateKeyPairSync } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { encryptPassword, splitUtf8 } from './crypto';

// The server's key forms: the private key as PKCS #1 ("RSA PRIVATE KEY"), the public key as PKIX
// ("PUBLIC KEY"), PEM with 64-character lines.
const { publicKey, privateKey } = generateKeyPairSync('rsa', {
  modulusLength: 2048,
  publicKeyEncoding: { type: 'spki', format: 'pem' },
  privateKeyEncoding: { type: 'pkcs1', format: 'pem' },
});

function bigFrom(b64url: string): bigint {
  const hex = Buffer.from(b64url, 'base64url').toString('hex');
  return BigInt('0x' + hex);
}

// RSA decryption with PKCS #1 v1.5 unpadding, block by block, written out here because Node no
// longer offers PKCS #1 v1.5 private decryption.
function decrypt(b64: string): string {
  const jwk = createPrivateKey(privateKey).export({ format: 'jwk' }) as { n: string; d: string };
  const n = bigFrom(jwk.n);
  const d = bigFrom(jwk.d);
  const k = 256;
  const raw = Buffer.from(b64, 'base64');
  expect(raw.length % k).toBe(0);
  const out: Buffer[] = [];
  for (let off = 0; off < raw.length; off += k) {
    let c = BigInt('0x' + raw.subarray(off, off + k).toString('hex'));
    let m = 1n;
    let e = d;
    c %= n;
    while (e > 0n) {
      if (e & 1n) m = (m * c) % n;
      c = (c * c) % n;
      e >>= 1n;
    }
    const em = Buffer.from(m.toString(16).padStart(k * 2, '0'), 'hex');
    expect(em[0]).toBe(0);
    expect(em[1]).toBe(2);
    const sep = em.indexOf(0, 2);
    expect(sep).toBeGreaterThanOrEqual(10); // at least 8 bytes of non-zero padding
    out.push(em.subarray(sep + 1));
  }
  return Buffer.concat(out).toString('utf8');
}

describe('encryptPassword', () => {
  it.each([
    ['ASCII', 'S3cret-pass'],
    ['Chinese', '密码是溪岚2026'],
    ['outside the BMP', 'pass😀word𝄞'],
    ['one byte', 'x'],
  ])('decrypts with the private key to the same text (%s)', (_n, pw) => {
    const b64 = encryptPassword(publicKey, pw);
    expect(Buffer.from(b64, 'base64').length).toBe(256);
    expect(decrypt(b64)).toBe(pw);
  });

  it('is randomised: two encryptions differ', () => {
    expect(encryptPassword(publicKey, 'same')).not.toBe(encryptPassword(publicKey, 'same'));
  });

  it('sends a password longer than one block as whole blocks, cut between characters', () => {
    const pw = '长'.repeat(100) + 'a'.repeat(200); // 500 bytes: three blocks of at most 245
    const b64 = encryptPassword(publicKey, pw);
    expect(Buffer.from(b64, 'base64').length).toBe(256 * 3);
    expect(decrypt(b64)).toBe(pw);
  });

  it('refuses a key that is not a public key PEM', () => {
    expect(() => encryptPassword('not a key', 'x')).toThrow();
  });
});

describe('splitUtf8', () => {
  it('never cuts inside a character', () => {
    const parts = splitUtf8('a长😀b', 4);
    expect(parts.map((p) => Buffer.from(p).toString('utf8'))).toEqual(['a长', '😀', 'b']);
  });
});
