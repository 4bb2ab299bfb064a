// Facilities that only the native window has (folder chooser, yes/no dialog,
// clipboard, opening a link in the system browser). On the desktop they go
// through the bridge; in a browser talking to the server host the browser's
// own equivalents stand in. Texts shown to the user come from the caller.
import { invoke, isDesktop } from './bridge';

export async function chooseFolder(promptText: string, current = ''): Promise<string | null> {
  if (isDesktop()) return invoke<string | null>('native.chooseFolder', {});
  const answer = window.prompt(promptText, current);
  return answer && answer.trim() ? answer.trim() : null;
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
