// A folder's own name, from what the two folder choosers give.

// The folder's own name from what a directory input lists: the first segment
// of the first file's relative path; null for an empty folder.
export function folderNameFromRelativePaths(paths: readonly string[]): string | null {
  const first = paths[0];
  if (!first) return null;
  const segment = first.split('/')[0];
  return segment || null;
}

// The last segment of a path the native chooser returns.
export function folderNameFromPath(path: string): string | null {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : null;
}
