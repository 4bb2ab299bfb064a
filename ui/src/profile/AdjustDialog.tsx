import { useState } from 'preact/hooks';
import { t } from '../i18n';
import type { UserProfile } from './profileTypes';

export interface Adjustments {
  industry: string;
  role: string;
  techStack: string;
}

// Industry, role and technologies as the user sees them; the service splits
// and applies what was typed.
export function AdjustDialog({ profile, onSave, onClose }: {
  profile: UserProfile;
  onSave: (a: Adjustments) => void;
  onClose: () => void;
}) {
  const [a, setA] = useState<Adjustments>({
    industry: profile.industry,
    role: profile.role,
    techStack: profile.techStack.join(', '),
  });
  const field = (key: keyof Adjustments, label: string, placeholder?: string) => (
    <label>
      {t(label)}
      <input
        value={a[key]}
        placeholder={placeholder}
        data-testid={`profile-adjust-${key}`}
        onInput={(e) => setA({ ...a, [key]: (e.target as HTMLInputElement).value })}
      />
    </label>
  );
  return (
    <div class="profile-dialog-backdrop" onClick={onClose}>
      <div class="profile-dialog" data-testid="profile-adjust-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>{t('profileAnalysis.adjust')}</h3>
        {field('industry', 'profileAnalysis.editIndustry')}
        {field('role', 'profileAnalysis.editRole')}
        {field('techStack', 'profileAnalysis.editTechStack', 'Python, TypeScript, Vue…')}
        <div class="profile-actions">
          <button type="button" class="profile-primary" data-testid="profile-adjust-save" onClick={() => onSave(a)}>
            {t('profileAnalysis.saveAdjustments')}
          </button>
          <button type="button" onClick={onClose}>
            {t('common.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
