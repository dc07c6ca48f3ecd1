// The local storage every window of the application shares, or null where a
// page may not use it (a sandboxed frame, storage switched off).
export function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
