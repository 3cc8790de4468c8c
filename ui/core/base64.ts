// Binary data crosses the shell's bridge as base64 text. atob/btoa work on "binary strings"
// (one char per byte), so bytes are converted in slices small enough for one function call.

const SLICE = 0x2000;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let start = 0; start < bytes.length; start += SLICE) {
    binary += String.fromCharCode(...bytes.subarray(start, start + SLICE));
  }
  return btoa(binary);
}

/** Throws a TypeError when `text` is not base64. */
export function base64ToBytes(text: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(text);
  } catch (reason) {
    throw new TypeError("the shell sent data that is not base64", { cause: reason });
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
