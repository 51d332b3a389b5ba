// Path texts as the page handles them: the user's paths come from the native
// dialogs and the back end, and may use "\" as well as "/".

/** The text after the last "\" or "/". */
export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return i < 0 ? path : path.slice(i + 1);
}

/** The text before the last "\" or "/", or empty when there is none. */
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return i < 0 ? '' : path.slice(0, i);
}

/** A file name without its last "." and what follows. */
export function stemOf(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot < 0 ? fileName : fileName.slice(0, dot);
}

/** A path without its extension; the whole path when the name has none. */
function withoutExtension(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? path : path.slice(0, path.length - (name.length - dot));
}

/**
 * Where a converted file goes before it is made unique: beside its input as
 * {stem}_optimized.{ext}, or in the custom folder under the same name.
 */
export function outputBasePath(inputPath: string, extension: string, customDir: string | null): string {
  if (customDir) {
    const sep = customDir.includes('\\') ? '\\' : '/';
    const joined = customDir.endsWith(sep) ? customDir : customDir + sep;
    return `${joined}${stemOf(fileNameOf(inputPath))}_optimized.${extension}`;
  }
  return `${withoutExtension(inputPath)}_optimized.${extension}`;
}

/** Display name of a folder card: the last component, or the whole path when that is empty. */
export function folderDisplayName(folder: string): string {
  const parts = folder.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last ? last : folder;
}

/** A random short identifier (base 36, up to nine characters). */
export function shortId(): string {
  return Math.random().toString(36).slice(2, 11);
}
