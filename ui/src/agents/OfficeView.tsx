import { useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { errorText, t } from '../i18n';
import { navigate } from '../app/navigation';
import { useServiceView } from '../app/serviceView';
import { confirmAction } from '../native';
import { Workstation, type Desk } from './Workstation';
import './OfficeView.css';

// The team at their desks. The service lays out the desks and decides where
// a click goes; the page draws them and asks before deleting a custom agent.

interface OfficeViewState {
  revision: number;
  boss: Desk;
  agents: Desk[];
  side: Desk[];
}

export function OfficeView() {
  const { view, accept, error } = useServiceView<OfficeViewState>('agents.officeLoad', 'agents.officeChanged', {
    drawLast: true,
  });
  const [deleteError, setDeleteError] = useState<string | null>(null);

  function open(desk: Desk) {
    if (desk.target) navigate(desk.target);
  }

  async function remove(desk: Desk) {
    if (!view?.side.some((d) => d.id === desk.id)) return;
    const yes = await confirmAction(t('customAgents.deleteConfirm', { name: desk.name ?? '' }));
    if (!yes) return;
    try {
      setDeleteError(null);
      accept(await invoke<OfficeViewState>('agents.officeDeleteAgent', { id: desk.id }));
    } catch (e) {
      setDeleteError(errorText(e));
    }
  }

  return (
    <div class="office" data-testid="office">
      <div class="office__floor" aria-hidden="true" />
      <header class="office__header">
        <h1 class="office__title">🏢 {t('office.title')}</h1>
        <p class="office__subtitle">{t('office.subtitle')}</p>
      </header>
      {(error || deleteError) && (
        <div class="office__error" role="alert" data-testid="office-error">
          {deleteError ?? errorText(error)}
        </div>
      )}
      {view && (
        <div class="office__rows">
          <div class="office__row office__row--boss" data-testid="office-row-boss">
            <Workstation desk={view.boss} size="boss" onOpen={open} />
          </div>
          <div class="office__arrow" aria-hidden="true">
            ↓
          </div>
          <div class="office__row" data-testid="office-row-agents">
            {view.agents.map((d) => (
              <Workstation key={d.id} desk={d} size="agent" onOpen={open} />
            ))}
          </div>
          <div class="office__row office__row--side" data-testid="office-row-side">
            {view.side.map((d) => (
              <Workstation key={d.id} desk={d} size="compact" onOpen={open} onDelete={remove} />
            ))}
          </div>
          <button
            type="button"
            class="office__add"
            data-testid="office-add-agent"
            onClick={() => navigate('/agents/create')}
          >
            <span class="office__add-plus">+</span>
            <span>{t('customAgents.create')}</span>
          </button>
        </div>
      )}
    </div>
  );
}
