import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t, locale } from '../i18n';
import { useNotice } from './notice';

interface Member {
  id: string;
  name: string;
  nameEn: string;
  icon: string;
  defaultRole: string;
  role: string;
}
interface RolesView {
  revision: number;
  members: Member[];
}

export function RolesTab() {
  const [members, setMembers] = useState<Member[]>([]);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState<Record<string, string>>({});
  const [notice, showNotice] = useNotice(2000);
  useEffect(() => {
    invoke<RolesView>('agents.rolesLoad').then((v) => {
      const cards = v.members.filter((m) => m.id !== 'boss');
      setMembers(cards);
      const roles = Object.fromEntries(cards.map((m) => [m.id, m.role]));
      setDrafts(roles);
      setSaved(roles);
    }, () => {});
  }, []);

  async function save(id: string) {
    // The service trims and puts the default in place of a blank text.
    const view = await invoke<RolesView>('agents.saveRole', { agentId: id, role: drafts[id] ?? '' });
    const role = view.members.find((m) => m.id === id)?.role ?? '';
    setDrafts((d) => ({ ...d, [id]: role }));
    setSaved((s) => ({ ...s, [id]: role }));
    showNotice(t('settings.agentRolesSaved'));
  }

  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('settings.agentRolesSubtitle')}</h3>
        {members.map((m) => (
          <div class="settings-role" key={m.id} data-testid={`role-card-${m.id}`}>
            <span class="settings-role__icon">{m.icon}</span>
            <div class="settings-role__who">
              <strong>{locale.value === 'zh-CN' ? m.name : m.nameEn}</strong>
              <span class="settings-muted">{m.defaultRole || '助手'}</span>
            </div>
            <input
              data-testid={`role-input-${m.id}`}
              value={drafts[m.id] ?? ''}
              placeholder={m.defaultRole}
              onInput={(e) => {
                const value = (e.currentTarget as HTMLInputElement).value;
                setDrafts((d) => ({ ...d, [m.id]: value }));
              }}
              onKeyDown={(e) => e.key === 'Enter' && void save(m.id)}
            />
            <button data-testid={`role-save-${m.id}`} disabled={drafts[m.id] === saved[m.id]} onClick={() => void save(m.id)}>
              {t('common.save')}
            </button>
          </div>
        ))}
        {notice ? (
          <div class="settings-notice" data-testid="roles-notice">
            {notice}
          </div>
        ) : null}
      </div>
    </div>
  );
}
