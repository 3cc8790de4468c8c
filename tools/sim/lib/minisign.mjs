// Minisign signatures made with Node's own Ed25519, for the simulator's update manifest.
// Formats (as the minisign tool writes them):
//   public key  "untrusted comment: ...\n" + base64("Ed" + key id (8 bytes) + public key (32 bytes)) + "\n"
//   signature   "untrusted comment: ...\n" + base64("ED" + key id + Ed25519(BLAKE2b-512(file))) + "\n"
//               "trusted comment: <text>\n" + base64(Ed25519(signature bytes + trusted comment text)) + "\n"
// The key is a simulator test key: its seed is committed beside this file and must never sign
// anything real.
import { createHash, createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const PKCS8_ED25519 = Buffer.from('302e020100300506032b657004220420', 'hex');
const SPKI_ED25519 = Buffer.from('302a300506032b6570032100', 'hex');

export function loadKey(file = join(dirname(fileURLToPath(import.meta.url)), '..', 'keys', 'update-test-key.json')) {
  const k = JSON.parse(readFileSync(file, 'utf8'));
  const privateKey = createPrivateKey({ key: Buffer.concat([PKCS8_ED25519, Buffer.from(k.seed, 'hex')]), format: 'der', type: 'pkcs8' });
  const raw = createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(SPKI_ED25519.length);
  return { keyId: Buffer.from(k.keyId, 'hex'), privateKey, publicKey: raw };
}

/** The public key file text. */
export function publicKeyText(key) {
  const id = Buffer.from(key.keyId).reverse().toString('hex').toUpperCase();
  return `untrusted comment: minisign public key ${id}\n${Buffer.concat([Buffer.from('Ed'), key.keyId, key.publicKey]).toString('base64')}\n`;
}

/** The signature file text for `data` (prehashed, as minisign does by default). */
export function signatureText(key, data, trustedComment) {
  const digest = createHash('blake2b512').update(data).digest();
  const sig = sign(null, digest, key.privateKey);
  const sigBytes = Buffer.concat([Buffer.from('ED'), key.keyId, sig]);
  const global = sign(null, Buffer.concat([sig, Buffer.from(trustedComment)]), key.privateKey);
  return `untrusted comment: signature from the Tarvel simulator test key\n${sigBytes.toString('base64')}\ntrusted comment: ${trustedComment}\n${global.toString('base64')}\n`;
}
