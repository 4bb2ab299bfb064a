// Facilities that only the native window has (folder chooser, yes/no dialog,
// clipboard, opening a link in the system browser). On the desktop they go
// through the bridge; in a browser talking to the server host the browser's
// own equivalents stand in. Texts shown to the user come from the caller.
import { invoke, isDesktop } from './bridge';
import { folderNameFromPath, folderNameFromRelativePaths } from './folders';

export async function chooseFolder(promptText: string, current = ''): Promise<string | null> {
  if (isDesktop()) return invoke<string | null>('native.chooseFolder', {});
  const answer = window.prompt(promptText, current);
  return answer && answer.trim() ? answer.trim() : null;
}

// The chosen folder's own name (not its path), or null when the user
// cancels. In a browser a directory input lists the folder's files; an empty
// folder lists none and counts as no choice.
export async function chooseFolderName(): Promise<string | null> {
  if (isDesktop()) {
    // The desktop checks that the folder holds a file, as the browser's list does.
    const path = await invoke<string | null>('native.chooseFolder', { requireFile: true });
    return path ? folderNameFromPath(path) : null;
  }
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.webkitdirectory = true;
    input.style.display = 'none';
    input.setAttribute('data-testid', 'folder-input');
    const done = (value: string | null) => {
      input.remove();
      resolve(value);
    };
    input.addEventListener('change', () =>
      done(folderNameFromRelativePaths([...(input.files ?? [])].map((f) => f.webkitRelativePath))),
    );
    input.addEventListener('cancel', () => done(null));
    document.body.appendChild(input);
    input.click();
  });
}

export async function confirmAction(message: string): Promise<boolean> {
  if (isDesktop()) return (await invoke<boolean>('native.confirm', { message })) === true;
  return window.confirm(message);
}

export async function copyText(text: string): Promise<void> {
  if (isDesktop()) {
    await invoke('native.copyText', { text });
    return;
  }
  await navigator.clipboard.writeText(text);
}

export async function openLink(url: string): Promise<void> {
  if (isDesktop()) {
    await invoke('native.openLink', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
