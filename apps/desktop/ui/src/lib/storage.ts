// The embedded browser's local storage, which may be missing or refuse writes.

export function readStorage(key: string): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a value; throws what the storage throws, so callers can report it. */
export function writeStorage(key: string, value: string): void {
  if (typeof localStorage === 'undefined') throw new Error('local storage is not available');
  localStorage.setItem(key, value);
}
