import { useState } from 'preact/hooks';
import { t } from '../i18n';

// Asks for the folder to scan; opens with the last scanned (or the project) folder.
export function FolderDialog({ initial, onStart, onClose }: {
  initial: string;
  onStart: (folder: string) => void;
  onClose: () => void;
}) {
  const [folder, setFolder] = useState(initial);
  const start = () => {
    if (folder.trim()) onStart(folder.trim());
  };
  return (
    <div class="profile-dialog-backdrop" data-testid="profile-folder-backdrop" onClick={onClose}>
      <div class="profile-dialog" data-testid="profile-folder-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>{t('profileAnalysis.selectDirectory')}</h3>
        <p class="profile-muted">{t('profileAnalysis.authorizeDesc')}</p>
        <label>
          {t('profileAnalysis.selectDirectory')}
          <input
            value={folder}
            placeholder={t('profileAnalysis.selectDirPlaceholder')}
            data-testid="profile-folder-input"
            onInput={(e) => setFolder((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') start();
            }}
          />
        </label>
        <div class="profile-actions">
          <button type="button" class="profile-primary" data-testid="profile-start-scan" onClick={start}>
            {t('profileAnalysis.startScan')}
          </button>
          <button type="button" onClick={onClose}>
            {t('common.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
