import { t } from '../i18n';

export interface Desk {
  id: string;
  nameKey?: string;
  name?: string;
  roleKey: string;
  icon: string;
  status: string;
  chatTarget?: string;
  target: string | null;
  deletable: boolean;
}

const STATUSES = ['idle', 'busy', 'offline', 'inactive'];

export function deskName(desk: Desk): string {
  return desk.nameKey ? t(desk.nameKey) : (desk.name ?? '');
}

// One desk: icon, name, role and the status dot with its label. Any status
// outside the four is drawn like "inactive".
export function Workstation({
  desk,
  size,
  onOpen,
  onDelete,
}: {
  desk: Desk;
  size: 'boss' | 'agent' | 'compact';
  onOpen: (desk: Desk) => void;
  onDelete?: (desk: Desk) => void;
}) {
  const status = STATUSES.includes(desk.status) ? desk.status : 'inactive';
  const name = deskName(desk);
  const role = t(desk.roleKey);
  return (
    <div
      class={`workstation workstation--${size} workstation--${status}`}
      title={`${name} — ${role}`}
      role="button"
      tabIndex={0}
      aria-label={`${name} — ${role}`}
      data-testid={`desk-${desk.id}`}
      data-status={status}
      onClick={() => onOpen(desk)}
      onKeyDown={(e) => {
        // Keys pressed on a control inside the desk (its "✕") are that
        // control's alone.
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen(desk);
        }
      }}
    >
      {desk.deletable && onDelete && (
        <button
          type="button"
          class="workstation__delete"
          title={t('common.delete')}
          aria-label={t('common.delete')}
          data-testid={`desk-delete-${desk.id}`}
          onClick={(e) => {
            e.stopPropagation();
            onDelete(desk);
          }}
          onKeyDown={(e) => e.stopPropagation()}
        >
          ✕
        </button>
      )}
      <div class="workstation__monitor">
        <span class="workstation__icon">{desk.icon}</span>
      </div>
      <div class="workstation__name" title={name} data-testid={`desk-name-${desk.id}`}>
        {name}
      </div>
      <div class="workstation__role">{role}</div>
      <div class="workstation__status">
        <span class={`workstation__dot workstation__dot--${status}`} />
        <span>{t(`office.status.${status}`)}</span>
      </div>
      <div class="workstation__desk" />
    </div>
  );
}
