// Console lines that the entry step mirrors to the back end's logger. Kept as
// plain console calls so that the browser console shows them too.
export const log = (...args: unknown[]): void => console.log(...args);
export const warn = (...args: unknown[]): void => console.warn(...args);
export const error = (...args: unknown[]): void => console.error(...args);
